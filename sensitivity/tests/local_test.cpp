// Local coefficients against central differences of the programs' own
// answers (the steady state as cellbalance-steady finds it, the course as
// cellbalance-experiment runs it), and the identities the model implies.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "experiment/course.hpp"
#include "fit/description.hpp"
#include "run/explain.hpp"
#include "sensitivity/local.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cb::sensitivity::Coefficients;
using cb::sensitivity::Output;
using cb::sensitivity::OutputKind;

// The saved cases that read, by name.
std::vector<std::pair<std::string, cb::ModelParams>> saved_cases() {
  std::vector<std::pair<std::string, cb::ModelParams>> out;
  for (const auto& entry : fs::directory_iterator(cbtest::test_data_path() / "e2e")) {
    cb::ModelParams p{};
    if (cb::read_params_file((entry.path() / "datap1.txt").string(), p).ok)
      out.emplace_back(entry.path().filename().string(), p);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

cb::ModelParams scaled(cb::ModelParams p, int field, double factor) {
  p.*cb::kParamFields<cb::Real>[field].field =
      cb::Real(p.*cb::kParamFields<cb::Real>[field].field * factor);
  return p;
}

// The output as the coefficient takes it: ln |y|, or U_mV itself.
double scaled_value(const Output& o, double y) {
  return cb::sensitivity::log_scaled(o) ? std::log(std::fabs(y)) : y;
}

// A fourth-order central difference in ln p: its error is far below the
// tolerance, and the steps are large beside the solutions' rounding.
constexpr double kStep = 1e-3;
double central(const std::function<double(double)>& g) {
  const double h = kStep;
  return (g(-2 * h) - 8 * g(-h) + 8 * g(h) - g(2 * h)) / (12 * h);
}

// Within 1e-6 relative, with a floor of 1e-3 of the output's largest
// coefficient for those that are nearly 0. A pathway's net flux is the
// difference of its one-way fluxes: its differences lose the digits the
// two share, (|in| + |out|) / |net| of them.
void expect_close(double exact, double difference, double row_scale, double conditioning,
                  const std::string& what) {
  const double tolerance =
      1e-6 * conditioning * std::max(std::fabs(exact), 1e-3 * row_scale) + 1e-13;
  EXPECT_NEAR(exact, difference, tolerance) << what;
}

TEST(SteadyCoefficients, AgreeWithCentralDifferencesOnTheSavedCases) {
  int checked = 0;
  for (const auto& [name, p] : saved_cases()) {
    SCOPED_TRACE(name);
    const cb::sensitivity::SteadyCoefficients r = cb::sensitivity::steady_coefficients(p);
    if (r.state.outcome != cb::steady::Outcome::kConverged) continue;
    // At rest with U within rounding of 0 the channel fluxes' slopes are
    // noise: refused, and said so.
    if (std::fabs(r.state.state.U) < 1e-5) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.why.find("lost its digits"), std::string::npos) << r.why;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.why;
    ++checked;
    const Coefficients& c = r.coefficients;
    for (std::size_t j = 0; j < c.constants.size(); ++j) {
      if (c.constant_values[j] == 0.0) continue;
      const int field = c.constants[j];
      std::vector<cb::steady::SteadyState> around;
      for (double k : {-2.0, -1.0, 1.0, 2.0}) {
        around.push_back(cb::steady::find_steady_state(scaled(p, field, std::exp(k * kStep))));
        ASSERT_EQ(around.back().outcome, cb::steady::Outcome::kConverged);
      }
      for (std::size_t o = 0; o < c.outputs.size(); ++o) {
        const Output& out = c.outputs[o];
        const auto g = [&](double h) {
          const int at = h < -1.5 * kStep ? 0 : h < 0 ? 1 : h < 1.5 * kStep ? 2 : 3;
          const cb::ModelParams q = scaled(p, field, std::exp(h));
          return scaled_value(
              out, cb::sensitivity::steady_output(out, cb::params_as<double>(q), around[at]));
        };
        double conditioning = 1.0;
        if (out.kind == OutputKind::kPathway && out.direction == cb::FluxDirection::kNet) {
          Output in = out, efflux = out;
          in.direction = cb::FluxDirection::kIn;
          efflux.direction = cb::FluxDirection::kOut;
          const cb::BasicModelParams<double> q = cb::params_as<double>(p);
          conditioning = (std::fabs(cb::sensitivity::steady_output(in, q, r.state)) +
                          std::fabs(cb::sensitivity::steady_output(efflux, q, r.state))) /
                         std::fabs(c.values[o]);
        }
        expect_close(c.c(o, j), central(g), c.c.row(o).cwiseAbs().maxCoeff(), conditioning,
                     out.name + " in " + cb::kParamFields<double>[field].name);
      }
    }
  }
  EXPECT_GE(checked, 10);
}
}  // namespace
