// The Snakemake workflow, run locally: slices as separate jobs, then merged;
// what it passes to the sweep program; the settings it refuses.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace cbtest;

const char* const kGrid = "beta log 0.01 0.1 5\npk list 0.002 0.01\nhp 20\n";

std::string snakefile() {
  return (source_path() / "workflow" / "Snakefile").string();
}

std::vector<std::string> snakemake(const std::vector<std::string>& options,
                                   const std::vector<std::string>& config) {
  std::vector<std::string> args = {"snakemake", "-s", snakefile(), "--cores", "2"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(),
              {"--config", "base=base.txt", "sweep=grid.txt", "bin=" + sweep_path().string()});
  args.insert(args.end(), config.begin(), config.end());
  return args;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class SweepWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("snakemake"))
      GTEST_SKIP() << "snakemake is not installed (apt-get install snakemake)";
    fs::copy_file(example_data(), dir_.path() / "base.txt");
    write_file(dir_.path() / "grid.txt", kGrid);
  }
  TempFolder dir_;
};

// Both kinds of sweep in one folder, into the same output: the second run
// must make new slices, not merge the first run's.
TEST_F(SweepWorkflow, ShardedRunMergesToTheOneProcessCsv) {
  struct Kind {
    const char* name;
    std::vector<std::string> config, sweep_options;
  };
  const std::vector<Kind> kinds = {
      {"batch", {}, {}},
      {"steady", {"steady=1"}, {"--steady"}},
      {"batch again", {"steady=0"}, {}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::string> config = {"shards=3", "out=merged.csv"};
    config.insert(config.end(), kind.config.begin(), kind.config.end());
    const Ended flow = run(snakemake({}, config), dir_.path());
    ASSERT_EQ(flow.status, 0) << flow.err;
    for (int k = 1; k <= 3; ++k)
      EXPECT_TRUE(fs::exists(dir_.path() / "sweep-slices" / (std::to_string(k) + "-of-3.csv")));

    std::vector<std::string> single = {sweep_path().string(), "-q"};
    single.insert(single.end(), kind.sweep_options.begin(), kind.sweep_options.end());
    single.insert(single.end(), {"-o", "single.csv", "base.txt", "grid.txt"});
    ASSERT_EQ(run(single, dir_.path()).status, 0);
    const std::string csv = read_file(dir_.path() / "single.csv");
    EXPECT_EQ(lines_of(csv).size(), 11u);  // the header and 5 x 2 variants
    EXPECT_EQ(read_file(dir_.path() / "merged.csv"), csv);
    EXPECT_EQ(read_file(dir_.path() / "merged.csv.sweep"),
              read_file(dir_.path() / "single.csv.sweep"));
  }
}

// Protocol sweeps come to the sweep program later; the workflow already
// gives every slice the file, as one argument and as an input, so that a
// changed protocol makes new slices.
TEST_F(SweepWorkflow, ProtocolGoesToEverySliceAsAnInput) {
  const std::vector<std::string> config = {"shards=2", "protocol=my protocol.toml"};
  const Ended missing = run(snakemake({"-n"}, config), dir_.path());
  EXPECT_NE(missing.status, 0);
  EXPECT_NE((missing.out + missing.err).find("my protocol.toml"), std::string::npos)
      << missing.out << missing.err;

  write_file(dir_.path() / "my protocol.toml", "base = \"base.txt\"\n");
  const Ended planned = run(snakemake({"-n", "-p"}, config), dir_.path());
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_EQ(count(planned.out + planned.err, " --protocol 'my protocol.toml' --shard "), 2u)
      << planned.out << planned.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "sweep-slices"));
}

TEST_F(SweepWorkflow, BadSettingsStopBeforeAnyJob) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"steady=yes", "steady must be 0 or 1, not 'yes'"},
      {"steady=2", "steady must be 0 or 1, not '2'"},
      {"shards=0", "shards must be at least 1"},
  };
  for (const auto& [setting, message] : cases) {
    SCOPED_TRACE(setting);
    const Ended flow = run(snakemake({}, {setting}), dir_.path());
    EXPECT_NE(flow.status, 0);
    EXPECT_NE((flow.out + flow.err).find(message), std::string::npos) << flow.out << flow.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "sweep-slices"));
  }
}

}  // namespace
