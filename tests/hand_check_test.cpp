// Saved answers checked against arithmetic that does not use the model code:
// the membrane potential from its own bisection, the derived fields from
// their closed forms, and the flux tables against the net fluxes.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "model/flux_law.hpp"
#include "run/number_text.hpp"
#include "run/run.hpp"
#include "test_support.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Row 0 of the bundled example: a pump with gamma 1.5 and four channels. The
// potential solves S_in e^U - S_out + P (e^U - 1) / U = 0, found here by
// plain bisection in long double.
TEST(HandCheck, ExampleRowZero) {
  const long double s_in = 0.002L * 110 + 0.01L * 140 + 0.001L * 15 + 0.001L * 0.5L;
  const long double s_out = 0.002L * 55 + 0.01L * 5 + 0.001L * 140 + 0.001L * 2;
  const long double pump = (0.02L * 15 + 0.01L * 0.5L) * (1 - 1 / 1.5L);
  auto f = [&](long double u) { return s_in * expl(u) - s_out + pump * (expl(u) - 1) / u; };
  long double low = -5, high = -0.01L;
  for (int i = 0; i < 200; ++i) {
    const long double mid = (low + high) / 2;
    (f(low) * f(mid) <= 0 ? high : low) = mid;
  }
  const double u = static_cast<double>(low);
  const double av = 5.0 + 140 + 110 + 2 + 48 - 140 - 15 - 0.5 - 55;
  const std::string expected_row = cb::format_fixed(0, 6, 0) + cb::format_fixed(u * 26.7, 6, 1) +
                                   "   15.0  140.0  0.500   55.0" +
                                   cb::format_fixed(1000 / av, 7, 2) +
                                   cb::format_fixed((u - std::log(140 / 15.0)) * 26.7, 7, 1) +
                                   cb::format_fixed((u - std::log(5 / 140.0)) * 26.7, 7, 1) +
                                   cb::format_fixed((u - std::log(2 / 0.5)) * 26.7, 7, 1) +
                                   cb::format_fixed((-u - std::log(110 / 55.0)) * 26.7, 7, 1) +
                                   "   0.00000   0.00000   0.00000   0.00000";
  const auto lines = lines_of(
      cbtest::read_file(cbtest::test_data_path() / "e2e" / "example" / "expected_resp1.txt"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], expected_row);
  EXPECT_EQ(lines[2],
            "     0 -49.5   15.0  140.0  0.500   55.0  10.58 -109.2   39.4  -86.6   31.0   0.00000 "
            "  0.00000   0.00000   0.00000");
}

// The parameter echo: fields read back as the data file gave them.
TEST(HandCheck, ExampleEcho) {
  const auto lines = lines_of(
      cbtest::read_file(cbtest::test_data_path() / "e2e" / "example" / "expected_resp1.txt"));
  ASSERT_GE(lines.size(), 17u);
  EXPECT_EQ(lines[14].substr(0, 69),
            "*           140.00   5.00 110.00   2.00  48.0 1.00  0.010  0.020 1.50");
  EXPECT_EQ(lines[14].substr(83), "  500");
  EXPECT_EQ(lines[16],
            "*           0.00100 0.0100 0.00100 0.00200  0.0000000  0.0000100  0.0000000 "
            "0.00000030 0.00000001 0.0001000 0.0001000");
}

std::vector<double> row_values(const std::string& line) {
  std::vector<double> values;
  for (std::size_t at = 16; at + 8 <= line.size(); at += 8)
    values.push_back(std::stod(line.substr(at, 8)));
  return values;
}

// Each row of the net table adds up to that ion's net flux, and each net
// entry is its influx plus its efflux.
TEST(HandCheck, FluxTablesAgreeWithTheNetFluxes) {
  for (const char* name : {"example", "low_sodium", "no_k_medium", "steady_early"}) {
    std::string text;
    const auto outcome = cb::run_cell_in_memory(
        cbtest::read_file(cbtest::test_data_path() / "e2e" / name / "datap1.txt"), text);
    ASSERT_TRUE(outcome.finished) << name;
    const cb::NetFluxes<cb::Real> j =
        cb::net_fluxes(outcome.params, outcome.state, outcome.state.U);
    const double net[4] = {j.jna.value(), j.jk.value(), j.jl.value(), j.jcl.value()};
    const auto lines = lines_of(text);
    std::size_t title = 0;
    while (lines[title].rfind("*        Net_flux", 0) != 0)
      ++title;
    for (int ion = 0; ion < 4; ++ion) {
      const auto net_row = row_values(lines[title + 1 + ion]);
      const auto in_row = row_values(lines[title + 6 + ion]);
      const auto out_row = row_values(lines[title + 11 + ion]);
      ASSERT_EQ(net_row.size(), 10u);
      double sum = 0;
      for (int column = 0; column < 10; ++column) {
        sum += net_row[column];
        EXPECT_NEAR(net_row[column], in_row[column] + out_row[column], 2e-4)
            << name << " ion " << ion << " column " << column;
      }
      EXPECT_NEAR(sum, net[ion], 10 * 5e-5) << name << " ion " << ion;
    }
  }
}

// No K outside and no Li outside: nothing but the pump brings K in, so OSOR
// has no value.
TEST(HandCheck, OsorWithoutOtherKInflux) {
  const auto lines = lines_of(
      cbtest::read_file(cbtest::test_data_path() / "e2e" / "no_k_medium" / "expected_resp1.txt"));
  EXPECT_EQ(lines.back(), "*            OSOR      n/a");
}

}  // namespace
