#include "steady/steady_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "model/balance.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"
#include "steady/search.hpp"
#include "text/numbers.hpp"

namespace cb::steady {

namespace {

using namespace detail;

// ------------------------------------------------------------ pre-runs

enum class Advanced { kYes, kNoPotential, kLeftDomain };

// Advances the batch program's own stepper; on the way the state must stay
// physical. Says why it stopped where it does not get there.
Advanced advance(const ModelParams& p, CellState& s, LowSodiumRecord& low, long steps,
                 const Classification& c, StopToken stop, std::string& why) {
  EulerStepper stepper(p, s, low, PotentialSearch::kFast);
  try {
    bool left_domain = false;
    step_until(stepper, stop, [&](const EulerStepper& stepped) {
      const CellState& now = stepped.state();
      for (Ion ion : kAllIons) {
        if (c.zero[index_of(ion)]) continue;
        if (!(cell_concentration(ion, now) > 0.0)) {
          why = std::string(names_of(ion).symbol) +
                " was driven to 0 at t = " + significant_text(now.t.value());
          left_domain = true;
        }
      }
      if (!left_domain && !(now.AV > 0.0)) {
        why = "AV was driven to 0 at t = " + significant_text(now.t.value());
        left_domain = true;
      }
      return !left_domain && stepped.steps() < steps;
    });
    return left_domain ? Advanced::kLeftDomain : Advanced::kYes;
  } catch (const PotentialRangeNotFound&) {
    why = "at t = " + significant_text(s.t.value()) + " " + no_sign_change_text();
    return Advanced::kNoPotential;
  } catch (const RunFault& fault) {
    why = "the time stepping faults at t = " + significant_text(s.t.value()) + " (fault " +
          std::to_string(fault.code) + ")";
  }
  return Advanced::kLeftDomain;
}

// ------------------------------------------------------------ ways in

// Where one way to the steady state ended.
struct WayEnded {
  bool found = false;
  Advanced stepper = Advanced::kYes;  // why the time stepping stopped, where it did
  std::string why;                    // why it found none
  int attempts = 0;
  long steps = 0;
};

// What a way needs besides its start: the equations, the cell's
// constants and classification, and the answer it fills in.
struct Search {
  Problem& problem;
  const ModelParams& params;
  const Classification& c;
  const BasicCellState<double>& initial_amounts;
  SteadyState& out;
};

// A start that needs no potential at the data file's state: a cell holding
// the medium's concentrations (an ion the medium lacks at the file's
// concentration), at the file's volume, with its cations or its Cl scaled so that the impermeant
// charge is the file's. Its steady state is the file's wherever z is all
// that the file's state decides. Ions held at 0 or at their amount stay so.
// None where the file's z cannot be met with every amount positive.
std::optional<BasicCellState<double>> medium_start(const Problem& problem,
                                                   const BasicCellState<double>& file) {
  constexpr int cl = static_cast<int>(Ion::kCl);
  double n[kIons];
  double free_cations = 0.0, fixed_cations = 0.0;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    if (problem.fixed[i]) {
      n[i] = problem.fixed_amount[i];
    } else {
      const double outside = medium_concentration(ion, problem.p);
      n[i] = (outside > 0.0 ? outside : cell_concentration(ion, file)) * file.VA;
    }
    if (i != cl) (problem.fixed[i] ? fixed_cations : free_cations) += n[i];
  }
  const double z = (cell_concentration(Ion::kCl, file) - cell_concentration(Ion::kNa, file) -
                    cell_concentration(Ion::kK, file) - cell_concentration(Ion::kLi, file)) *
                   file.VA;
  // More cations where the medium's z is above the file's, else more Cl;
  // with that ion held, less of the other.
  const bool more_cations = n[cl] - free_cations - fixed_cations > z;
  const bool scale_cations = more_cations ? free_cations > 0.0 : problem.fixed[cl];
  if (scale_cations) {
    const double factor = (n[cl] - fixed_cations - z) / free_cations;
    if (!(factor > 0.0 && std::isfinite(factor))) return std::nullopt;
    for (int i = 0; i < kIons; ++i)
      if (i != cl && !problem.fixed[i]) n[i] *= factor;
  } else {
    if (problem.fixed[cl]) return std::nullopt;
    n[cl] = z + free_cations + fixed_cations;
    if (!(n[cl] > 0.0)) return std::nullopt;
  }
  BasicCellState<double> s{};
  double total = 1.0;
  for (int i = 0; i < kIons; ++i)
    total += n[i];
  s.VA = total / problem.S0;
  s.AV = 1.0 / s.VA;
  for (int i = 0; i < kIons; ++i)
    s.*kCellConcentration<double>[i] = n[i] / s.VA;
  s.z = z;
  if (!std::isfinite(s.VA)) return std::nullopt;
  return s;
}

// One way in: an attempt from `start`, then, as long as none converges, an
// attempt after each round of the batch program's time steps from
// `running`, the same state in its checked form (without it, the one
// attempt). The equations' scales are those of `start` when called. `from`
// names the start in the method, where it is not the data file's state.
WayEnded approach(Search& search, const SteadyOptions& options, BasicCellState<double> start,
                  std::optional<CellState> running, const char* from = nullptr) {
  Problem& problem = search.problem;
  const ModelParams& params = search.params;
  const Classification& c = search.c;
  SteadyState& out = search.out;
  const bool any_stranded =
      std::find(c.stranded.begin(), c.stranded.end(), true) != c.stranded.end();
  WayEnded ended;
  std::string why;
  LowSodiumRecord low;
  long steps_done = 0;
  long next_steps = options.first_round_steps;
  std::string last_reason;
  std::string outside;  // a steady state found where the batch program's search cannot go
  const int rounds = running ? options.max_rounds : 1;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      ended.stepper = advance(params, *running, low, next_steps, c, options.stop, why);
      if (ended.stepper != Advanced::kYes) {
        ended.why = outside.empty() ? why : outside + "; " + why;
        ended.attempts = round;
        ended.steps = steps_done;
        return ended;
      }
      steps_done += next_steps;
      next_steps *= options.steps_growth;
      start = state_as<double>(*running);
      start.VA = 1.0 / start.AV;
      std::string ignored;
      start.U = batch_potential(params, start, ignored).value_or(start.U);
      set_scales(problem, start);
    }
    if (any_stranded) {
      // Stranded ions keep what they hold once the ions they move with are
      // gone: attempts wait for the time stepper to get there.
      double total = 0.0, washing = 0.0;
      for (int i = 0; i < kIons; ++i) {
        const double amount = cell_concentration(static_cast<Ion>(i), start) * start.VA;
        total += std::fabs(amount);
        if (c.zero[i]) washing += std::fabs(amount);
        if (c.stranded[i]) problem.fixed_amount[i] = amount;
      }
      if (!(washing <= 1e-12 * total)) {
        last_reason =
            "the ions that wash out are not gone yet, and the amount of the ions "
            "moved with them depends on it";
        continue;
      }
      set_kept_equations(problem, c, search.initial_amounts);
    }
    Attempt a = attempt_from(problem, start, options);
    out.summary.iterations += a.iterations;
    ended.attempts = round + 1;
    if (!a.converged) {
      last_reason = "the solver stopped with scaled residuals of " +
                    significant_text(std::max(a.max_scaled_residual, a.balance_residual));
      if (a.state.AV < 1e-6 * problem.S0)
        last_reason = "the cell swells without bound (AV falls towards 0)";
      continue;
    }
    // The batch program takes the lowest sign change of the balance; a
    // solution at another root is not its steady state.
    const std::optional<double> U = batch_potential(params, a.state, why);
    if (!U) {
      last_reason = "at the state found " + why;
      outside = "the steady state with this z balances at U = " +
                significant_text(a.state.U * kMillivoltsPerUnit.value()) +
                " mV, where the batch program's search finds no sign change (it covers " +
                scan_range_mv_text() + ")";
      continue;
    }
    if (std::fabs(*U - a.state.U) > options.potential_agreement) {
      last_reason = "the state found balances at U = " + significant_text(a.state.U) +
                    ", while the batch program's search takes " + significant_text(*U);
      continue;
    }
    out.outcome = Outcome::kConverged;
    out.state = a.state;
    out.summary.steps = steps_done;
    out.summary.max_scaled_residual = a.max_scaled_residual;
    out.summary.balance_residual = a.balance_residual;
    out.summary.method = a.damped ? "Levenberg-Marquardt (Ceres TinySolver) on the log amounts "
                                    "and U, exact Jacobian by jets"
                                  : "Newton's method with a line search on the log amounts and "
                                    "U, exact Jacobian by jets";
    if (from != nullptr) {
      out.summary.method += std::string(", from ") + from;
      if (steps_done > 0)
        out.summary.method += " after " + std::to_string(steps_done) + " time steps";
    } else if (steps_done > 0) {
      out.summary.method += ", from the state after " + std::to_string(steps_done) + " time steps";
    }
    describe_result(problem, a, out);
    if (options.stability) analyse_stability(problem, c, out);
    out.problem.equations = problem;
    for (int i = 0; i < kUnknowns; ++i)
      out.problem.unknowns[i] = a.x[i];
    ended.found = true;
    ended.steps = steps_done;
    return ended;
  }
  if (!outside.empty()) last_reason = outside;
  ended.why = last_reason;
  if (rounds > 1)
    ended.why +=
        " after " + counted(rounds, "attempt") + " and " + counted(steps_done, "time step");
  ended.steps = steps_done;
  return ended;
}

}  // namespace

