#include "experiment/course.hpp"

#include <Eigen/Eigenvalues>
#include <array>
#include <boost/numeric/odeint.hpp>
#include <cmath>
#include <sstream>

#include "model/flux_law.hpp"
#include "model/interrupt.hpp"
#include "model/jacobian.hpp"
#include "model/potential_double.hpp"
#include "model/stepper.hpp"
#include "steady/steady_state.hpp"

namespace cb::experiment {

namespace {

namespace odeint = boost::numeric::odeint;
using State = std::array<double, kIons>;  // na, k, l, cl

// Counts, not times, bound the work.
constexpr long kMaxSteps = 20'000'000;

std::string number_text(double x) {
  std::ostringstream out;
  out.precision(6);
  out << x;
  return out.str();
}

// Why a course ends early, with where.
struct CourseFailure {
  std::string message;
};

std::string where(const Protocol& protocol, double t, std::size_t stage) {
  return "at t = " + number_text(t) + " in stage \"" + protocol.stages[stage].name + "\"";
}

bool same_time(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

BasicCellState<double> with_concentrations(const BasicModelParams<double>& p, const State& x) {
  BasicCellState<double> s{};
  s.na = x[0], s.k = x[1], s.l = x[2], s.cl = x[3];
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
  return s;
}

// The state scaled by a change of the medium's osmolarity (the cell keeps
// its amounts).
template <class T>
void move_water(const BasicModelParams<T>& old_p, const BasicModelParams<T>& new_p,
                BasicCellState<T>& s) {
  const T s0_old = external_osmolarity(old_p);
  const T s0_new = external_osmolarity(new_p);
  if (s0_old == s0_new) return;
  const T factor = s0_new / s0_old;
  s.na = s.na * factor;
  s.k = s.k * factor;
  s.l = s.l * factor;
  s.cl = s.cl * factor;
  s.AV = s.AV * factor;
  s.VA = s.VA / factor;
}

// The adaptive integrator's right-hand side: the rates at the potential
// solved for the state, warm-started from the last one.
struct Rhs {
  const BasicModelParams<double>* p;
  std::optional<double> warm;

  void operator()(const State& x, State& dxdt, double /*t*/) {
    BasicCellState<double> s = with_concentrations(*p, x);
    if (!(s.AV > 0.0)) throw CourseFailure{"AV was driven to 0"};
    const PlainPotential potential = plain_membrane_potential(*p, s, warm);
    if (!potential.U) throw CourseFailure{potential.why};
    warm = potential.U;
    s.U = *potential.U;
    compute_rates(*p, s);
    dxdt = {s.prna, s.prk, s.prl, s.prcl};
  }
};

}  // namespace

std::vector<double> sample_times(const Protocol& protocol, std::size_t stage) {
  const double start = stage_start(protocol, stage);
  const double end = start + protocol.stages[stage].duration;
  std::vector<double> times = {start};
  const auto first = static_cast<long>(std::floor(start / protocol.sample)) + 1;
  for (long k = first;; ++k) {
    const double t = static_cast<double>(k) * protocol.sample;
    if (t > end || same_time(t, end)) break;
    if (!same_time(t, start)) times.push_back(t);
  }
  if (!same_time(end, start)) times.push_back(end);
  return times;
}

namespace {

class Course {
 public:
  Course(const Protocol& protocol, const std::function<bool(const CourseRow&)>& observer)
      : protocol_(protocol), observer_(observer) {
    for (std::size_t i = 0; i < protocol.stages.size(); ++i)
      params_.push_back(stage_params(protocol, i));
  }

  CourseResult run() {
    try {
      BasicCellState<double> start{};
      if (!starting_state(start)) return result_;
      if (protocol_.integrator == Integrator::kEuler) {
        euler(start);
      } else {
        adaptive(start);
      }
    } catch (const RunInterrupted&) {
      result_.end = CourseEnd::kInterrupted;
      result_.message = "interrupted";
    } catch (const Stop&) {
      result_.end = CourseEnd::kStopped;
    }
    return result_;
  }

 private:
  struct Stop {};

