// Local coefficients against central differences of the programs' own
// answers (the steady state as cellbalance-steady finds it, the course as
// cellbalance-experiment runs it), and the identities the model implies.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "experiment/course.hpp"
#include "fit/description.hpp"
#include "model/names.hpp"
#include "model/observe.hpp"
#include "run/tool_data.hpp"
#include "sensitivity/local.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cb::Quantity;
using cb::sensitivity::Coefficients;
using cb::sensitivity::Output;

// A pathway's net flux: the difference of its one-way fluxes.
bool net_pathway_flux(const Output& o) {
  return !o.slowest_time && o.observable().quantity == Quantity::kPathway &&
         o.observable().direction == cb::FluxDirection::kNet;
}
bool flux(const Output& o) {
  return !o.slowest_time && (o.observable().quantity == Quantity::kPathway ||
                             o.observable().quantity == Quantity::kTotal);
}

// The saved cases that read, by name.
std::vector<std::pair<std::string, cb::ModelParams>> saved_cases() {
  std::vector<std::pair<std::string, cb::ModelParams>> out;
  for (const auto& entry : fs::directory_iterator(cbtest::test_data_path() / "e2e")) {
    cb::BaseData data;
    if (cb::read_tool_data_file((entry.path() / "datap1.txt").string(), data).ok)
      out.emplace_back(entry.path().filename().string(), data.params);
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
// `noise`: the difference's own error where the coefficient is 0 (such as
// V_rel's before anything changes), the values' rounding over the step.
void expect_close(double exact, double difference, double row_scale, double conditioning,
                  const std::string& what, double noise = 1e-13) {
  const double tolerance =
      1e-6 * conditioning * std::max(std::fabs(exact), 1e-3 * row_scale) + noise;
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
        if (net_pathway_flux(out)) {
          // ION.PATHWAY.net's one-way fluxes, .in and .out.
          const std::string stem = out.name.substr(0, out.name.size() - 3);
          const Output in = *cb::sensitivity::output_named(stem + "in");
          const Output efflux = *cb::sensitivity::output_named(stem + "out");
          const cb::BasicModelParams<double> q = cb::params_as<double>(p);
          conditioning = (std::fabs(cb::sensitivity::steady_output(in, q, r.state)) +
                          std::fabs(cb::sensitivity::steady_output(efflux, q, r.state))) /
                         std::fabs(c.values[o]);
        }
        expect_close(c.c(o, j), central(g), c.c.row(o).cwiseAbs().maxCoeff(), conditioning,
                     out.name + " in " + std::string(cb::kFieldNames[field].name));
      }
    }
  }
  EXPECT_GE(checked, 10);
}

// The sums the model implies, on every saved case with coefficients. With
// c the coefficients of one output:
// - time scale: every rate constant but gamma (a ratio) times lambda
//   scales every flux by lambda and leaves the state: the sum over them is
//   1 for a flux, -1 for the slowest time, 0 for the rest;
// - concentration scale: the medium and kv (the initial cell) times lambda,
//   the two-ion carriers' and exchanges' constants over lambda and the
//   four-ion carriers' over lambda^3 leave U, z and the amounts and scale
//   every concentration and flux by lambda and the volume VA by 1/lambda;
// - kv scales the four initial concentrations together.
TEST(SteadyCoefficients, ObeyTheModelsIdentities) {
  const auto at = [](const Coefficients& c, std::size_t o, const char* name) {
    for (std::size_t j = 0; j < c.constants.size(); ++j)
      if (cb::kFieldNames[c.constants[j]].name == name) return c.c(o, j);
    ADD_FAILURE() << name;
    return 0.0;
  };
  int checked = 0;
  for (const auto& [name, p] : saved_cases()) {
    SCOPED_TRACE(name);
    const cb::sensitivity::SteadyCoefficients r = cb::sensitivity::steady_coefficients(p);
    if (!r.ok) continue;
    ++checked;
    const Coefficients& c = r.coefficients;
    for (std::size_t o = 0; o < c.outputs.size(); ++o) {
      const Output& out = c.outputs[o];
      SCOPED_TRACE(out.name);
      double time_sum = 0.0;
      for (const char* k : {"alpha", "beta", "pna", "pk", "pl", "pcl", "inc", "ikc", "ilc", "inkcc",
                            "ilkcc", "kln", "knn"})
        time_sum += at(c, o, k);
      const double time_expected = flux(out) ? 1.0 : out.slowest_time ? -1.0 : 0.0;
      const double scale = c.c.row(static_cast<Eigen::Index>(o)).cwiseAbs().sum();
      EXPECT_NEAR(time_sum, time_expected, 1e-9 * scale + 1e-12);

      double concentration_sum = 0.0;
      for (const char* k : {"na0", "k0", "cl0", "l0", "B0", "kv"})
        concentration_sum += at(c, o, k);
      for (const char* k : {"inc", "ikc", "ilc", "kln", "knn"})
        concentration_sum -= at(c, o, k);
      for (const char* k : {"inkcc", "ilkcc"})
        concentration_sum -= 3.0 * at(c, o, k);
      const Quantity q = out.observable().quantity;
      const double concentration_expected =
          !out.slowest_time && (flux(out) || q == Quantity::kConcentration) ? 1.0
          : !out.slowest_time && q == Quantity::kVolume                     ? -1.0
                                                                            : 0.0;
      EXPECT_NEAR(concentration_sum, concentration_expected, 1e-9 * scale + 1e-12);

      EXPECT_NEAR(
          at(c, o, "kv"),
          at(c, o, "na_init") + at(c, o, "k_init") + at(c, o, "l_init") + at(c, o, "cl_init"),
          1e-9 * scale + 1e-12);
    }
  }
  EXPECT_GE(checked, 10);
}

