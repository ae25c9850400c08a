// The simulator's command line: without arguments it is the program it
// always was; with them it reads and writes the named files, answers --help
// and --version, refuses bad usage with status 64 touching no file, and on a
// terminal (or with --explain) puts a plain-language line before the fault
// report.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "test_support.hpp"

namespace {

using namespace cbtest;

// Put in resp1.txt before runs that must not write: if one did open the results file, the snapshot
// taken afterwards would differ.
constexpr const char* kEarlier = "results of an earlier run\r\n";

// Each folder under e2e is one saved case, so a new case needs no change here. The names are
// sorted because a directory iterator gives them in no fixed order.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(test_data_path() / "e2e"))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the simulator with `dir` as its working folder, so relative names, and the default
// datap1.txt and resp1.txt, are found there. Standard error goes to a file unless a test asks for
// a terminal.
Ended simulator(const std::vector<std::string>& args, const fs::path& dir,
                ErrorTo error = ErrorTo::kFile) {
  Launch launch;
  launch.args = {simulator_path().string()};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.dir = dir;
  launch.error = error;
  return run(launch);
}

// The folder's files and their contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by file name, so comparing two snapshots shows a file added, removed or rewritten with
  // other contents. A file rewritten with the same bytes is not noticed.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// The parameter is the case's folder name under e2e, not a full path.
class SavedCaseByName : public testing::TestWithParam<std::string> {};

// DATA and RESULTS name the files; everything else is as without arguments.
TEST_P(SavedCaseByName, NamedFilesGiveTheSavedAnswer) {
  const fs::path saved = test_data_path() / "e2e" / GetParam();
  TempFolder folder;
  fs::create_directory(folder.path() / "in");
  fs::copy_file(saved / "datap1.txt", folder.path() / "in" / "cell.txt");
  const Ended ended = simulator({"in/cell.txt", "out.txt"}, folder.path());
  EXPECT_EQ(ended.status, std::stoi(read_file(saved / "expected_status")));
  EXPECT_EQ(masked(ended.err), masked(read_file(saved / "expected_console.txt")));
  EXPECT_EQ(read_file(folder.path() / "out.txt"), read_file(saved / "expected_resp1.txt"));
  // The default results name must stay unused once RESULTS is given, even though the run is in the
  // same folder.
  EXPECT_FALSE(fs::exists(folder.path() / "resp1.txt"));

  // On a terminal the fault report is still the last line, byte for byte.
  const Ended shown = simulator({"in/cell.txt", "out2.txt"}, folder.path(), ErrorTo::kTerminal);
  // The terminal may show plain lines first, so only the tail is compared, over the length of the
  // saved console text. The size check must come before it: with 10 characters shown and 25 saved,
  // the unsigned difference would wrap and substr would throw.
  const std::string legacy = read_file(saved / "expected_console.txt");
  EXPECT_EQ(shown.status, ended.status);
  ASSERT_GE(shown.err.size(), legacy.size()) << shown.err;
  EXPECT_EQ(masked(shown.err.substr(shown.err.size() - legacy.size())), masked(legacy));
  EXPECT_EQ(shown.err.empty(), legacy.empty() && lines_of(shown.err).empty()) << shown.err;
}

// The folder name becomes part of the test's name, so it has to be one GoogleTest accepts:
// letters, digits and underscores, with no dashes or dots.
INSTANTIATE_TEST_SUITE_P(Cases, SavedCaseByName, testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

// Valid data and earlier results are both in place, so a program that went on to a normal run
// after answering would be caught by the changed resp1.txt.
TEST(CommandLine, HelpAndVersionTouchNoFile) {
  TempFolder folder;
  fs::copy_file(example_data(), folder.path() / "datap1.txt");
  write_file(folder.path() / "resp1.txt", kEarlier);
  const auto before = snapshot(folder.path());
  const Ended help = simulator({"--help"}, folder.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: cellbalance [OPTIONS] [DATA] [RESULTS]"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  EXPECT_EQ(help.err, "");
  const Ended version = simulator({"--version"}, folder.path());
  EXPECT_EQ(version.status, 0);
  // rfind from position 0 can match only at the very start, so this asks whether the output begins
  // with the name and version.
  EXPECT_EQ(version.out.rfind(std::string("cellbalance ") + CELLBALANCE_VERSION + " (", 0), 0u)
      << version.out;
  EXPECT_EQ(snapshot(folder.path()), before);
}

// --version names the commit the program was built from: one of the
// checkout's own commits (HEAD, or before it where commits came after the
// build), or, without git history, says that it is unknown.
TEST(CommandLine, VersionNamesTheCommitOfTheBuild) {
  TempFolder folder;
  // Kept in a named string because the match results point into it and are read further down.
  const std::string out = simulator({"--version"}, folder.path()).out;
  std::smatch parts;
  ASSERT_TRUE(
      std::regex_match(out, parts,
                       std::regex(std::string("cellbalance ") + CELLBALANCE_VERSION +
                                  R"( \((commit ([0-9a-f]{12})( with local changes)?)"
                                  R"(|commit unknown: no git history with the sources)\)\n)")))
      << out;
  // The sources count as a checkout only when they are the top folder of the repository: a copy
  // unpacked inside another repository has a different top and must report an unknown commit. The
  // order of the conditions matters, since fs::canonical throws on a path that does not exist, as
  // the empty output of a failed git would be.
  const Ended top = run({"git", "-C", source_path().string(), "rev-parse", "--show-toplevel"}, ".");
  const bool git_checkout =
      have_program("git") && top.status == 0 &&
      fs::canonical(top.out.substr(0, top.out.find('\n'))) == fs::canonical(source_path());
  // Group 2 is the 12-digit commit and takes part only in the first alternative, so whether it
  // matched tells which of the two forms was printed.
  ASSERT_EQ(parts[2].matched, git_checkout) << out;
  if (git_checkout) {
    // merge-base --is-ancestor exits with 0 when the commit is HEAD itself or lies before it, so
    // commits made since the build do not fail the test.
    EXPECT_EQ(run({"git", "-C", source_path().string(), "merge-base", "--is-ancestor",
                   parts[2].str(), "HEAD"},
                  ".")
                  .status,
              0)
        << out;
  }
}

TEST(CommandLine, BadUsageIsStatus64WithOneLineAndNoFileTouched) {
  TempFolder folder;
  fs::copy_file(example_data(), folder.path() / "datap1.txt");
  write_file(folder.path() / "resp1.txt", kEarlier);
  const auto before = snapshot(folder.path());
  // Unknown options, one file name too many, and values given to options that take none. All of
  // them run in the same folder, so each is also checked against the files as they were before the
  // first.
  const std::vector<std::string> bad[] = {{"--bogus"},       {"-x"},       {"a", "b", "c"},
                                          {"--explain=yes"}, {"--help=1"}, {"--version=2"}};
  for (const auto& args : bad) {
    const Ended ended = simulator(args, folder.path());
    EXPECT_EQ(ended.status, 64) << args[0];
    EXPECT_EQ(lines_of(ended.err).size(), 1u) << ended.err;
    EXPECT_EQ(ended.err.rfind("cellbalance: ", 0), 0u) << ended.err;
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(snapshot(folder.path()), before);
  }
}

// One data file and what the simulator must say about it. With status 0 no fault report is
// expected, and `lines` is then the whole of standard error.
struct Explained {
  const char* what;
  std::string data;                // empty: no data file
  std::vector<std::string> lines;  // the plain lines before the fault report
  int status;
};

std::string cell_with(const std::string& block1, const std::string& block2) {
  return "h\r\n" + block1 + "\r\nh\r\n" + block2 + "\r\nend\r\n";
}
// The first block holds values 1 to 15 and the second values 16 to 25, hp being the last. Cases
// replace single values by position: dropping the first 3 characters removes "140", so "1e40"
// takes its place as value 1.
const std::string kBlock1 = "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01";
const std::string kBlock2 = "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 500";

TEST(CommandLine, PlainLinesOnATerminalOrWithExplain) {
  const Explained cases[] = {
      {"bad number",
       cell_with("140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01x", kBlock2),
       {"datap1.txt line 2, value 15 (pk): \"0.01x\" is not a number"},
       106},
      {"bad hp on line 5",
       "h\r\n" + kBlock1 +
           "\r\nh\r\n0.001 0.002 0 0.00001 0\r\n0.0000003 0.00000001 0.0001 0.0001 1e2\r\n",
       {"datap1.txt line 5, value 25 (hp): \"1e2\" is not a whole number (hp takes no point or "
        "exponent)"},
       106},
      {"number beyond the reals",
       cell_with("1e40" + kBlock1.substr(3), kBlock2),
       {"datap1.txt line 2, value 1 (na0): \"1e40\" is beyond the range of the reals (about "
        "1.7e38, exponents -63 to 63)"},
       106},
      {"a control byte and a long token",
       cell_with("140 5 \x7f" + std::string(60, '9'), kBlock2),
       {"datap1.txt line 2, value 3 (cl0): \"\\x7F" + std::string(39, '9') +
        "\"... is not a number"},
       106},
      {"no data file", "", {"datap1.txt: no such file"}, 2},
      {"all 25 values on one line",
       "h\r\n" + kBlock1 + " " + kBlock2 + "\r\n",
       {"warning: datap1.txt: the file ends early: values 16 to 25 (pl to hp) were read as 0 (are "
        "all 25 values on one line, or is header line 2 left out?)"},
       0},
      {"header line 2 left out",
       "h\r\n" + kBlock1 + "\r\n" + kBlock2 + "\r\n",
       {"warning: datap1.txt: the file ends early: values 16 to 25 (pl to hp) were read as 0 (are "
        "all 25 values on one line, or is header line 2 left out?)"},
       0},
      {"a complete file", cell_with(kBlock1, kBlock2), {}, 0},
      {"division by zero",
       cell_with("140 5 110 2 -46.5 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01", kBlock2),
       {"the run stopped: division by zero in the initial cell state; resp1.txt holds what was "
        "written before"},
       200},
  };
  for (const Explained& c : cases) {
    SCOPED_TRACE(c.what);
    // The same lines must come both ways: without arguments on a terminal, and with --explain when
    // standard error is a file. Each run gets a new folder, so no results carry over.
    for (const bool terminal : {true, false}) {
      TempFolder folder;
      if (!c.data.empty()) write_file(folder.path() / "datap1.txt", c.data);
      const Ended ended = terminal ? simulator({}, folder.path(), ErrorTo::kTerminal)
                                   : simulator({"--explain"}, folder.path());
      EXPECT_EQ(ended.status, c.status);
      std::vector<std::string> lines = lines_of(ended.err);
      // The fault report has to be the last line. It is checked and taken off, so that what
      // remains can be compared whole with the plain lines. The code is padded to three digits:
      // status 2 is looked for as "002".
      if (c.status != 0) {
        ASSERT_FALSE(lines.empty());
        char code[8];
        std::snprintf(code, sizeof code, "%03d", c.status);
        EXPECT_TRUE(is_fault_report(lines.back() + "\n", code)) << lines.back();
        lines.pop_back();
      }
      EXPECT_EQ(lines, c.lines) << ended.err;
    }
  }
}

}  // namespace

namespace {

// The line a bad number stands on is counted the same for every line end.
TEST(CommandLine, FaultLineIsCountedAlikeForEveryLineEnd) {
  const std::string crlf = "h\r\n" + kBlock1 + "\r\nh\r\n\r\n0.001 0.002 0 0.00001 0\r\n" +
                           "0.0000003 0.00000001 0.0001 0.0001 zero\r\n";
  for (const char* end : {"\r\n", "\n", "\r"}) {
    TempFolder folder;
    write_file(folder.path() / "datap1.txt", with_line_ends(crlf, end));
    const Ended ended = simulator({"--explain"}, folder.path());
    EXPECT_EQ(ended.status, 106);
    // The plain line comes before the fault report, so it is the first one.
    EXPECT_EQ(lines_of(ended.err).front(),
              "datap1.txt line 6, value 25 (hp): \"zero\" is not a whole number")
        << (end[0] == '\n'   ? "LF"
            : end[1] == '\n' ? "CR LF"
                             : "CR");
  }
}

}  // namespace

// The commit comes from the sources' own git history only: a folder without
// one (a tarball), even inside another checkout, has none; local changes to
// tracked files are named.
TEST(CommandLine, BuildIdComesFromTheSourcesOwnHistory) {
  if (!have_program("git")) GTEST_SKIP() << "git is not installed";
  TempFolder folder;
  const fs::path repo = folder.path() / "repo";
  // A folder inside the repository with no .git of its own: git run there would find the outer
  // history, which must not be taken for that of the sources.
  const fs::path inner = repo / "tarball";
  fs::create_directories(inner);
  write_file(repo / "a.txt", "a\n");
  // The identity is passed on the command line so that the commit works on a machine where git has
  // no user set up.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", repo.string()});
    return run(args, ".");
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  ASSERT_EQ(git({"add", "a.txt"}).status, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "one"}).status, 0);
  const Ended head = git({"rev-parse", "--short=12", "HEAD"});
  const std::string commit = head.out.substr(0, head.out.find('\n'));
  // Runs the build's own CMake script on a source folder and returns the text between the quotes
  // after `return` in the C++ file it writes; 8 is the length of `return "`. The output lies
  // outside the repository, so it cannot itself count as a local change.
  auto build_id = [&](const fs::path& source) {
    const fs::path out = folder.path() / "build_id.cpp";
    const Ended made =
        run({CELLBALANCE_CMAKE, "-DSOURCE=" + source.string(), "-DOUTPUT=" + out.string(), "-P",
             (source_path() / "cmake" / "build_id.cmake").string()},
            ".");
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string text = read_file(out);
    const auto start = text.find("return \"") + 8;
    return text.substr(start, text.find('"', start) - start);
  };
  EXPECT_EQ(build_id(repo), "commit " + commit);
  EXPECT_EQ(build_id(inner), "commit unknown: no git history with the sources");
  // Changes a tracked file without committing it: the commit stays the same and only the note
  // about local changes is added.
  write_file(repo / "a.txt", "b\n");
  EXPECT_EQ(build_id(repo), "commit " + commit + " with local changes");
  // Comes last because it destroys the history the checks above need. The same folder must now
  // answer as a tarball does.
  fs::remove_all(repo / ".git");
  EXPECT_EQ(build_id(repo), "commit unknown: no git history with the sources");
}