  void fail(double t, std::size_t stage, const std::string& why) {
    result_.end = CourseEnd::kFailed;
    result_.message = where(protocol_, t, stage) + ": " + why;
  }

  void emit(double t, std::size_t stage, const BasicCellState<double>& s) {
    CourseRow row;
    row.t = t;
    row.stage = stage;
    row.state = s;
    row.params = &params_[stage];
    ++result_.rows;
    if (!observer_(row)) throw Stop{};
  }

  bool starting_state(BasicCellState<double>& start) {
    if (protocol_.start == Start::kSteady) {
      const steady::SteadyState found = steady::find_steady_state(protocol_.base);
      if (found.outcome != steady::Outcome::kConverged) {
        result_.end = CourseEnd::kNoSteadyStart;
        result_.message = "the base file's cell has no steady state to start from: " + found.error;
        return false;
      }
      start = found.state;
      return true;
    }
    CellState initial{};
    try {
      init_cell_state(protocol_.base, initial);
    } catch (const RunFault& fault) {
      result_.end = CourseEnd::kFailed;
      result_.message = "the base file's initial state cannot be formed (fault " +
                        std::to_string(fault.code) + ")";
      return false;
    }
    start = state_as<double>(initial);
    return true;
  }

  // -------------------------------------------------------------- Euler

  // The batch program's own step in its checked reals: with one stage and
  // the data file's start, the states every hp steps are the very doubles of
  // its rows. Time is the step count times 0.1.
  void euler(const BasicCellState<double>& start_state) {
    CellState s = state_as<Real>(start_state);
    if (protocol_.start == Start::kSteady) {
      s.AV = impermeant_concentration(protocol_.base, s, SubtractionOrder::kLiThenCl);
      s.VA = A / s.AV;
    }
    const long sample_steps = std::lround(protocol_.sample / dt.value());
    long steps = 0;
    LowSodiumRecord low;
    for (std::size_t stage = 0; stage < protocol_.stages.size(); ++stage) {
      const ModelParams p = params_as<Real>(params_[stage]);
      const long stage_steps = std::lround(protocol_.stages[stage].duration / dt.value());
      auto time = [&] { return static_cast<double>(steps) * dt.value(); };
      try {
        if (stage > 0) {
          SiteScope site(Site::kStepping);
          move_water(params_as<Real>(params_[stage - 1]), p, s);
        }
        EulerStepper stepper(p, s, low, PotentialSearch::kFast);
        auto row = [&] {
          BasicCellState<double> shown = state_as<double>(s);
          shown.U = stepper.potential().value();
          shown.z = impermeant_charge(shown, shown.VA);
          emit(time(), stage, shown);
        };
        row();
        for (long k = 1; k <= stage_steps; ++k) {
          poll_interrupt();
          stepper.step();
          ++steps;
          ++result_.steps;
          if (left_domain(state_as<double>(s), 0.0)) {
            fail(time(), stage, domain_message(state_as<double>(s)));
            return;
          }
          if (k == stage_steps || steps % sample_steps == 0) row();
        }
      } catch (const PotentialRangeNotFound&) {
        fail(time(), stage,
             "the zero-current balance has no sign change between -5.5 and 0.194 (RT/F units)");
        return;
      } catch (const RunFault& fault) {
        fail(time(), stage, "the time step faults (fault " + std::to_string(fault.code) + ")");
        return;
      }
    }
  }

  // ----------------------------------------------------------- adaptive

  static bool left_domain(const BasicCellState<double>& s, double slack) {
    return s.na < -slack || s.k < -slack || s.l < -slack || s.cl < -slack || !(s.AV > 0.0);
  }
  static std::string domain_message(const BasicCellState<double>& s) {
    if (!(s.AV > 0.0)) return "AV was driven to 0: the cell swells without bound";
    const char* names[] = {"Na", "K", "Li", "Cl"};
    const double values[] = {s.na, s.k, s.l, s.cl};
    for (int i = 0; i < kIons; ++i)
      if (values[i] < 0.0) return std::string(names[i]) + " was driven below 0";
    return "the state left the physical domain";
  }