// Along a course: the coefficients against central differences of the
// courses of the base file's constants scaled, with the batch program's
// Euler step (whose own derivatives they then are) and with the adaptive
// integrator at tight tolerances.
TEST(CourseCoefficients, AgreeWithCentralDifferencesOfTheCourse) {
  // The adaptive course's values carry about its rtol, 1e-12, of error.
  constexpr double kCourseNoise = 1e-12 / kStep;
  cbtest::TempFolder folder;
  cbtest::write_file(folder.path() / "datap1.txt", cbtest::read_file(cbtest::example_data()));
  const std::string stages =
      "sample = 1.0\n"
      "[[stage]]\nname = \"control\"\nduration = 5\n"
      "[[stage]]\nname = \"ouabain\"\nduration = 20\nset = { beta = 0, alpha = 0 }\n"
      "[[stage]]\nname = \"half NKCC\"\nduration = 10\nscale = { inkcc = 0.5 }\n";
  const std::vector<double> times = {5.0, 15.0, 35.0};
  for (const std::string integrator : {"euler", "adaptive"}) {
    SCOPED_TRACE(integrator);
    const std::string text = "base = \"datap1.txt\"\nintegrator = \"" + integrator +
                             "\"\nrtol = 1e-12\natol = 1e-16\n" + stages;
    cb::experiment::Protocol protocol;
    ASSERT_FALSE(cb::experiment::parse_protocol(text, "course.toml", folder.path(), protocol));
    const cb::sensitivity::CourseCoefficients r =
        cb::sensitivity::course_coefficients(protocol, times);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(r.at.size(), times.size());
    const Coefficients& first = r.at.front();
    for (std::size_t j = 0; j < first.constants.size(); ++j) {
      if (first.constant_values[j] == 0.0) continue;
      const int field = first.constants[j];
      // The outputs at every time for the constant scaled by exp(h).
      std::map<double, std::vector<std::vector<double>>> runs;
      for (double k : {-2.0, -1.0, 1.0, 2.0}) {
        cb::experiment::Protocol q = protocol;
        q.base = scaled(q.base, field, std::exp(k * kStep));
        std::vector<std::vector<double>>& values = runs[k * kStep];
        values.assign(times.size(), {});
        // V_rel's reference: the first row's volume, as the first stage
        // changes nothing.
        std::optional<double> start;
        cb::experiment::run_course(q, [&](const cb::experiment::CourseRow& row) {
          if (!start) start = row.state.VA;
          for (std::size_t i = 0; i < times.size(); ++i) {
            if (!cb::fit::same_time(times[i], row.t)) continue;
            const cb::TableTerms<double> f = cb::table_terms(*row.params, row.state, row.state.U);
            values[i].clear();
            for (const Output& o : first.outputs)
              values[i].push_back(cb::observe(o.observable(), *row.params, row.state, *start, f));
          }
          return true;
        });
      }
      for (std::size_t i = 0; i < times.size(); ++i) {
        const Coefficients& c = r.at[i];
        for (std::size_t o = 0; o < c.outputs.size(); ++o) {
          const auto g = [&](double h) { return scaled_value(c.outputs[o], runs[h][i][o]); };
          double conditioning = 1.0;
          if (net_pathway_flux(c.outputs[o])) {
            const cb::Observable& net = c.outputs[o].observable();
            double one_way = 0.0;
            for (std::size_t m = 0; m < c.outputs.size(); ++m)
              if (c.outputs[m].observable().quantity == Quantity::kPathway &&
                  c.outputs[m].observable().ion == net.ion &&
                  c.outputs[m].observable().pathway == net.pathway && m != o)
                one_way += std::fabs(c.values[m]);
            conditioning = std::max(1.0, one_way / std::fabs(c.values[o]));
          }
          expect_close(c.c(o, j), central(g), c.c.row(o).cwiseAbs().maxCoeff(), conditioning,
                       c.outputs[o].name + " in " + std::string(cb::kFieldNames[field].name) +
                           " at t = " + std::to_string(times[i]),
                       kCourseNoise);
        }
      }
    }
  }
}

}  // namespace
