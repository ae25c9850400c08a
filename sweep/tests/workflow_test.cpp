// The Snakemake workflow, run locally: slices as separate jobs, then merged.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace cbtest;

bool have_snakemake() {
  return std::system("command -v snakemake >/dev/null 2>&1") == 0;
}

// The grid gives 5 beta values times 2 of pk times 1 of hp, so 10 variants are split among three
// slices. The merged file must equal, byte for byte, the CSV of one plain run over the same base
// and grid.
TEST(SweepWorkflow, ShardedRunMergesToTheUnshardedCsv) {
  const std::string sweep_bin = sweep_path().string();
  const std::string example = example_data().string();
  const std::string snakefile = (source_path() / "workflow" / "Snakefile").string();
  if (!have_snakemake()) GTEST_SKIP() << "snakemake is not installed (apt-get install snakemake)";

  TempFolder dir;
  fs::copy_file(example, dir.path() / "base.txt");
  write_file(dir.path() / "grid.txt", "beta log 0.01 0.1 5\npk list 0.002 0.01\nhp 20\n");
  // The relative names work because the run starts in the scratch folder, where the slices are
  // looked for too.
  const Ended flow = run({"snakemake", "-s", snakefile, "--cores", "2", "--config", "base=base.txt",
                          "sweep=grid.txt", "shards=3", "out=merged.csv", "bin=" + sweep_bin},
                         dir.path());
  ASSERT_EQ(flow.status, 0) << flow.err;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(fs::exists(dir.path() / "sweep-slices" / (std::to_string(k) + "-of-3.csv")));

  ASSERT_EQ(run({sweep_bin, "-q", "-o", "single.csv", "base.txt", "grid.txt"}, dir.path()).status,
            0);
  const std::string single = read_file(dir.path() / "single.csv");
  // One header line and 10 variant rows: without this count, two equally empty files would pass
  // the comparison below.
  EXPECT_EQ(lines_of(single).size(), 11u);
  EXPECT_EQ(read_file(dir.path() / "merged.csv"), single);
}

}  // namespace