  // An explicit method near rest takes steps as long as its stability
  // allows, and its error control then keeps the state wandering at the
  // level of the tolerance. Steps of at most 2 / |lambda| for the fastest
  // relaxation of the cell where the stage starts keep it damped.
  static double largest_step(const BasicModelParams<double>& p, BasicCellState<double> s,
                             double span) {
    const PlainPotential potential = plain_membrane_potential(p, s);
    if (!potential.U) return span;
    s.U = *potential.U;
    const Eigen::Matrix4d J = rates_jacobian(p, s);
    if (!J.allFinite()) return span;
    const double fastest =
        Eigen::EigenSolver<Eigen::Matrix4d>(J, false).eigenvalues().cwiseAbs().maxCoeff();
    return fastest > 0.0 ? std::min(span, 2.0 / fastest) : span;
  }

  void adaptive(BasicCellState<double> s) {
    State x = {s.na, s.k, s.l, s.cl};
    for (std::size_t stage = 0; stage < protocol_.stages.size(); ++stage) {
      const BasicModelParams<double>& p = params_[stage];
      if (stage > 0) {
        s = with_concentrations(params_[stage - 1], x);
        move_water(params_[stage - 1], p, s);
        x = {s.na, s.k, s.l, s.cl};
      }
      const std::vector<double> times = sample_times(protocol_, stage);
      Rhs rhs{&p, std::nullopt};
      const double t0 = times.front();
      const double span = std::max(protocol_.stages[stage].duration, protocol_.sample);
      auto stepper =
          odeint::make_dense_output(protocol_.atol, protocol_.rtol, largest_step(p, s, span),
                                    odeint::runge_kutta_dopri5<State>());
      double t_now = t0;
      std::optional<double> row_warm;
      auto row = [&](double t, const State& at) -> bool {
        BasicCellState<double> shown = with_concentrations(p, at);
        if (left_domain(shown, 10.0 * protocol_.atol)) {
          fail(t, stage, domain_message(shown));
          return false;
        }
        const PlainPotential potential = plain_membrane_potential(p, shown, row_warm);
        if (!potential.U) {
          fail(t, stage, potential.why);
          return false;
        }
        row_warm = potential.U;
        shown.U = *potential.U;
        emit(t, stage, shown);
        return true;
      };
      try {
        if (!row(t0, x)) return;
        if (times.size() == 1) continue;
        stepper.initialize(x, t0, 1e-3 * span);
        result_.smallest_step = result_.smallest_step == 0.0
                                    ? stepper.current_time_step()
                                    : std::min(result_.smallest_step, stepper.current_time_step());
        for (std::size_t i = 1; i < times.size(); ++i) {
          while (stepper.current_time() < times[i]) {
            poll_interrupt();
            t_now = stepper.current_time();
            stepper.do_step(std::ref(rhs));
            ++result_.steps;
            const double step = stepper.current_time() - stepper.previous_time();
            result_.smallest_step = std::min(result_.smallest_step, step);
            if (result_.steps > kMaxSteps || step < 1e-12 * std::max(1.0, std::fabs(t_now))) {
              fail(t_now, stage,
                   "the adaptive integrator cannot meet its tolerance: its step fell to " +
                       number_text(step) + " after " + std::to_string(result_.steps) +
                       " steps (the cell may be stiff for an explicit method)");
              return;
            }
          }
          State at;
          stepper.calc_state(times[i], at);
          if (!row(times[i], at)) return;
          if (i + 1 == times.size()) x = at;
        }
      } catch (const CourseFailure& failure) {
        fail(t_now, stage, failure.message);
        return;
      } catch (const odeint::step_adjustment_error&) {
        fail(t_now, stage,
             "the adaptive integrator found no step size that meets its tolerance (the cell "
             "may be stiff for an explicit method)");
        return;
      }
    }
  }

  const Protocol& protocol_;
  const std::function<bool(const CourseRow&)>& observer_;
  std::vector<BasicModelParams<double>> params_;
  CourseResult result_;
};

}  // namespace

CourseResult run_course(const Protocol& protocol,
                        const std::function<bool(const CourseRow&)>& observer) {
  return Course(protocol, observer).run();
}

}  // namespace cb::experiment
