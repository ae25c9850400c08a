// A course's stages stepped by one of the adaptive methods
// (adaptive_methods.hpp), rows taken from its dense output at their times or
// at the steps' stops there.

#include <cmath>
#include <optional>

#include "experiment/adaptive_methods.hpp"
#include "experiment/stage_stepping.hpp"
#include "model/flux_law.hpp"
#include "model/potential_double.hpp"
#include "text/numbers.hpp"

namespace cb::experiment::detail {

namespace {

using State = CourseState;

// The rates have no value at a state the integrator tried.
struct RatesUndefined {
  std::string message;
};

BasicCellState<double> state_of(const BasicModelParams<double>& p, const State& x) {
  return with_concentrations(p, x[0], x[1], x[2], x[3]);
}

// The right-hand side: the rates at the potential solved for the state,
// warm-started from the last one, or, where time goes back (a rejected step,
// or Bulirsch-Stoer's next sequence from the step's start), from the one
// where it last went back: the potential nearest in time.
struct Rhs {
  const BasicModelParams<double>* p;
  std::optional<double> warm;
  std::optional<double> warm_back{};
  double last_t = 0.0;

  void operator()(const State& x, State& dxdt, double t) {
    BasicCellState<double> s = state_of(*p, x);
    // Written as a negation so that a NaN in AV is refused too.
    if (!(s.AV > 0.0)) throw RatesUndefined{"AV was driven to 0"};
    const bool back = warm && t < last_t;
    // With calls at t = 0, 0.1, 0.2 and then 0.05, the last goes back in time, so it starts from
    // the potential found at 0, not the one at 0.2, and its own result becomes the next
    // `warm_back`.
    const PlainPotential potential =
        newton_membrane_potential(*p, s, back && warm_back ? warm_back : warm);
    if (!potential.U) throw RatesUndefined{potential.why};
    if (back || !warm) warm_back = potential.U;
    warm = potential.U;
    last_t = t;
    s.U = *potential.U;
    compute_rates(*p, s);
    dxdt = {s.prna, s.prk, s.prl, s.prcl};
  }
};

// Works one row at a time: begin() sets up a stage, the first next_row() gives its start without
// stepping, and later calls step until the row's time is reached or passed, then read the state
// there into x_. The concentrations in x_ carry over into the next stage, while the stepper, the
// warm starts and the row times are made anew.
template <class Method>
class AdaptiveStepping final : public StageStepping {
 public:
  AdaptiveStepping(const Protocol& protocol, const BasicCellState<double>& start, long max_steps,
                   StopToken stop, CourseResult& result)
      : protocol_(protocol),
        max_steps_(max_steps),
        stop_(stop),
        result_(result),
        s_(start),
        x_{start.na, start.k, start.l, start.cl} {}

  void begin(std::size_t stage, const BasicModelParams<double>& previous,
             const BasicModelParams<double>& p, bool changes) override {
    // Kept as a pointer, here and in rhs_, so `p` must stay in place and unchanged until the
    // stage's last row.
    p_ = &p;
    const double duration = protocol_.stages[stage].duration;
    t0_ = next_start_;
    next_start_ += duration;
    row_warm_.reset();
    if (changes) {
      // The last row's concentrations are first made a state under the constants they were reached
      // with, and only then does move_water get both sets. In the first stage s_ is still the
      // start state.
      if (stage > 0) s_ = state_of(previous, x_);
      move_water(previous, p, s_);
      x_ = {s_.na, s_.k, s_.l, s_.cl};
    }
    times_.emplace(t0_, t0_ + duration, protocol_.sample);
    rhs_ = Rhs{&p, std::nullopt};
    span_ = std::max(duration, protocol_.sample);
    // Made anew because the largest step depends on this stage's constants and start; this also
    // drops whatever a dense-output step computed past the end of the stage before.
    stepper_.emplace(protocol_.atol, protocol_.rtol, largest_damped_step(p, s_, span_));
    t_now_ = t0_;
    rows_ = 0;
  }

  bool next_row(double& t, BasicCellState<double>& shown) override {
    if (!times_->next(t)) return false;
    if (rows_++ > 0) {
      try {
        if (rows_ == 2) start_stepping();
        step_to(t);
      } catch (const RatesUndefined& failure) {
        throw CourseFailure{t_now_, failure.message};
      } catch (const odeint::step_adjustment_error&) {
        throw CourseFailure{t_now_,
                            "the adaptive integrator found no step size that meets its tolerance "
                            "(the cell may be stiff for an explicit method)"};
      }
    }
    shown = row_state(t);
    return true;
  }

  BasicCellState<double> start_state(const BasicModelParams<double>& base) const override {
    BasicCellState<double> s = state_of(base, x_);
    s.U = s_.U;
    return s;
  }

