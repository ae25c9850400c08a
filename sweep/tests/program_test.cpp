// The sweep program as a user runs it: its CSV, its kept files against the
// simulator's own, slices, resuming and Ctrl-C.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace cbtest;

std::vector<std::string> split_row(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1)
    fields.push_back(row.substr(start, comma - start));
  fields.push_back(row.substr(start));
  return fields;
}

class SweepProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    sweep_bin = sweep_path().string();
    cell_bin = simulator_path().string();
    const std::string example = example_data().string();
    fs::copy_file(example, dir.path() / "datap1.txt");
  }

  Ended sweep(std::vector<std::string> args) {
    args.insert(args.begin(), sweep_bin);
    return run(args, dir.path());
  }
  std::string csv(const char* name) { return read_file(dir.path() / name); }

  TempFolder dir;
  std::string sweep_bin, cell_bin;
};

// Ends of every kind: normal runs, failed searches (no pump and no channels),
// fault 200 (B0 makes the impermeant zero) and bad initial data (kv 0).
constexpr const char* kMixedSweep =
    "B0 list 48 -46.5\n"
    "kv list 1 0\n"
    "alpha 0\n"
    "beta list 0.02 0\n"
    "pna list 0.001 0\n"
    "pk list 0.01 0\n"
    "pl list 0.001 0\n"
    "pcl list 0.002 0\n"
    "hp 20\n";

