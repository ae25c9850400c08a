// A steady sweep takes a grid's variants as numbers, never writing their data
// files: the parameters must be, bit for bit, what reading each variant's
// data file gives, and the CSV the one the data-file path writes.

#include "sweep/variant.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "model/fault.hpp"
#include "run/data_file.hpp"
#include "run/tool_data.hpp"
#include "sweep/description.hpp"
#include "sweep/runner.hpp"
#include "test_support.hpp"

namespace {

using namespace cb::sweep;

// Grids with values whose shortest text takes 17 digits (typed so, or
// between the ends of a range), the ends of the reals' range and a value
// below it (which a data file reads as 0), -0, and hp.
constexpr const char* kGrids[] = {
    "beta list 0.30000000000000004 0.02 0.1\npk lin 0.001 0.03 7\n",
    "pna log 1e-30 1e30 5\nhp list 3 -2 32767\n",
    "kv list 2.938735877055719e-39 1e-39 -0 1.7014118346031449e38 1\nB0 list 48 -46.5\n",
    "alpha 0\npcl log 0.002 0.0020000000000000005 3\ninc lin -0.01 0.01 4\n",
};

cb::BaseData example_base() {
  cb::BaseData base;
  EXPECT_TRUE(cb::read_tool_data_file(cbtest::example_data().string(), base).ok);
  return base;
}

// The bits of every value of a parameter set, hp last.
std::vector<std::uint64_t> bits_of(const cb::ModelParams& p) {
  std::vector<std::uint64_t> bits;
  for (const cb::ParamField<cb::Real>& field : cb::kParamFields<cb::Real>)
    bits.push_back(std::bit_cast<std::uint64_t>((p.*field.field).value()));
  bits.push_back(static_cast<std::uint16_t>(p.hp));
  return bits;
}

cb::ModelParams read_text(const std::string& text) {
  cb::DataFile file;
  file.open_text(text);
  cb::ModelParams params{};
  read_data_file(file, params);
  return params;
}

// The same variants, every one formed as its data file's text.
VariantSource as_text(const VariantSource& source) {
  VariantSource text = source;
  text.make = [make = source.make](std::uint64_t index, Variant& out, VariantForm) {
    make(index, out, VariantForm::kText);
  };
  return text;
}

std::string steady_csv(const VariantSource& source, const cbtest::TempFolder& dir,
                       const std::string& name) {
  SweepOptions options;
  options.jobs = 3;
  options.quiet = true;
  options.steady = true;
  options.csv_path = (dir.path() / name).string();
  EXPECT_EQ(run_sweep(source, options).status, SweepStatus::kComplete);
  return cbtest::read_file(options.csv_path);
}

// Every variant as numbers against its data file read back, and the CSVs of
// the two ways.
void expect_numbers_as_read(const VariantSource& source) {
  Variant text, numbers;
  for (std::uint64_t i = 0; i < source.count; ++i) {
    source.make(i, text, VariantForm::kText);
    source.make(i, numbers, VariantForm::kNumbers);
    ASSERT_FALSE(text.params);
    EXPECT_EQ(numbers.varied, text.varied);
    if (!numbers.params) {
      EXPECT_EQ(numbers.data_text, text.data_text);
      continue;
    }
    EXPECT_TRUE(numbers.data_text.empty());
    EXPECT_EQ(bits_of(*numbers.params), bits_of(read_text(text.data_text))) << "variant " << i;
  }
  cbtest::TempFolder dir;
  EXPECT_EQ(steady_csv(source, dir, "numbers.csv"), steady_csv(as_text(source), dir, "text.csv"));
}

TEST(SteadySweepVariants, NumbersAreWhatTheDataFileReads) {
  const cb::BaseData base = example_base();
  for (const char* grid : kGrids) {
    SCOPED_TRACE(grid);
    Sweep sweep;
    ASSERT_FALSE(parse_sweep(grid, sweep));
    const VariantSource source = grid_source(base, sweep, "", "");
    Variant numbers;
    for (std::uint64_t i = 0; i < source.count; ++i) {
      source.make(i, numbers, VariantForm::kNumbers);
      EXPECT_TRUE(numbers.params) << "variant " << i;
    }
    expect_numbers_as_read(source);
  }
}

// Values a grid made in code (not parsed) can hold: those no data file can
// hold go by their text, on which the reader stops as it would on the file;
// -0 and a value below the smallest real are held as the reader holds them.
TEST(SteadySweepVariants, ValuesOfAGridMadeInCodeAreHeldAsTheReaderHoldsThem) {
  const cb::BaseData base = example_base();
  Sweep sweep;
  ASSERT_FALSE(parse_sweep("beta list 0.02 0.03 0.04 0.05 0.06\n", sweep));
  sweep.axes[0].list = {0.02, 1e39, INFINITY, 1e-39, -0.0};
  const VariantSource source = grid_source(base, sweep, "", "");
  Variant variant;
  source.make(1, variant, VariantForm::kNumbers);
  EXPECT_FALSE(variant.params);
  expect_numbers_as_read(source);
  cbtest::TempFolder dir;
  const std::vector<std::string> rows = cbtest::lines_of(steady_csv(source, dir, "numbers.csv"));
  for (std::size_t row : {2, 3})
    EXPECT_TRUE(rows[row].ends_with("with fault " + std::to_string(cb::kBadNumber))) << rows[row];
}

}  // namespace
