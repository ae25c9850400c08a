// Runs repeat to the byte, and what holds for any data text holds for the
// seed corpus of the fuzzer too.
#include <gtest/gtest.h>

#include <cmath>

#include "fuzz/data_text_properties.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cbtest::read_file;
using cbtest::write_file;

fs::path corpus_path() {
  return cbtest::test_data_path() / ".." / ".." / "fuzz" / "corpus";
}

std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus_path()))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The second run in the same folder replaces the first one's file, and a run
// elsewhere gives the same bytes.
TEST(Determinism, RepeatedRunsGiveTheSameResults) {
  for (const char* name : {"example", "low_sodium", "search_fails_midrun", "na_below_zero"}) {
    SCOPED_TRACE(name);
    const std::string data = read_file(cbtest::test_data_path() / "e2e" / name / "datap1.txt");
    cbtest::TempFolder first, second;
    write_file(first.path() / "datap1.txt", data);
    write_file(second.path() / "datap1.txt", data);
    const auto once = cbtest::run_simulator_in(first.path());
    ASSERT_TRUE(once.results_exist);
    // An earlier file, longer than the new results, is emptied first.
    write_file(second.path() / "resp1.txt", std::string(once.results.size() + 100, 'x'));
    const auto twice = cbtest::run_simulator_in(second.path());
    const auto again = cbtest::run_simulator_in(second.path());
    EXPECT_EQ(twice.status, once.status);
    EXPECT_EQ(twice.console, once.console);
    EXPECT_EQ(twice.results, once.results);
    EXPECT_EQ(again.results, once.results);
  }
}

TEST(Determinism, CorpusKeepsEveryProperty) {
  const std::vector<fs::path> files = corpus();
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string text = read_file(file);
    EXPECT_EQ(cbfuzz::check_data_text(text, 3), "") << file.filename();
    // Uncapped too: the corpus holds real runs of every length.
    EXPECT_EQ(cbfuzz::check_data_text(text, -1), "") << file.filename();
  }
}

// The checks themselves catch what they are there for.
TEST(Determinism, PropertyChecksNoticeBrokenRuns) {
  cb::ModelParams p{};
  p.na0 = 0.1;
  p.knn = -3e-38;
  p.hp = -32768;
  const std::string written = cbfuzz::write_data_text(p);
  cb::ModelParams reread{};
  cb::DataFile file;
  file.open_text(written);
  cb::read_data_file(file, reread);
  EXPECT_EQ(cbfuzz::params_difference(p, reread), "");
  reread.knn = std::nextafter(p.knn.value(), 0.0);
  EXPECT_NE(cbfuzz::params_difference(p, reread), "");

  EXPECT_EQ(cbfuzz::with_line_ends("a\r\nb\rc\n\n\r\r\nd", "\n"), "a\nb\nc\n\n\n\nd");

  cb::RunOutcome outcome;
  outcome.end =
      cb::RunEnd{cb::RunEndKind::kFatalError, 2, {2, cb::Site::kDataFile, cb::Operation::kOpen}};
  EXPECT_NE(cbfuzz::end_problem(outcome, ""), "") << "a file fault from a text in memory";
  outcome.end = cb::RunEnd{
      cb::RunEndKind::kFatalError, 106, {106, cb::Site::kDataFile, cb::Operation::kNumberSyntax}};
  EXPECT_EQ(cbfuzz::end_problem(outcome, ""), "");
  EXPECT_NE(cbfuzz::end_problem(outcome, "BAD INITIAL DATA\r\n"), "");
}

}  // namespace
