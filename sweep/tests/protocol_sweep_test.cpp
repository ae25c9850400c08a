// Sweeps over experiments: cellbalance-sweep --protocol as a user runs it,
// each row against the course of the protocol written with that value, and
// slices, merge and resume giving the CSV of one run.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/protocol.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// The stages last 10, 50 and 20 minutes, so they end at t = 10, 60 and 80. BLOCK is a marker that
// stages_with() fills in; this text is not a usable protocol until then.
const std::string kStages =
    "[[stage]]\nname = \"control\"\nduration = 10\n"
    "[[stage]]\nname = \"ouabain\"\nduration = 50\nset = { BLOCK }\n"
    "[[stage]]\nname = \"half NKCC\"\nduration = 20\nscale = { inkcc = 0.5 }\n";

// Swaps the five characters of BLOCK for the settings of the ouabain stage. The marker must stay
// in kStages: without it find() gives npos and replace() throws.
std::string stages_with(const std::string& block) {
  std::string text = kStages;
  text.replace(text.find("BLOCK"), 5, block);
  return text;
}

// The inputs of every test here: a base data file, a protocol p.toml that names it, and a sweep
// description s.txt. The temp member is built before the constructor body runs, so path() can
// already be used there.
struct Folder {
  cbtest::TempFolder temp;
  fs::path path() const { return temp.path(); }
  Folder() {
    cbtest::write_file(path() / "datap1.txt", cbtest::read_file(cbtest::example_data()));
    cbtest::write_file(path() / "p.toml",
                       "base = \"datap1.txt\"\n" + stages_with("beta = 0, alpha = 0"));
    // Three beta values times two inkcc values make six variants, numbered 0 to 5. Stage names may
    // hold a space, as "half NKCC" does.
    cbtest::write_file(path() / "s.txt",
                       "stage.ouabain.beta list 0 0.005 0.01\n"
                       "stage.half NKCC.inkcc list 0.25 1\n");
  }
};

// Runs the program inside the folder, so the tests can give bare file names. The protocol option
// comes first and the caller's arguments follow in their own order.
cbtest::Ended sweep(const Folder& f, std::vector<std::string> extra) {
  std::vector<std::string> args = {cbtest::sweep_path().string(), "-q", "--protocol", "p.toml"};
  args.insert(args.end(), extra.begin(), extra.end());
  return cbtest::run(args, f.path());
}

// Starts with one empty field and opens another at each comma, so "a,,b" gives three fields and an
// empty line gives one. Quoting is not handled, which suits rows whose names and values hold no
// commas.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line)
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  return out;
}