TEST_F(SweepProgram, KeptFilesAreWhatTheSimulatorWrites) {
  write_file(dir.path() / "s.txt", kMixedSweep);
  const Ended done = sweep({"-q", "-j", "3", "--keep", "kept", "datap1.txt", "s.txt"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  const std::vector<std::string> rows = lines_of(csv("sweep.csv"));
  ASSERT_EQ(rows.size(), 129u);
  EXPECT_EQ(rows[0],
            "index,B0,kv,alpha,beta,pna,pk,pl,pcl,hp,end,rows,steady,t,U_mV,na,k,l,cl,VA,z,AV,jna,"
            "jk,jl,jcl,osor,t_low,na_low");

  std::set<std::string> ends;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::string name = std::to_string(i - 1);
    name.insert(0, 3 - name.size(), '0');
    const fs::path kept = dir.path() / "kept" / name;
    ASSERT_TRUE(fs::exists(kept / "resp1.txt")) << kept;
    // The simulator, run on the kept data file in a folder of its own.
    const fs::path rerun = dir.path() / ("rerun" + name);
    fs::create_directory(rerun);
    fs::copy_file(kept / "datap1.txt", rerun / "datap1.txt");
    const Ended cell = run({cell_bin}, rerun);
    EXPECT_EQ(read_file(rerun / "resp1.txt"), read_file(kept / "resp1.txt")) << name;

    const std::string end = split_row(rows[i])[10];
    ends.insert(end);
    const int status = end == "normal" || end == "diapazon not found" ? 0 : std::stoi(end);
    EXPECT_EQ(cell.status, status) << rows[i];
  }
  EXPECT_EQ(ends, (std::set<std::string>{"normal", "diapazon not found", "200"}));
}

// Without --keep no results text is formed; every value, fault and row count
// must still be the same. Ends of many kinds: logarithms of negative amounts
// in the rows, overflows in the search and the rates, divisions by zero,
// failed searches, absent ions and runs that end at once.
TEST_F(SweepProgram, CsvWithoutKeepIsTheCsvWithKeep) {
  write_file(dir.path() / "s.txt",
             "B0 list 48 -46.5\n"
             "kv list 1 0\n"
             "beta list 0.02 0 1e36\n"
             "pk list 0.01 1e30 0\n"
             "na_init list 15 -15\n"
             "l0 list 2 0\n"
             "gamma list 1.5 0\n"
             "hp list 0 3 20\n");
  const Ended kept =
      sweep({"-q", "-j", "4", "-o", "kept.csv", "--keep", "kept", "datap1.txt", "s.txt"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  const Ended unkept = sweep({"-q", "-j", "4", "-o", "unkept.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(unkept.status, 0) << unkept.err;
  const std::vector<std::string> rows = lines_of(csv("kept.csv"));
  ASSERT_EQ(rows.size(), 865u);
  EXPECT_EQ(csv("unkept.csv"), csv("kept.csv"));
  std::set<std::string> ends;
  for (std::size_t i = 1; i < rows.size(); ++i)
    ends.insert(split_row(rows[i])[9]);
  EXPECT_EQ(ends, (std::set<std::string>{"normal", "diapazon not found", "200", "205", "207"}));
}

TEST_F(SweepProgram, SlicesMergeIntoTheSameCsvAsOneRun) {
  write_file(dir.path() / "s.txt", "beta log 0.01 0.1 7\npk list 0.002 0.005 0.01\nhp 20\n");
  ASSERT_EQ(sweep({"-q", "-j", "1", "-o", "one.csv", "datap1.txt", "s.txt"}).status, 0);
  ASSERT_EQ(sweep({"-q", "-j", "8", "-o", "many.csv", "datap1.txt", "s.txt"}).status, 0);
  EXPECT_EQ(csv("many.csv"), csv("one.csv"));
  EXPECT_EQ(lines_of(csv("one.csv")).size(), 22u);

  // Four slices of 21 variants, one of them run twice over with --resume.
  std::vector<std::string> merge = {"merge", "-o", "merged.csv"};
  for (int k = 1; k <= 4; ++k) {
    const std::string part = "part" + std::to_string(k) + ".csv";
    const std::string shard = std::to_string(k) + "/4";
    ASSERT_EQ(sweep({"-q", "--shard", shard, "-o", part, "datap1.txt", "s.txt"}).status, 0);
    merge.push_back(part);
  }
  EXPECT_EQ(lines_of(csv("part2.csv"))[1].substr(0, 2), "1,");
  EXPECT_EQ(lines_of(csv("part2.csv")).size(), 1u + 5u);
  ASSERT_EQ(sweep(merge).status, 0);
  EXPECT_EQ(csv("merged.csv"), csv("one.csv"));

  // The merged CSV carries the fingerprint of the whole sweep.
  EXPECT_EQ(csv("merged.csv.sweep"), csv("one.csv.sweep"));

  // Overlapping slices are refused.
  const Ended twice = sweep({"merge", "-o", "bad.csv", "part1.csv", "part1.csv"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("both hold slice 1/4: their rows overlap"), std::string::npos)
      << twice.err;
  EXPECT_FALSE(fs::exists(dir.path() / "bad.csv"));
}

TEST_F(SweepProgram, ResumeKeepsFinishedRowsAndRunsTheRest) {
  write_file(dir.path() / "s.txt", "beta log 0.01 0.1 4\npk list 0.002 0.005 0.01\nhp 20\n");
  ASSERT_EQ(sweep({"-q", "-o", "full.csv", "datap1.txt", "s.txt"}).status, 0);
  std::vector<std::string> full = lines_of(csv("full.csv"));
  ASSERT_EQ(full.size(), 13u);

  // An earlier run stopped with rows 0-3 and 7 done and row 8 cut off; row 2
  // is marked so that a rerun of it would show.
  full[3].replace(full[3].find(",normal,"), 8, ",MARKED,");
  std::string partial = full[0] + "\n";
  for (int i : {1, 2, 3, 4, 8})
    partial += full[i] + "\n";
  partial += full[9].substr(0, 15);
  write_file(dir.path() / "part.csv", partial);
  fs::copy_file(dir.path() / "full.csv.sweep", dir.path() / "part.csv.sweep");

  const Ended resumed = sweep({"-q", "--resume", "-o", "part.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  std::string expected;
  for (const std::string& line : full)
    expected += line + "\n";
  EXPECT_EQ(csv("part.csv"), expected);
  EXPECT_FALSE(fs::exists(dir.path() / "part.csv.partial"));

  // A CSV of another sweep is left alone.
  write_file(dir.path() / "other.txt", "beta log 0.01 0.1 4\n");
  const Ended other = sweep({"-q", "--resume", "-o", "part.csv", "datap1.txt", "other.txt"});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("holds rows of another sweep: the sweep description changed"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(csv("part.csv"), expected);
}

TEST_F(SweepProgram, CtrlCKeepsEveryFinishedVariant) {
  // The interrupt comes once two rows are written: with one worker, 298
  // variants of long runs are still to do, far more than it could finish
  // before the signal.
  write_file(dir.path() / "s.txt", "beta log 0.01 0.1 300\nhp 10000\n");
  Launch launch;
  launch.args = {sweep_bin, "-j", "1", "-o", "c.csv", "datap1.txt", "s.txt"};
  launch.dir = dir.path();
  TempFolder capture;
  Child child = start(launch, capture.path());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines_of(read_file(dir.path() / "c.csv")).size() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no rows came";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child.pid, SIGINT);
  const Ended ended = finish(child);
  const std::vector<std::string> rows = lines_of(read_file(dir.path() / "c.csv"));
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(ended.status, 130) << ended.err;
  EXPECT_LT(rows.size(), 301u);
  EXPECT_NE(ended.err.find("rerun with --resume"), std::string::npos) << ended.err;

  ASSERT_EQ(sweep({"-q", "--resume", "-o", "c.csv", "datap1.txt", "s.txt"}).status, 0);
  ASSERT_EQ(sweep({"-q", "-o", "whole.csv", "datap1.txt", "s.txt"}).status, 0);
  EXPECT_EQ(csv("c.csv"), csv("whole.csv"));
}

TEST_F(SweepProgram, BadDescriptionsStopBeforeAnythingRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"beta 0.02\nBeta 0.1\n",
       "cellbalance-sweep: s.txt:2: unknown field \"Beta\"; the fields are "},
      {"pk list\n", "cellbalance-sweep: s.txt:1: empty list for pk\n"},
      {"pk 0.0x1\n", "cellbalance-sweep: s.txt:1: \"0.0x1\" is not a number"},
  };
  for (const auto& [text, message] : cases) {
    write_file(dir.path() / "s.txt", text);
    const Ended done = sweep({"--keep", "kept", "datap1.txt", "s.txt"});
    EXPECT_EQ(done.status, 2) << text;
    EXPECT_EQ(done.err.rfind(message, 0), 0u) << done.err;
    EXPECT_EQ(lines_of(done.err).size(), 1u) << done.err;
    EXPECT_FALSE(fs::exists(dir.path() / "sweep.csv"));
    EXPECT_FALSE(fs::exists(dir.path() / "kept"));
  }
  write_file(dir.path() / "bad.txt", "h\r\n140 5 x\r\n");
  const Ended bad_base = sweep({"bad.txt", "s.txt"});
  EXPECT_EQ(bad_base.status, 2);
  EXPECT_EQ(bad_base.err,
            "cellbalance-sweep: bad.txt line 2, value 3 (cl0): \"x\" is not a number (the "
            "simulator would stop on it with fault 106)\n");
}

TEST_F(SweepProgram, CaseFoldersRunAsTheyStand) {
  const std::string example = read_file(dir.path() / "datap1.txt");
  fs::create_directories(dir.path() / "cases" / "a, example");
  write_file(dir.path() / "cases" / "a, example" / "datap1.txt", example);
  fs::create_directories(dir.path() / "cases" / "b-bad");
  write_file(dir.path() / "cases" / "b-bad" / "datap1.txt", "h\r\n140 5 x\r\n");
  fs::create_directories(dir.path() / "cases" / "c-no-data");  // not a case
  const Ended done = sweep({"-q", "--cases", "cases", "--keep", "kept"});
  ASSERT_EQ(done.status, 0) << done.err;
  const std::vector<std::string> rows = lines_of(csv("sweep.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].substr(0, 22), "0,\"a, example\",normal,");
  // A run that printed nothing has empty cells, not zeros.
  EXPECT_EQ(rows[2], "1,b-bad,106,0,,,,,,,,,,,,,,,,,");
  EXPECT_EQ(read_file(dir.path() / "kept" / "b-bad" / "resp1.txt"), "");
  EXPECT_EQ(read_file(dir.path() / "kept" / "a, example" / "datap1.txt"), example);

  fs::create_directory(dir.path() / "sim");
  fs::copy_file(dir.path() / "datap1.txt", dir.path() / "sim" / "datap1.txt");
  ASSERT_EQ(run({cell_bin}, dir.path() / "sim").status, 0);
  EXPECT_EQ(read_file(dir.path() / "kept" / "a, example" / "resp1.txt"),
            read_file(dir.path() / "sim" / "resp1.txt"));
}

}  // namespace

namespace {

using namespace cbtest;

// GNU forms of the options, help on the subcommand, and CLI11's own error
// codes never reaching the exit status.
TEST(SweepCommandLine, GnuFormsHelpVersionAndUsageStatus) {
  TempFolder dir;
  fs::copy_file(example_data(), dir.path() / "datap1.txt");
  write_file(dir.path() / "s.txt", "pk list 0.005 0.01\nhp 20\n");
  const std::string bin = sweep_path().string();
  ASSERT_EQ(run({bin, "-q", "-j1", "-o", "a.csv", "datap1.txt", "s.txt"}, dir.path()).status, 0);
  ASSERT_EQ(run({bin, "-q", "-j4", "--output=b.csv", "datap1.txt", "s.txt"}, dir.path()).status, 0);
  ASSERT_EQ(
      run({bin, "-q", "--jobs=2", "--output", "c.csv", "datap1.txt", "s.txt"}, dir.path()).status,
      0);
  EXPECT_EQ(read_file(dir.path() / "b.csv"), read_file(dir.path() / "a.csv"));
  EXPECT_EQ(read_file(dir.path() / "c.csv"), read_file(dir.path() / "a.csv"));
  EXPECT_NE(read_file(dir.path() / "a.csv").find(",0.005,"), std::string::npos);

  const Ended help = run({bin, "merge", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: cellbalance-sweep merge"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--allow-gaps"), std::string::npos);
  const Ended version = run({bin, "--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("cellbalance-sweep ", 0), 0u);

  const std::vector<std::string> bad[] = {{"--jobs=abc", "datap1.txt", "s.txt"},
                                          {"-j", "0", "datap1.txt", "s.txt"},
                                          {"-j", "0x10", "datap1.txt", "s.txt"},
                                          {"--bogus"},
                                          {"--quiet=yes", "datap1.txt", "s.txt"},
                                          {"--shard", "5/4", "datap1.txt", "s.txt"},
                                          {"datap1.txt"},
                                          {"datap1.txt", "s.txt", "extra"},
                                          {"merge", "a.csv"},
                                          {"merge", "-o"}};
  for (const auto& args : bad) {
    std::vector<std::string> command = {bin};
    command.insert(command.end(), args.begin(), args.end());
    const Ended ended = run(command, dir.path());
    EXPECT_EQ(ended.status, 2) << args[0];
    EXPECT_EQ(lines_of(ended.err).size(), 1u) << ended.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "sweep.csv"));
}

}  // namespace

namespace {

// A steady-state sweep: each row is the steady state of its variant, as
// cellbalance-steady finds it, the same for every -j, and it resumes.
TEST_F(SweepProgram, SteadySweepGivesEachVariantsSteadyState) {
  write_file(dir.path() / "s.txt", "beta list 0.02 0.05 0\npk list 0.01 0.00001\n");
  const Ended one = sweep({"-q", "--steady", "-j", "1", "-o", "one.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(one.status, 0) << one.err;
  const Ended many = sweep({"-q", "--steady", "-j", "4", "-o", "many.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(csv("one.csv"), csv("many.csv"));
  const auto lines = lines_of(csv("one.csv"));
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::string> header = split_row(lines[0]);
  ASSERT_EQ(header[3], "converged");
  ASSERT_EQ(header[7], "na");
  // Variant 0 is the example itself: its steady state is the bundled one's.
  const Ended steady = run({CELLBALANCE_STEADY_BIN, "--json", "datap1.txt"}, dir.path());
  ASSERT_EQ(steady.status, 0);
  const std::vector<std::string> row = split_row(lines[1]);
  EXPECT_EQ(row[3], "yes");
  const std::size_t at = steady.out.find("\"na\": ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_DOUBLE_EQ(std::stod(row[7]), std::stod(steady.out.substr(at + 6)));
  // Without a pump or a K channel worth the name the cell has none; the row
  // says why and leaves the state empty.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split_row(lines[i]);
    if (fields[3] == "yes") continue;
    EXPECT_TRUE(fields[7].empty()) << lines[i];
    EXPECT_FALSE(fields.back().empty()) << lines[i];
  }
  // A batch sweep does not resume from the steady-state sweep's rows.
  const Ended mixed = sweep({"-q", "--resume", "-o", "one.csv", "datap1.txt", "s.txt"});
  EXPECT_EQ(mixed.status, 2) << mixed.err;
  EXPECT_EQ(sweep({"-q", "--steady", "--keep", "k", "datap1.txt", "s.txt"}).status, 2);
}

// A steady sweep forms its variants' parameters without their data files:
// each row is, to the bit, what cellbalance-steady finds from the data file
// a batch sweep keeps for that variant, with values whose shortest text
// takes 17 digits, tiny and huge ones.
TEST_F(SweepProgram, SteadyRowsAreTheSteadyStatesOfTheKeptDataFiles) {
  write_file(dir.path() / "s.txt",
             "beta list 0.30000000000000004 0.02\n"
             "pk list 0.01 1e-38 0.0033333333333333335 1e30\n");
  ASSERT_EQ(sweep({"-q", "--steady", "-j", "3", "-o", "steady.csv", "datap1.txt", "s.txt"}).status,
            0);
  ASSERT_EQ(sweep({"-q", "--keep", "k", "-o", "batch.csv", "datap1.txt", "s.txt"}).status, 0);
  const std::vector<std::string> lines = lines_of(csv("steady.csv"));
  ASSERT_EQ(lines.size(), 9u);
  const std::vector<std::string> header = split_row(lines[0]);
  int converged = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> row = split_row(lines[i]);
    const Ended steady =
        run({CELLBALANCE_STEADY_BIN, "--json", "k/" + std::to_string(i - 1) + "/datap1.txt"},
            dir.path());
    if (row[3] != "yes") {
      EXPECT_NE(steady.status, 0);
      continue;
    }
    ASSERT_EQ(steady.status, 0) << steady.err;
    ++converged;
    // The JSON's numbers are shortest exact texts too: each reads back as
    // the row's double.
    for (std::size_t c = 0; c < header.size(); ++c) {
      const std::string& key = header[c];
      if (!std::set<std::string>{"slowest_time", "na", "k", "l", "cl", "U_mV", "VA", "z", "AV",
                                 "osor", "iterations", "max_scaled_residual"}
               .contains(key))
        continue;
      const std::size_t at = steady.out.find("\"" + key + "\": ");
      ASSERT_NE(at, std::string::npos) << key;
      EXPECT_EQ(std::stod(row[c]), std::stod(steady.out.substr(at + key.size() + 4))) << key;
    }
  }
  EXPECT_GE(converged, 4);
}

TEST_F(SweepProgram, SteadyRowsPastTheWritersWindowKeepVariantOrder) {
  // 9,000 variants, more than the 4,096 rows the writer lets the workers run
  // ahead, so that rows wait and are written over more than one round.
  write_file(dir.path() / "s.txt", "beta log 0.01 0.04 100\npk log 0.005 0.02 90\n");
  ASSERT_EQ(sweep({"-q", "--steady", "-j", "1", "-o", "one.csv", "datap1.txt", "s.txt"}).status, 0);
  ASSERT_EQ(sweep({"-q", "--steady", "-j", "8", "-o", "many.csv", "datap1.txt", "s.txt"}).status,
            0);
  const std::vector<std::string> full = lines_of(csv("one.csv"));
  ASSERT_EQ(full.size(), 9001u);
  EXPECT_EQ(csv("many.csv"), csv("one.csv"));

  // Resumed from every third row and a cut-off last line: the old rows are
  // copied between the new ones.
  std::string partial = full[0] + "\n";
  for (std::size_t i = 1; i < full.size(); i += 3)
    partial += full[i] + "\n";
  partial += full[2].substr(0, 10);
  write_file(dir.path() / "part.csv", partial);
  fs::copy_file(dir.path() / "one.csv.sweep", dir.path() / "part.csv.sweep");
  const Ended resumed =
      sweep({"-q", "--steady", "-j", "8", "--resume", "-o", "part.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(csv("part.csv"), csv("one.csv"));
}

}  // namespace
