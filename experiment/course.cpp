#include "experiment/course.hpp"

#include <Eigen/Eigenvalues>
#include <array>
#include <boost/numeric/odeint.hpp>
#include <cmath>
#include <sstream>

#include "experiment/adaptive_methods.hpp"
#include "model/flux_law.hpp"
#include "model/interrupt.hpp"
#include "model/jacobian.hpp"
#include "model/potential_double.hpp"
#include "model/stepper.hpp"
#include "steady/steady_state.hpp"

namespace cb::experiment {

namespace {

namespace odeint = boost::numeric::odeint;
using State = detail::CourseState;
using detail::BulirschStoer;
using detail::Dopri5;
using detail::Fehlberg78;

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
    const PlainPotential potential = newton_membrane_potential(*p, s, warm);
    if (!potential.U) throw CourseFailure{potential.why};
    warm = potential.U;
    s.U = *potential.U;
    compute_rates(*p, s);
    dxdt = {s.prna, s.prk, s.prl, s.prcl};
  }
};

// The first k in [lo, hi) where `holds` fails (hi where it never does), for
// a condition that holds up to some k and fails from there on.
template <class Condition>
double first_failing(double lo, double hi, Condition holds) {
  while (lo < hi) {
    const double mid = std::floor(lo + (hi - lo) / 2.0);
    if (holds(mid)) {
      lo = mid + 1.0;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

RowTimes::RowTimes(double start, double end, double sample)
    : start_(start), end_(end), sample_(sample), has_end_(!same_time(end, start)) {
  const double first = std::floor(start / sample) + 1.0;
  const double past = std::ceil(end / sample) + 1.0;
  begin_ = first;
  if (!(past < 0x1p53)) {
    // Beyond the integers a double holds: the multiples clear of both
    // boundaries, counted; a course with any is refused as too long.
    const double clear = (end - 1e-9 * std::max(1.0, std::fabs(end))) -
                         (start + 1e-9 * std::max(1.0, std::fabs(start)));
    interior_ = std::max(0.0, clear / sample);
    return;
  }
  const double stop = first_failing(first, std::max(first, past), [&](double k) {
    const double t = k * sample;
    return t < end && !same_time(t, end);
  });
  begin_ = first_failing(first, stop, [&](double k) { return same_time(k * sample, start); });
  interior_ = stop - begin_;
}

bool RowTimes::next(double& t) {
  switch (phase_) {
    case 0:
      phase_ = 1;
      t = start_;
      return true;
    case 1:
      if (made_ < interior_) {
        t = (begin_ + made_) * sample_;
        made_ += 1.0;
        return true;
      }
      phase_ = 2;
      [[fallthrough]];
    case 2:
      phase_ = 3;
      t = end_;
      return has_end_;
    default:
      return false;
  }
}

bool RowTimes::includes(double t) const {
  if (same_time(start_, t) || (has_end_ && same_time(end_, t))) return true;
  const double k = std::round(t / sample_);
  for (double candidate : {k - 1.0, k, k + 1.0})
    if (candidate >= begin_ && candidate < begin_ + interior_ && same_time(candidate * sample_, t))
      return true;
  return false;
}

double course_rows(const Protocol& protocol) {
  double rows = 0.0, start = 0.0;
  for (const Stage& stage : protocol.stages) {
    const double end = start + stage.duration;
    rows += RowTimes(start, end, protocol.sample).count();
    start = end;
  }
  return rows;
}

bool has_row_at(const Protocol& protocol, double t) {
  const double slack = 2e-9 * std::max(1.0, std::fabs(t));
  double start = 0.0;
  for (const Stage& stage : protocol.stages) {
    const double end = start + stage.duration;
    if (t >= start - slack && t <= end + slack && RowTimes(start, end, protocol.sample).includes(t))
      return true;
    start = end;
  }
  return false;
}

namespace {

class Course {
 public:
  Course(const Protocol& protocol, const std::function<bool(const CourseRow&)>& observer,
         long max_steps)
      : protocol_(protocol),
        observer_(observer),
        max_steps_(max_steps),
        base_(params_as<double>(protocol.base)),
        params_(base_) {}

  CourseResult run() {
    try {
      BasicCellState<double> start{};
      if (!starting_state(start)) return result_;
      if (protocol_.integrator == Integrator::kEuler) {
        euler(start);
      } else {
        switch (adaptive_method(protocol_)) {
          case Integrator::kFehlberg78:
            adaptive<Fehlberg78>(start);
            break;
          case Integrator::kBulirschStoer:
            adaptive<BulirschStoer>(start);
            break;
          default:
            adaptive<Dopri5>(start);
            break;
        }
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

  // Every row passes here, and every step polls too: an interrupt ends the
  // course however its rows and steps fall.
  void emit(double t, std::size_t stage, const BasicCellState<double>& s,
            const BasicModelParams<double>& p) {
    poll_interrupt();
    CourseRow row;
    row.t = t;
    row.stage = stage;
    row.state = s;
    row.params = &p;
    ++result_.rows;
    if (!observer_(row)) throw Stop{};
  }

  // The next stage's constants, from the ones before: linear in the stages.
  void enter_stage(std::size_t stage) {
    previous_ = params_;
    apply_changes(protocol_.stages[stage], base_, params_);
  }

  // Where the cell changes when a stage begins: at every boundary, and at
  // t = 0 when the first stage changes constants of the start state's cell.
  bool changes_at_start(std::size_t stage) const {
    return stage > 0 || !protocol_.stages[0].changes.empty();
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
    // The protocol is checked to count at most kMaxEulerSteps in all.
    const long sample_steps = std::lround(protocol_.sample / dt.value());
    long steps = 0;
    LowSodiumRecord low;
    ModelParams previous = protocol_.base;
    for (std::size_t stage = 0; stage < protocol_.stages.size(); ++stage) {
      enter_stage(stage);
      const ModelParams p = params_as<Real>(params_);
      const long stage_steps = std::lround(protocol_.stages[stage].duration / dt.value());
      auto time = [&] { return static_cast<double>(steps) * dt.value(); };
      auto shown = [&](EulerStepper& stepper) {
        BasicCellState<double> state = state_as<double>(s);
        state.U = stepper.potential().value();
        state.z = impermeant_charge(state, state.VA);
        return state;
      };
      try {
        if (changes_at_start(stage)) {
          SiteScope site(Site::kStepping);
          move_water(previous, p, s);
        }
        EulerStepper stepper(p, s, low, PotentialSearch::kFast);
        emit(time(), stage, shown(stepper), params_);
        for (long k = 1; k <= stage_steps; ++k) {
          poll_interrupt();
          stepper.step();
          ++steps;
          ++result_.steps;
          if (left_domain(state_as<double>(s), 0.0)) {
            fail(time(), stage, domain_message(state_as<double>(s)));
            return;
          }
          if (k == stage_steps || steps % sample_steps == 0)
            emit(time(), stage, shown(stepper), params_);
        }
      } catch (const PotentialRangeNotFound&) {
        fail(time(), stage,
             "the zero-current balance has no sign change between -5.5 and 0.194 (RT/F units)");
        return;
      } catch (const RunFault& fault) {
        fail(time(), stage, "the time step faults (fault " + std::to_string(fault.code) + ")");
        return;
      }
      previous = p;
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

  template <class Stepper>
  void adaptive(BasicCellState<double> s) {
    State x = {s.na, s.k, s.l, s.cl};
    double next_start = 0.0;
    for (std::size_t stage = 0; stage < protocol_.stages.size(); ++stage) {
      enter_stage(stage);
      const BasicModelParams<double>& p = params_;
      const double duration = protocol_.stages[stage].duration;
      const double t0 = next_start;
      next_start += duration;
      std::optional<double> row_warm;
      auto row = [&](double t, const State& at, const BasicModelParams<double>& constants) {
        BasicCellState<double> shown = with_concentrations(constants, at);
        if (left_domain(shown, 10.0 * protocol_.atol)) {
          fail(t, stage, domain_message(shown));
          return false;
        }
        const PlainPotential potential = newton_membrane_potential(constants, shown, row_warm);
        if (!potential.U) {
          fail(t, stage, potential.why);
          return false;
        }
        row_warm = potential.U;
        shown.U = *potential.U;
        emit(t, stage, shown, constants);
        return true;
      };
      if (changes_at_start(stage)) {
        if (stage > 0) s = with_concentrations(previous_, x);
        move_water(previous_, p, s);
        x = {s.na, s.k, s.l, s.cl};
      }
      RowTimes times(t0, t0 + duration, protocol_.sample);
      Rhs rhs{&p, std::nullopt};
      const double span = std::max(duration, protocol_.sample);
      Stepper stepper(protocol_.atol, protocol_.rtol, largest_step(p, s, span));
      double t_now = t0;
      try {
        double t = t0;
        times.next(t);
        if (!row(t, x, p)) return;
        if (!times.next(t)) continue;
        stepper.initialize(x, t0, 1e-3 * span);
        result_.smallest_step = result_.smallest_step == 0.0
                                    ? stepper.current_time_step()
                                    : std::min(result_.smallest_step, stepper.current_time_step());
        do {
          stepper.aim(t);
          while (stepper.current_time() < t) {
            poll_interrupt();
            t_now = stepper.current_time();
            if (result_.steps >= max_steps_) {
              fail(t_now, stage,
                   "the adaptive integrator reached its budget of " + std::to_string(max_steps_) +
                       " steps; its last step was " + number_text(last_step_));
              return;
            }
            stepper.do_step(std::ref(rhs));
            ++result_.steps;
            last_step_ = stepper.current_time() - stepper.previous_time();
            result_.smallest_step = std::min(result_.smallest_step, last_step_);
            if (last_step_ < 1e-12 * std::max(1.0, std::fabs(t_now))) {
              fail(t_now, stage,
                   "the adaptive integrator cannot meet its tolerance: its step fell to " +
                       number_text(last_step_) + " after " + std::to_string(result_.steps) +
                       " steps (the cell may be stiff for an explicit method)");
              return;
            }
          }
          stepper.calc_state(t, x);
          if (!row(t, x, p)) return;
        } while (times.next(t));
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
  // Counts, not times, bound the work.
  const long max_steps_;
  const BasicModelParams<double> base_;
  BasicModelParams<double> params_;    // the stage's
  BasicModelParams<double> previous_;  // the stage's before, or the base file's
  double last_step_ = 0.0;
  CourseResult result_;
};

}  // namespace

Integrator adaptive_method(const Protocol& protocol) {
  if (protocol.integrator != Integrator::kAdaptive) return protocol.integrator;
  return protocol.rtol < kHigherOrderBelow ? Integrator::kBulirschStoer : Integrator::kDopri5;
}

CourseResult run_course(const Protocol& protocol,
                        const std::function<bool(const CourseRow&)>& observer, long max_steps) {
  return Course(protocol, observer, max_steps).run();
}

}  // namespace cb::experiment