// Each sweep row is checked against a course computed in this process from a protocol with the
// same values written in. The cells are compared as text, so even a difference in the last printed
// digit fails.
TEST(ProtocolSweep, RowsAreTheCoursesOfTheProtocolsWrittenOut) {
  Folder f;
  const cbtest::Ended run =
      sweep(f, {"--times", "10,40,80", "-o", "out.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = cbtest::lines_of(cbtest::read_file(f.path() / "out.csv"));
  ASSERT_EQ(lines.size(), 1u + 6u);
  const std::vector<std::string> header = split(lines[0]);
  EXPECT_EQ(header[1], "stage.ouabain.beta");
  EXPECT_EQ(header[2], "stage.half NKCC.inkcc");
  // The fixed columns are the index, the two swept values and the end state. From column 4 on, the
  // course's columns repeat once for each requested time, with the time after the @.
  EXPECT_EQ(header[3], "end");
  EXPECT_EQ(header[4], "U_mV@10");
  EXPECT_EQ(header.back(), "jcl@80");
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::vector<std::string> row = split(lines[r]);
    SCOPED_TRACE(lines[r].substr(0, 40));
    ASSERT_EQ(row.size(), header.size());
    EXPECT_EQ(row[3], "complete");
    // The same protocol written with the row's values, run as a course: the
    // inkcc scale stays a scale of the base file's value.
    cb::experiment::Protocol p;
    const std::string text =
        "base = \"datap1.txt\"\n" + stages_with("beta = " + row[1] + ", alpha = 0");
    std::string scaled = text;
    // The 11 characters replaced are "inkcc = 0.5", so the row's value takes the place of the
    // protocol's own scale. A row with 0.25 gives "inkcc = 0.25".
    scaled.replace(scaled.find("inkcc = 0.5"), 11, "inkcc = " + row[2]);
    ASSERT_FALSE(cb::experiment::parse_protocol(scaled, "p", f.path(), p));
    // Keyed by exact time. A stage boundary occurs twice in a course and the later row overwrites
    // the earlier, so for t = 10 the sweep must report the second of the two.
    std::map<double, std::vector<std::string>> at;
    cb::experiment::run_course(p, [&](const cb::experiment::CourseRow& course) {
      const std::vector<std::string> cells = split(cb::experiment::course_row(p, course, false));
      // The first two cells of a course row have no counterpart after the end column of a sweep
      // row, so the comparison starts at the third, U_mV.
      at[course.t] = std::vector<std::string>(cells.begin() + 2, cells.end());
      return true;
    });
    // Not reset between times: the cells for 40 must follow directly on those for 10.
    std::size_t column = 4;
    for (double t : {10.0, 40.0, 80.0})
      for (const std::string& expected : at.at(t))
        EXPECT_EQ(row[column++], expected) << header[column - 1];
  }
}

TEST(ProtocolSweep, SlicesMergeAndResumeGiveOneRunsCsv) {
  Folder f;
  ASSERT_EQ(sweep(f, {"-o", "all.csv", "datap1.txt", "s.txt"}).status, 0);
  const std::string whole = cbtest::read_file(f.path() / "all.csv");
  for (const char* k : {"1/2", "2/2"})
    ASSERT_EQ(
        sweep(f, {"--shard", k, "-o", std::string("part") + k[0] + ".csv", "datap1.txt", "s.txt"})
            .status,
        0);
  const cbtest::Ended merged = cbtest::run(
      {cbtest::sweep_path().string(), "merge", "-o", "merged.csv", "part1.csv", "part2.csv"},
      f.path());
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(cbtest::read_file(f.path() / "merged.csv"), whole);
  // The merged fingerprint must equal that of a single run too, since a later resume checks the
  // CSV against it.
  EXPECT_EQ(cbtest::read_file(f.path() / "merged.csv.sweep"),
            cbtest::read_file(f.path() / "all.csv.sweep"));

  // Cut to its first two rows, a resume runs the rest.
  std::vector<std::string> lines = cbtest::lines_of(whole);
  // Only the CSV is cut. The all.csv.sweep beside it stays from the first run, and that is what
  // lets the resume accept these rows.
  cbtest::write_file(f.path() / "all.csv", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  ASSERT_EQ(sweep(f, {"--resume", "-o", "all.csv", "datap1.txt", "s.txt"}).status, 0);
  EXPECT_EQ(cbtest::read_file(f.path() / "all.csv"), whole);

  // Another protocol is another sweep: its rows are not taken.
  cbtest::write_file(f.path() / "p.toml",
                     "base = \"datap1.txt\"\n" + stages_with("beta = 0, alpha = 0.001"));
  // Only alpha differs, which is neither swept nor a column, so the header and swept values of
  // all.csv still match. The refusal has to come from the protocol's content.
  const cbtest::Ended changed = sweep(f, {"--resume", "-o", "all.csv", "datap1.txt", "s.txt"});
  EXPECT_EQ(changed.status, 2);
}

// --whole-course: each variant's rows are its course, every row of it, as
// the experiment's CSV has them, numbered within the variant.
TEST(ProtocolSweep, WholeCourseRowsAreEachVariantsCourse) {
  Folder f;
  const cbtest::Ended run = sweep(f, {"--whole-course", "-o", "out.csv", "datap1.txt", "s.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = cbtest::lines_of(cbtest::read_file(f.path() / "out.csv"));
  EXPECT_EQ(lines[0], "index,stage.ouabain.beta,stage.half NKCC.inkcc,row,rows,end," +
                          cb::experiment::course_header(false));
  // Runs on across the variants without a reset, so each variant must begin exactly where the one
  // before ended. The check after the loop then rules out surplus lines.
  std::size_t at = 1;
  for (int index = 0; index < 6; ++index) {
    SCOPED_TRACE(index);
    ASSERT_LT(at, lines.size());
    // The swept values are read once, from the variant's first row, and then expected in all of
    // its rows.
    const std::vector<std::string> first = split(lines[at]);
    cb::experiment::Protocol p;
    std::string text =
        "base = \"datap1.txt\"\n" + stages_with("beta = " + first[1] + ", alpha = 0");
    text.replace(text.find("inkcc = 0.5"), 11, "inkcc = " + first[2]);
    ASSERT_FALSE(cb::experiment::parse_protocol(text, "p", f.path(), p));
    std::vector<std::string> course;
    cb::experiment::run_course(p, [&](const cb::experiment::CourseRow& row) {
      course.push_back(cb::experiment::course_row(p, row, false));
      return true;
    });
    ASSERT_GT(course.size(), 80u);  // every sample of 80 minutes, and the boundaries twice
    for (std::size_t r = 0; r < course.size(); ++r, ++at) {
      ASSERT_LT(at, lines.size());
      // Row numbers start at 1 and the total is repeated on each line, so any single line tells
      // how long its variant should be.
      const std::string expected = std::to_string(index) + "," + first[1] + "," + first[2] + "," +
                                   std::to_string(r + 1) + "," + std::to_string(course.size()) +
                                   ",complete," + course[r];
      ASSERT_EQ(lines[at], expected);
    }
  }
  EXPECT_EQ(at, lines.size());
}

// A variant's rows are all there or not at all: a resume reruns a variant
// whose rows were cut short, a merge refuses a slice cut inside a variant
// or, with --allow-gaps, leaves that variant out whole.
TEST(ProtocolSweep, WholeCourseVariantsAreWholeOrAbsent) {
  Folder f;
  const std::vector<std::string> whole_course = {"--whole-course", "datap1.txt", "s.txt"};
  // Puts the options of one call before the arguments shared by all calls, working on its own copy
  // of the list.
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), whole_course.begin(), whole_course.end());
    return options;
  };
  ASSERT_EQ(sweep(f, with({"-o", "all.csv"})).status, 0);
  const std::string whole = cbtest::read_file(f.path() / "all.csv");
  const std::vector<std::string> lines = cbtest::lines_of(whole);
  for (const char* k : {"1/2", "2/2"})
    ASSERT_EQ(sweep(f, with({"--shard", k, "-o", std::string("part") + k[0] + ".csv"})).status, 0);
  const std::string sweep_program = cbtest::sweep_path().string();
  ASSERT_EQ(
      cbtest::run({sweep_program, "merge", "-o", "merged.csv", "part1.csv", "part2.csv"}, f.path())
          .status,
      0);
  EXPECT_EQ(cbtest::read_file(f.path() / "merged.csv"), whole);

  // Cut inside the second variant, after whole lines and inside one.
  const std::size_t rows = std::stoul(split(lines[1])[4]);
  // The empty tail leaves a file that ends at a line break, and the other one ends in a partial
  // row without a break. Both must lead to the same whole CSV.
  for (const std::string& tail : {std::string(), std::string("1,0.005")}) {
    SCOPED_TRACE(tail);
    std::string cut;
    for (std::size_t i = 0; i < 1 + rows + 3; ++i)
      cut += lines[i] + "\n";
    cbtest::write_file(f.path() / "all.csv", cut + tail);
    const cbtest::Ended resumed = sweep(f, with({"--resume", "-o", "all.csv"}));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(cbtest::read_file(f.path() / "all.csv"), whole);
  }

  // Slice 1 holds variants 0, 2 and 4: cut inside 2.
  const std::vector<std::string> part = cbtest::lines_of(cbtest::read_file(f.path() / "part1.csv"));
  std::string cut;
  // The header, all of variant 0 and two rows of variant 2, so variant 4 is lost entirely.
  for (std::size_t i = 0; i < 1 + rows + 2; ++i)
    cut += part[i] + "\n";
  cbtest::write_file(f.path() / "cut.csv", cut);
  // With its fingerprint copied along, cut.csv still counts as slice 1 of this sweep, and the
  // merge gets as far as looking at its rows.
  fs::copy_file(f.path() / "part1.csv.sweep", f.path() / "cut.csv.sweep");
  const cbtest::Ended refused =
      cbtest::run({sweep_program, "merge", "-o", "m.csv", "cut.csv", "part2.csv"}, f.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the rows of variant 2 are cut short"), std::string::npos)
      << refused.err;
  const cbtest::Ended gaps = cbtest::run(
      {sweep_program, "merge", "--allow-gaps", "-o", "m.csv", "cut.csv", "part2.csv"}, f.path());
  ASSERT_EQ(gaps.status, 0) << gaps.err;
  // Variant 2 had two rows left and variant 4 none, yet both count as missing.
  EXPECT_NE(gaps.err.find("variants 2, 4 are missing"), std::string::npos) << gaps.err;
  // Variant 0 comes from the cut slice and 1, 3 and 5 from the other. The two leftover rows of
  // variant 2 must not appear.
  std::string expected = lines[0] + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string index = lines[i].substr(0, lines[i].find(','));
    if (index == "0" || index == "1" || index == "3" || index == "5") expected += lines[i] + "\n";
  }
  EXPECT_EQ(cbtest::read_file(f.path() / "m.csv"), expected);
}

TEST(ProtocolSweep, RefusalsNameTheLine) {
  Folder f;
  struct Case {
    std::string description;
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stage.washout.beta list 0 1\n", {}, "s.txt:1: no stage \"washout\""},
      {"# a comment\nstage.ouabain.Beta list 0 1\n", {}, "s.txt:2: unknown constant \"Beta\""},
      {"stage.ouabain.beta list 0 x\n", {}, "s.txt:1:"},
      {"beta 0.01\n", {"--times", "10.5"}, "--times: 10.5 is not a row of the protocol's course"},
      {"beta 0.01\n", {"--times", "40,20"}, "does not come after"},
      {"beta 0.01\n", {"--times", "40", "--whole-course"}, "it takes no --times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    cbtest::write_file(f.path() / "s.txt", c.description);
    std::vector<std::string> extra = c.options;
    extra.insert(extra.end(), {"-o", "x.csv", "datap1.txt", "s.txt"});
    const cbtest::Ended run = sweep(f, extra);
    // Bad input ends with status 2, unlike a merge that finds rows missing, which ends with 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
