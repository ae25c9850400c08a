// The steady state found directly, against what the model's own stepper
// settles on, against the decay of a perturbation, and as a program.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "model/stepper.hpp"
#include "run/data_file.hpp"
#include "steady/steady_state.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using cb::steady::DropReason;
using cb::steady::Outcome;

fs::path case_file(const std::string& where) {
  return cbtest::source_path() / where / "datap1.txt";
}

cb::ModelParams read_params(const fs::path& path) {
  cb::DataFile file;
  file.open(path.c_str());
  file.check();
  cb::ModelParams p{};
  cb::read_data_file(file, p);
  return p;
}

double relative(double got, double want) {
  if (want == 0.0) return std::fabs(got);
  return std::fabs(got - want) / std::fabs(want);
}

// The model's stepper from the data file's state until its rates stop
// falling: near 1e-13 a step no longer changes the concentrations.
cb::CellState long_run(const cb::ModelParams& p) {
  cb::CellState s{};
  cb::init_cell_state(p, s);
  cb::LowSodiumRecord low;
  cb::EulerStepper stepper(p, s, low, cb::PotentialSearch::kFast);
  double previous = INFINITY;
  const long block = 2000;
  cb::step_until(stepper, cb::StopToken{}, [&](const cb::EulerStepper& stepped) {
    if (stepped.steps() % block != 0) return true;
    const cb::CellState& now = stepped.state();
    const double motion = std::fabs(now.prna.value()) + std::fabs(now.prk.value()) +
                          std::fabs(now.prl.value()) + std::fabs(now.prcl.value());
    const bool falling = motion < 0.999 * previous && motion > 0.0;
    previous = motion;
    return falling && stepped.steps() < 4'000'000;
  });
  return s;
}

struct Case {
  const char* name;
  const char* folder;
  Outcome outcome;
  std::vector<std::pair<cb::Ion, DropReason>> dropped;
  bool compare_with_long_run;
};

class SteadyCases : public testing::TestWithParam<Case> {};

TEST_P(SteadyCases, AgreeWithTheStepper) {
  const Case& c = GetParam();
  const cb::ModelParams p = read_params(case_file(c.folder));
  const cb::steady::SteadyState r = cb::steady::find_steady_state(p);
  ASSERT_EQ(r.outcome, c.outcome) << r.error;
  ASSERT_EQ(r.dropped.size(), c.dropped.size());
  for (std::size_t i = 0; i < c.dropped.size(); ++i) {
    EXPECT_EQ(r.dropped[i].ion, c.dropped[i].first);
    EXPECT_EQ(r.dropped[i].reason, c.dropped[i].second);
  }
  if (c.outcome != Outcome::kConverged) {
    EXPECT_FALSE(r.error.empty());
    return;
  }
  EXPECT_LE(r.max_scaled_residual, 1e-12);
  EXPECT_LE(r.balance_residual, 1e-12);

  // The impermeant charge is the data file's.
  cb::CellState initial{};
  cb::init_cell_state(p, initial);
  const double z0 = ((initial.cl - initial.na - initial.k - initial.l) * initial.VA).value();
  EXPECT_NEAR(r.state.z, z0, 1e-13 * (1.0 + std::fabs(z0)));
  for (const double x : {r.state.na, r.state.k, r.state.l, r.state.cl})
    EXPECT_GE(x, 0.0);

  if (!c.compare_with_long_run) return;
  ASSERT_TRUE(r.slowest_time && *r.slowest_time < 1e4);
  const cb::CellState settled = long_run(p);
  const double got[] = {r.state.na, r.state.k, r.state.l, r.state.cl, r.state.U};
  const double want[] = {settled.na.value(), settled.k.value(), settled.l.value(),
                         settled.cl.value(), settled.U.value()};
  for (int i = 0; i < 5; ++i) {
    // An ion washing out is 0 here and a trace there.
    const double difference =
        std::fabs(want[i]) < 1e-6 ? std::fabs(got[i] - want[i]) : relative(got[i], want[i]);
    EXPECT_LE(difference, 1e-8) << "variable " << i << ": " << got[i] << " against " << want[i];
  }
}