 private:
  void start_stepping() {
    stepper_->initialize(x_, t0_, 1e-3 * span_);
    result_.smallest_step = result_.smallest_step == 0.0
                                ? stepper_->current_time_step()
                                : std::min(result_.smallest_step, stepper_->current_time_step());
  }

  void step_to(double t) {
    stepper_->aim(t);
    // A dense-output step may pass several rows: after one from 1.8 to 3.1, the rows at 2 and 3
    // need no further step.
    while (stepper_->current_time() < t) {
      stop_.poll();
      t_now_ = stepper_->current_time();
      // The count in result_ runs on over the stages, so the budget is for the whole course, not
      // for each stage.
      if (result_.steps >= max_steps_)
        throw CourseFailure{t_now_, "the adaptive integrator reached its budget of " +
                                        std::to_string(max_steps_) + " steps; its last step was " +
                                        significant_text(last_step_)};
      // Passed by reference, since odeint takes the system by value and a copy would lose the
      // potentials kept for the next warm start.
      stepper_->do_step(std::ref(rhs_));
      ++result_.steps;
      last_step_ = stepper_->current_time() - stepper_->previous_time();
      result_.smallest_step = std::min(result_.smallest_step, last_step_);
      // The limit grows with time beyond 1: at t = 5000 a step under 5e-9 fails, near t = 0 one
      // under 1e-12.
      if (last_step_ < 1e-12 * std::max(1.0, std::fabs(t_now_)))
        throw CourseFailure{
            t_now_, "the adaptive integrator cannot meet its tolerance: its step fell to " +
                        significant_text(last_step_) + " after " + std::to_string(result_.steps) +
                        " steps (the cell may be stiff for an explicit method)"};
    }
    stepper_->calc_state(t, x_);
  }

  // The row at t: the state at x_ with its potential, warm-started from the
  // stage's row before.
  BasicCellState<double> row_state(double t) {
    BasicCellState<double> shown = state_of(*p_, x_);
    if (left_domain(shown, 10.0 * protocol_.atol)) throw CourseFailure{t, domain_message(shown)};
    // The rows have their own warm start because the one in rhs_ may belong to a time beyond this
    // row or to a rejected try.
    const PlainPotential potential = newton_membrane_potential(*p_, shown, row_warm_);
    if (!potential.U) throw CourseFailure{t, potential.why};
    row_warm_ = potential.U;
    shown.U = *potential.U;
    return shown;
  }

  const Protocol& protocol_;
  // Counts, not times, bound the work.
  const long max_steps_;
  const StopToken stop_;
  // The caller's own object, so the step count and smallest step survive when a CourseFailure is
  // thrown.
  CourseResult& result_;
  BasicCellState<double> s_;  // where the stage starts
  State x_;                   // the concentrations of the latest row
  const BasicModelParams<double>* p_ = nullptr;
  double t0_ = 0.0, next_start_ = 0.0, span_ = 0.0;
  std::optional<RowTimes> times_;
  Rhs rhs_{nullptr, std::nullopt};
  std::optional<Method> stepper_;
  std::optional<double> row_warm_;
  double t_now_ = 0.0;
  double last_step_ = 0.0;
  long rows_ = 0;  // of the stage so far
};

}  // namespace

std::unique_ptr<StageStepping> adaptive_stepping(const Protocol& protocol,
                                                 const BasicCellState<double>& start,
                                                 long max_steps, StopToken stop,
                                                 CourseResult& result) {
  switch (adaptive_method(protocol)) {
    case Integrator::kBulirschStoer:
      return std::make_unique<AdaptiveStepping<BulirschStoer>>(protocol, start, max_steps, stop,
                                                               result);
    case Integrator::kFehlberg78:
      return std::make_unique<AdaptiveStepping<Fehlberg78>>(protocol, start, max_steps, stop,
                                                            result);
    // By now adaptive_method() has turned kAdaptive into a concrete method, and run_course sends
    // kEuler elsewhere, which leaves Dormand-Prince.
    default:
      return std::make_unique<AdaptiveStepping<Dopri5>>(protocol, start, max_steps, stop, result);
  }
}

}  // namespace cb::experiment::detail

namespace cb::experiment {

// A method named in the protocol stands; only kAdaptive is decided by rtol, and a value equal to
// kHigherOrderBelow still gives kDopri5.
Integrator adaptive_method(const Protocol& protocol) {
  if (protocol.integrator != Integrator::kAdaptive) return protocol.integrator;
  return protocol.rtol < kHigherOrderBelow ? Integrator::kBulirschStoer : Integrator::kDopri5;
}

}  // namespace cb::experiment
