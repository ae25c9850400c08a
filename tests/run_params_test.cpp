// A run of values already read is the run of the data file they came from:
// the same results text, ending and final state, on every saved case whose
// data file reads whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run/run.hpp"
#include "run/tool_data.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RunParams, IsTheRunOfTheDataFile) {
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(cbtest::test_data_path() / "e2e")) {
    const fs::path data = entry.path() / "datap1.txt";
    if (!fs::exists(data)) continue;
    const std::string text = cbtest::read_file(data);
    cb::BaseData base;
    const cb::DataRead read = cb::read_tool_data_text(text, "datap1.txt", base);
    const cb::ModelParams& params = base.params;
    // Values read as 0 at the end are the reader's, not the file's.
    if (!read.ok || !read.warning.empty()) continue;
    std::string from_file, from_values;
    const cb::RunOutcome file = cb::run_cell_in_memory(text, from_file);
    const cb::RunOutcome values = cb::run_params_in_memory(params, from_values);
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(from_values, from_file) << name;
    EXPECT_EQ(values.end.kind, file.end.kind) << name;
    EXPECT_EQ(values.end.status, file.end.status) << name;
    EXPECT_EQ(values.rows_printed, file.rows_printed) << name;
    EXPECT_EQ(values.state.na.value(), file.state.na.value()) << name;
    EXPECT_EQ(values.state.t.value(), file.state.t.value()) << name;
    ++compared;
  }
  EXPECT_GE(compared, 10);
}

}  // namespace