const char* drop_reason_text(DropReason reason) {
  switch (reason) {
    case DropReason::kAbsent:
      return "absent from cell and medium";
    case DropReason::kWashout:
      return "no influx pathway: washes out to 0";
    case DropReason::kStranded:
      return "moved only together with ions that wash out: its amount, taken from the time "
             "stepper once they are gone, depends on the way there";
    case DropReason::kNoPathway:
      break;
  }
  return "no pathway moves it: its amount is kept";
}

namespace {

// Why the data describe no cell the model can balance, if so; `initial` is
// the data file's state, formed.
std::optional<std::string> unusable(const ModelParams& params, const Problem& problem,
                                    CellState& initial) {
  try {
    init_cell_state(params, initial);
  } catch (const RunFault& fault) {
    return "the initial state cannot be formed (fault " + std::to_string(fault.code) +
           ": the cell's concentrations add up to the medium's osmolarity, so AV is 0)";
  }
  const BasicCellState<double> start = state_as<double>(initial);
  if (params.gamma == 0.0)
    return "gamma is 0: the pump terms divide by it (the simulator stops with fault 200)";
  if (!(problem.S0 > 0.0))
    return "the medium's osmolarity na0 + k0 + cl0 + l0 + B0 is not positive";
  for (Ion ion : kAllIons) {
    if (cell_concentration(ion, start) < 0.0 || medium_concentration(ion, problem.p) < 0.0)
      return "a negative concentration of " + std::string(names_of(ion).symbol) +
             ": no physical state to start from";
  }
  if (!(start.AV > 0.0))
    return "the initial cell holds more than the medium's osmolarity (AV <= 0)";
  return std::nullopt;
}

// The equations for the data file's cell: the ions held, the scales and the
// kept combinations at `start`, whose potential and z it completes.
void set_up(const ModelParams& params, const Classification& c, BasicCellState<double>& start,
            Problem& problem) {
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    problem.fixed[i] = c.zero[i] || c.conserved[i];
    problem.fixed_amount[i] = c.zero[i] ? 0.0 : cell_concentration(ion, start) * start.VA;
  }
  std::string why;
  const std::optional<double> initial_U = batch_potential(params, start, why);
  start.U = initial_U.value_or(-1.0);
  start.z = impermeant_charge(start, start.VA);
  set_scales(problem, start);
  set_kept_equations(problem, c, start);
}

}  // namespace

