// The whole program on saved cases: every byte of resp1.txt, the console
// line and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cbtest::read_file;

fs::path cases_path() {
  return cbtest::test_data_path() / "e2e";
}

using cbtest::is_fault_report;
using cbtest::masked;

class SavedCase : public testing::TestWithParam<std::string> {};

TEST_P(SavedCase, MatchesSavedAnswer) {
  const fs::path dir = cases_path() / GetParam();
  const auto run = cbtest::run_simulator_on(read_file(dir / "datap1.txt"));
  EXPECT_EQ(run.status, std::stoi(read_file(dir / "expected_status")));
  // The console line names the place of a fault, which the README documents:
  // it is compared whole.
  EXPECT_EQ(run.console, read_file(dir / "expected_console.txt"));
  ASSERT_TRUE(run.results_exist);
  const std::string expected = read_file(dir / "expected_resp1.txt");
  if (run.results != expected) {
    // Name the first line that differs rather than dump both files.
    std::istringstream got(run.results), want(expected);
    std::string got_line, want_line;
    for (int line = 1; std::getline(want, want_line); ++line) {
      std::getline(got, got_line);
      if (got_line != want_line) {
        ADD_FAILURE() << "line " << line << "\n  got:  " << got_line << "\n  want: " << want_line;
        break;
      }
    }
    FAIL() << "resp1.txt differs";
  }
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cases_path())) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Cases, SavedCase, testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

TEST(EndToEnd, BundledExampleIsTheSavedOne) {
  EXPECT_EQ(read_file(cbtest::test_data_path() / ".." / ".." / "examples" / "datap1.txt"),
            read_file(cases_path() / "example" / "datap1.txt"));
}

// Data files saved with LF or CR line ends run exactly like CR LF ones.
TEST(EndToEnd, EveryLineEndGivesTheSameRun) {
  const std::string crlf = read_file(cases_path() / "example" / "datap1.txt");
  const std::string expected = read_file(cases_path() / "example" / "expected_resp1.txt");
  for (const char* end : {"\n", "\r"}) {
    const auto run = cbtest::run_simulator_on(cbtest::with_line_ends(crlf, end));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.results, expected) << (end[0] == '\n' ? "LF" : "CR");
  }
}

TEST(EndToEnd, MissingDataFileLeavesResultsUntouched) {
  cbtest::TempFolder folder;
  cbtest::write_file(folder.path() / "resp1.txt", "results of an earlier run\r\n");
  const auto run = cbtest::run_simulator_in(folder.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(is_fault_report(run.console, "002")) << run.console;
  EXPECT_EQ(run.console, "Runtime error 002 at 2002:0010.\r\n");
  EXPECT_EQ(run.results, "results of an earlier run\r\n");
}

TEST(EndToEnd, EveryLineEndsWithCrLf) {
  const std::string results = read_file(cases_path() / "example" / "expected_resp1.txt");
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i] == '\n') {
      ASSERT_TRUE(i > 0 && results[i - 1] == '\r') << "at byte " << i;
    }
  }
  EXPECT_EQ(results.substr(results.size() - 2), "\r\n");
}

}  // namespace