using cb::Ion;
const Case kCases[] = {
    {"example", "tests/data/e2e/example", Outcome::kConverged, {}, true},
    {"k_dominated", "tests/reference/steady/cases/k_dominated", Outcome::kConverged, {}, true},
    {"na_loaded", "tests/reference/steady/cases/na_loaded", Outcome::kConverged, {}, true},
    {"li_medium", "tests/reference/steady/cases/li_medium", Outcome::kConverged, {}, true},
    {"no_li_anywhere",
     "tests/data/e2e/no_li_anywhere",
     Outcome::kConverged,
     {{Ion::kLi, DropReason::kAbsent}},
     true},
    {"li_washes_out",
     "tests/data/e2e/no_li_medium",
     Outcome::kConverged,
     {{Ion::kLi, DropReason::kWashout}},
     true},
    {"li_no_pathway",
     "tests/reference/steady/cases/li_no_pathway",
     Outcome::kConverged,
     {{Ion::kLi, DropReason::kNoPathway}},
     true},
    {"cl_no_pathway",
     "tests/reference/steady/cases/cl_no_pathway",
     Outcome::kConverged,
     {{Ion::kCl, DropReason::kNoPathway}},
     true},
    {"no_k_outside",
     "tests/data/e2e/no_k_medium",
     Outcome::kConverged,
     {{Ion::kLi, DropReason::kWashout}},
     true},
    {"na_li_exchange_only",
     "tests/reference/steady/cases/na_li_exchange",
     Outcome::kConverged,
     {},
     true},
    {"gamma_one", "tests/reference/steady/cases/gamma_one", Outcome::kConverged, {}, true},
    {"at_rest_from_the_start", "tests/data/e2e/symmetric_rest", Outcome::kConverged, {}, false},
    {"no_sign_change_on_the_way",
     "tests/data/e2e/search_fails_midrun",
     Outcome::kNoSteadyState,
     {{Ion::kLi, DropReason::kWashout}},
     false},
    {"swells_without_bound",
     "tests/reference/steady/cases/swells_without_bound",
     Outcome::kNoSteadyState,
     {},
     false},
    {"gamma_zero", "tests/data/e2e/gamma_zero", Outcome::kUnusableData, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SteadyCases, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A cell at rest is its own answer: no iteration, the very state.
TEST(SteadyState, CellAtRestIsItsOwnAnswer) {
  const cb::ModelParams p = read_params(case_file("tests/data/e2e/symmetric_rest"));
  const cb::steady::SteadyState r = cb::steady::find_steady_state(p);
  ASSERT_EQ(r.outcome, Outcome::kConverged);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.state.na, p.na_init.value() * p.kv.value());
  EXPECT_EQ(r.state.cl, p.cl_init.value() * p.kv.value());
  EXPECT_LT(std::fabs(r.state.U), 1e-10);
}

// The slowest relaxation time against the decay of a small perturbation of
// the steady state (one that keeps z) under the model's own stepper.
TEST(SteadyState, SlowestTimeIsTheDecayOfAPerturbation) {
  for (const char* folder : {"tests/data/e2e/example", "tests/reference/steady/cases/na_loaded"}) {
    SCOPED_TRACE(folder);
    const cb::ModelParams p = read_params(case_file(folder));
    const cb::steady::SteadyState r = cb::steady::find_steady_state(p);
    ASSERT_EQ(r.outcome, Outcome::kConverged);
    ASSERT_TRUE(r.slowest_time.has_value());
    ASSERT_TRUE(r.stable && r.euler_stable);

    // Some K exchanged for Na: the volume and the mobile charge stay, and so
    // does z.
    cb::CellState s{};
    s.na = r.state.na * 1.002;
    s.k = r.state.k - (s.na.value() - r.state.na);
    s.cl = r.state.cl;
    s.l = r.state.l;
    s.AV = cb::external_osmolarity(p) - s.k - s.na - s.l - s.cl;
    s.VA = cb::A / s.AV;
    auto distance = [&](const cb::CellState& now) {
      return std::hypot(now.na.value() - r.state.na, now.k.value() - r.state.k,
                        now.cl.value() - r.state.cl);
    };
    cb::LowSodiumRecord low;
    cb::EulerStepper stepper(p, s, low, cb::PotentialSearch::kFast);
    // The slowest mode alone remains after a few of the faster ones' times.
    const double tau = *r.slowest_time;
    const long first = std::lround(6 * tau / 0.1), last = std::lround(9 * tau / 0.1);
    double d_first = 0.0, d_last = 0.0;
    cb::step_until(stepper, cb::StopToken{}, [&](const cb::EulerStepper& stepped) {
      if (stepped.steps() == first) d_first = distance(stepped.state());
      if (stepped.steps() == last) d_last = distance(stepped.state());
      return stepped.steps() < last;
    });
    const double measured = (last - first) * 0.1 / std::log(d_first / d_last);
    EXPECT_NEAR(measured, tau, 0.01 * tau);
  }
}

// All limits are counts: the same input gives the same answer to the bit.
TEST(SteadyState, SameInputSameBits) {
  const cb::ModelParams p = read_params(case_file("tests/data/e2e/bad_initial_kv_zero"));
  const auto a = cb::steady::find_steady_state(p);
  const auto b = cb::steady::find_steady_state(p);
  ASSERT_EQ(a.outcome, Outcome::kConverged);
  EXPECT_GT(a.steps, 0);  // found after time steps
  EXPECT_EQ(a.state.na, b.state.na);
  EXPECT_EQ(a.state.U, b.state.U);
  EXPECT_EQ(a.iterations, b.iterations);
}

// ------------------------------------------------------------ the program

cbtest::Ended steady(const std::vector<std::string>& args) {
  std::vector<std::string> all = {CELLBALANCE_STEADY_BIN};
  all.insert(all.end(), args.begin(), args.end());
  cbtest::TempFolder folder;
  return cbtest::run(all, folder.path());
}

TEST(SteadyProgram, JsonHasItsKeys) {
  const auto run = steady({"--json", case_file("tests/data/e2e/example").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto j = nlohmann::json::parse(run.out);
  for (const char* key :
       {"converged", "stable", "euler_stable", "state", "net", "influx", "efflux", "osor",
        "eigenvalues", "slowest_time", "dropped", "iterations", "method", "max_scaled_residual"})
    EXPECT_TRUE(j.contains(key)) << key;
  for (const char* key : {"na", "k", "l", "cl", "U", "U_mV", "VA", "AV", "z"})
    EXPECT_TRUE(j["state"].contains(key)) << key;
  EXPECT_TRUE(j["converged"].get<bool>());
  EXPECT_EQ(j["efflux"]["K"]["PUMPL"].get<double>(), 0.0);
  // The net flux of every ion is the sum of its row.
  double row = 0.0;
  for (const auto& [pathway, value] : j["net"]["Na"].items())
    row += value.get<double>();
  EXPECT_NEAR(row, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(j["state"]["U_mV"].get<double>(), j["state"]["U"].get<double>() * 26.7);
}

TEST(SteadyProgram, EndingsAndTheirStatuses) {
  struct Ending {
    std::vector<std::string> args;
    int status;
    const char* says;
  } endings[] = {
      {{case_file("tests/data/e2e/example").string()}, 0, "Stability: stable"},
      {{case_file("tests/data/e2e/initial_search_fails").string()}, 3, "no sign change"},
      {{case_file("tests/data/e2e/gamma_zero").string()}, 2, "fault 200"},
      {{case_file("tests/data/e2e/bad_number").string()}, 2, "fault 106"},
      {{"no-such-file.txt"}, 2, "fault 002"},
      {{"--bogus"}, 2, "--bogus"},
      {{"--help"}, 0, "Usage"},
      {{"--version"}, 0, "cellbalance-steady"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.args[0]);
    const auto run = steady(e.args);
    EXPECT_EQ(run.status, e.status);
    EXPECT_NE((run.out + run.err).find(e.says), std::string::npos) << run.out << run.err;
  }
  // No steady state in JSON form: the reason, and no made-up state.
  const auto run = steady({"--json", case_file("tests/data/e2e/initial_search_fails").string()});
  EXPECT_EQ(run.status, 3);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_FALSE(j["converged"].get<bool>());
  EXPECT_TRUE(j["state"].is_null());
  EXPECT_NE(j["error"].get<std::string>().find("no sign change"), std::string::npos);
}

}  // namespace