SteadyState find_steady_state(const ModelParams& params, const SteadyOptions& options) {
  SteadyState out;
  Problem problem;
  problem.p = params_as<double>(params);
  problem.S0 = external_osmolarity(problem.p);

  CellState initial{};
  if (const std::optional<std::string> why = unusable(params, problem, initial)) {
    out.outcome = Outcome::kUnusableData;
    out.error = *why;
    return out;
  }
  BasicCellState<double> start = state_as<double>(initial);
  const Classification c = classify(problem.p, start);
  out.problem.dropped = c.dropped;
  set_up(params, c, start, problem);
  const BasicCellState<double> initial_amounts = start;
  problem.held_from_initial =
      std::find(c.stranded.begin(), c.stranded.end(), true) == c.stranded.end();
  for (int i = 0; i < kIons; ++i)
    problem.amount_from_initial[i] = problem.fixed[i] && !c.zero[i];

  CellState running = initial;
  running.U = start.U;
  Search search{problem, params, c, initial_amounts, out};
  const WayEnded from_file = approach(search, options, start, running);
  out.summary.attempts = from_file.attempts;
  out.summary.steps = from_file.steps;
  if (from_file.found) return out;
  const std::string file_ending =
      (from_file.stepper == Advanced::kYes ? "no steady state found: " : "no steady state: ") +
      from_file.why;
  out.error = file_ending;
  // That way ends where its time stepping or its solves end, which says
  // nothing of the steady state at the file's z. Two more ways in, longer
  // solves that need no potential at the file's state: from the file's state
  // itself, then from a cell of the medium with the same z. Not where a
  // stranded ion's amount depends on the way from the file's state.
  if (std::find(c.stranded.begin(), c.stranded.end(), true) != c.stranded.end()) return out;
  const std::optional<BasicCellState<double>> medium = medium_start(problem, start);
  BasicCellState<double> probe = medium.value_or(start);
  probe.U = -1.0;
  if (balance_size(problem.p, probe) == 0.0) {
    out.error =
        file_ending + "; no open channel or pump carries a current, so no state has a potential";
    return out;
  }
  SteadyOptions patient = options;
  patient.max_iterations = options.patient_iterations;
  set_scales(problem, start);
  const std::string patient_start =
      "the data file's state with up to " + counted(patient.max_iterations, "iteration");
  const WayEnded from_file_again =
      approach(search, patient, start, std::nullopt, patient_start.c_str());
  out.summary.attempts += from_file_again.attempts;
  if (from_file_again.found) return out;
  const std::string tried = "no steady state found: from the data file's state, " + from_file.why +
                            "; from " + patient_start + ", " + from_file_again.why;
  out.error = tried;
  if (!medium) {
    out.error = tried + "; a cell of the medium's concentrations cannot have this z";
    return out;
  }
  BasicCellState<double> second = *medium;
  std::string ignored;
  second.U = batch_potential(params, second, ignored).value_or(-1.0);
  set_scales(problem, second);
  constexpr const char* kMediumStart = "a cell of the medium's concentrations with the file's z";
  const WayEnded from_medium = approach(search, patient, second, std::nullopt, kMediumStart);
  out.summary.attempts += from_medium.attempts;
  if (from_medium.found) return out;
  out.error = tried + "; from " + kMediumStart + ", " + from_medium.why;
  return out;
}

}  // namespace cb::steady
