// The steady state found directly, against what the model's own stepper
// settles on, against the decay of a perturbation, and as a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// The model's stepper from `s` until its rates stop falling: near 1e-13 a
// step no longer changes the concentrations.
cb::CellState long_run(const cb::ModelParams& p, cb::CellState s) {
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

// From the data file's state.
cb::CellState long_run(const cb::ModelParams& p) {
  cb::CellState s{};
  cb::init_cell_state(p, s);
  return long_run(p, s);
}

// The steady state with some K exchanged for Na: the volume and the mobile
// charge stay, and so does z.
cb::CellState perturbed(const cb::ModelParams& p, const cb::BasicCellState<double>& steady) {
  cb::CellState s{};
  s.na = steady.na * 1.002;
  s.k = steady.k - (s.na.value() - steady.na);
  s.cl = steady.cl;
  s.l = steady.l;
  s.AV = cb::external_osmolarity(p) - s.k - s.na - s.l - s.cl;
  s.VA = cb::A / s.AV;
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
  ASSERT_EQ(r.problem.dropped.size(), c.dropped.size());
  for (std::size_t i = 0; i < c.dropped.size(); ++i) {
    EXPECT_EQ(r.problem.dropped[i].ion, c.dropped[i].first);
    EXPECT_EQ(r.problem.dropped[i].reason, c.dropped[i].second);
  }
  if (c.outcome != Outcome::kConverged) {
    EXPECT_FALSE(r.error.empty());
    return;
  }
  EXPECT_LE(r.summary.max_scaled_residual, 1e-12);
  EXPECT_LE(r.summary.balance_residual, 1e-12);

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
    {"balance_cancels",
     "tests/reference/steady/cases/balance_cancels",
     Outcome::kConverged,
     {},
     true},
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
  EXPECT_EQ(r.summary.iterations, 0);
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

    cb::CellState s = perturbed(p, r.state);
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

// The fixture cancels as designed: at its steady state the balance's sum
// S_in (and with it S_out = S_in * exp(U)) is far smaller than the terms it
// is formed from, and the state is still found balanced.
TEST(SteadyState, BalanceWhoseSumsCancel) {
  const cb::ModelParams p = read_params(case_file("tests/reference/steady/cases/balance_cancels"));
  const cb::steady::SteadyState r = cb::steady::find_steady_state(p);
  ASSERT_EQ(r.outcome, Outcome::kConverged) << r.error;
  const auto& s = r.state;
  const double pump =
      (p.beta.value() * s.na + p.alpha.value() * s.l) * (1.0 - 1.0 / p.gamma.value()) / s.U;
  const double in_terms = p.pcl.value() * p.cl0.value() + p.pk.value() * s.k +
                          p.pna.value() * s.na + p.pl.value() * s.l;
  const double s_in = in_terms + pump;
  EXPECT_LT(std::fabs(s_in), 1e-4 * (in_terms + std::fabs(pump)));
  EXPECT_LE(r.summary.balance_residual, 1e-15);
}

// Cells whose data file's state has no potential in the scan range, so that
// the batch program cannot take a step from it, with a steady state at the
// file's z all the same: above the range (Na's pull) or below it (K's). Each
// answer is checked as a steady state by itself: the net fluxes at it, the
// potential the batch program's search finds there, and a long run of the
// batch program's stepper from a nearby state with the same z, which must
// come back to it. The first way in (the solve from the file's state)
// finds each; `way` is the further way that finds it when that solve is
// cut short, with the same answer.
struct NoPotentialAtStart {
  const char* name;
  const char* folder;
  const char* way;
};

class StartsWithoutPotential : public testing::TestWithParam<NoPotentialAtStart> {};

TEST_P(StartsWithoutPotential, StillFindTheSteadyState) {
  const NoPotentialAtStart& c = GetParam();
  const cb::ModelParams p = read_params(case_file(c.folder));
  cb::CellState initial{};
  cb::init_cell_state(p, initial);
  ASSERT_THROW(cb::membrane_potential(p, initial), cb::PotentialRangeNotFound);

  const cb::steady::SteadyState r = cb::steady::find_steady_state(p);
  ASSERT_EQ(r.outcome, Outcome::kConverged) << r.error;
  cb::steady::SteadyOptions cut_short;
  cut_short.max_iterations = 2;
  const cb::steady::SteadyState further = cb::steady::find_steady_state(p, cut_short);
  ASSERT_EQ(further.outcome, Outcome::kConverged) << further.error;
  EXPECT_NE(further.summary.method.find(c.way), std::string::npos) << further.summary.method;
  EXPECT_LE(relative(further.state.na, r.state.na), 1e-12);
  EXPECT_NEAR(further.state.U, r.state.U, 1e-12);
  const double z0 = ((initial.cl - initial.na - initial.k - initial.l) * initial.VA).value();
  EXPECT_NEAR(r.state.z, z0, 1e-13 * (1.0 + std::fabs(z0)));

  const cb::BasicModelParams<double> pd = cb::params_as<double>(p);
  const cb::NetFluxes<double> j = cb::net_fluxes(pd, r.state, r.state.U);
  const cb::FluxTables<double> t = cb::flux_tables(pd, r.state, r.state.U);
  const double net[] = {j.jna, j.jk, j.jl, j.jcl};
  for (int ion = 0; ion < cb::kIons; ++ion) {
    double one_way = 0.0;
    for (int w = 0; w < cb::kPathways; ++w)
      for (auto d : {cb::FluxDirection::kIn, cb::FluxDirection::kOut})
        one_way = std::max(one_way,
                           std::fabs(t(d, static_cast<cb::Ion>(ion), static_cast<cb::Pathway>(w))));
    EXPECT_LE(std::fabs(net[ion]), 1e-12 * one_way) << "ion " << ion;
  }
  const cb::CellState checked = cb::state_as<cb::Real>(r.state);
  EXPECT_NEAR(cb::membrane_potential(p, checked).value(), r.state.U, 1e-9);

  ASSERT_TRUE(r.stable && r.euler_stable);
  const cb::CellState settled = long_run(p, perturbed(p, r.state));
  const double got[] = {r.state.na, r.state.k, r.state.l, r.state.cl, r.state.U};
  const double want[] = {settled.na.value(), settled.k.value(), settled.l.value(),
                         settled.cl.value(), settled.U.value()};
  for (int i = 0; i < 5; ++i)
    EXPECT_LE(relative(got[i], want[i]), 1e-8) << "variable " << i;
}

const NoPotentialAtStart kNoPotentialAtStart[] = {
    {"na_leaky_above", "tests/reference/steady/cases/na_leaky_start_above_range",
     "from the data file's state with up to 1000 iterations"},
    {"k_loaded_below", "tests/reference/steady/cases/k_loaded_start_below_range",
     "from the data file's state with up to 1000 iterations"},
    {"cl_leaky_above", "tests/reference/steady/cases/cl_leaky_start_above_range",
     "from the data file's state with up to 1000 iterations"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartsWithoutPotential, testing::ValuesIn(kNoPotentialAtStart),
                         [](const auto& info) { return std::string(info.param.name); });

// All limits are counts: the same input gives the same answer to the bit.
TEST(SteadyState, SameInputSameBits) {
  const cb::ModelParams p = read_params(case_file("tests/reference/steady/cases/na_stranded"));
  const auto a = cb::steady::find_steady_state(p);
  const auto b = cb::steady::find_steady_state(p);
  ASSERT_EQ(a.outcome, Outcome::kConverged);
  EXPECT_GT(a.summary.steps, 0);  // found after time steps
  EXPECT_EQ(a.state.na, b.state.na);
  EXPECT_EQ(a.state.U, b.state.U);
  EXPECT_EQ(a.summary.iterations, b.summary.iterations);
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
      {{case_file("tests/data/e2e/initial_search_fails").string()},
       3,
       "no open channel or pump carries a current, so no state has a potential"},
      // Every way in tried, each with why it found none.
      {{case_file("tests/data/e2e/search_fails_midrun").string()},
       3,
       "from the data file's state, the steady state with this z balances at U = 9.54094 mV, "
       "where the batch program's search finds no sign change (it covers -146.85 to 5.18 mV); "
       "at t = 16.4 the zero-current balance has no sign change"},
      {{case_file("tests/data/e2e/search_fails_midrun").string()},
       3,
       "; from the data file's state with up to 1000 iterations, the steady state with this z "
       "balances at U = 9.54094 mV"},
      {{case_file("tests/data/e2e/search_fails_midrun").string()},
       3,
       "; from a cell of the medium's concentrations with the file's z, the steady state"},
      {{case_file("tests/data/e2e/gamma_zero").string()}, 2, "fault 200"},
      {{case_file("tests/data/e2e/bad_number").string()}, 2, "fault 106"},
      {{"no-such-file.txt"}, 2, "fault 002"},
      {{"--bogus"}, 2, "--bogus"},
      {{"a.txt", "b.txt"}, 2, "b.txt"},
      {{"--help"}, 0, "Usage"},
      {{"--version"}, 0, "cellbalance-steady"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.args[0]);
    const auto run = steady(e.args);
    EXPECT_EQ(run.status, e.status);
    EXPECT_NE((run.out + run.err).find(e.says), std::string::npos) << run.out << run.err;
    if (e.status == 0) continue;
    // Under --json every failure has its object with the reason, no made-up
    // state, and the same status.
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const auto in_json = steady(args);
    EXPECT_EQ(in_json.status, e.status);
    const auto j = nlohmann::json::parse(in_json.out);
    EXPECT_FALSE(j["converged"].get<bool>());
    EXPECT_TRUE(j["state"].is_null());
    const std::string error = j["error"].get<std::string>();
    EXPECT_NE(error.find(e.says), std::string::npos) << error;
    EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
  }
}

// The report names the data file as the other programs do, with its
// control bytes escaped.
TEST(SteadyProgram, ControlBytesOfTheFileNameAreEscaped) {
  cbtest::TempFolder folder;
  fs::copy_file(case_file("tests/data/e2e/example"), folder.path() / "a\x1b[31m.txt");
  const auto run = cbtest::run({CELLBALANCE_STEADY_BIN, "a\x1b[31m.txt"}, folder.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Steady state of a\\x1B[31m.txt");
}

// Past a file-size limit, with SIGXFSZ as the system leaves it, the report
// that does not fit is a write error: status 1 and its cause, no signal.
TEST(SteadyProgram, AWriteOverAFileSizeLimitIsReported) {
  cbtest::TempFolder folder;
  const fs::path report = folder.path() / "report.txt";
  cbtest::Launch launch;
  launch.args = {CELLBALANCE_STEADY_BIN, case_file("tests/data/e2e/example").string()};
  launch.dir = folder.path();
  launch.before_exec = [&] {
    const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const rlimit bound{512, 512};
    return fd >= 0 && dup2(fd, 1) == 1 && signal(SIGXFSZ, SIG_DFL) != SIG_ERR &&
           setrlimit(RLIMIT_FSIZE, &bound) == 0;
  };
  const auto ended = cbtest::run(launch);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "cellbalance-steady: standard output: File too large\n");
  EXPECT_EQ(fs::file_size(report), 512u);
}

}  // namespace
