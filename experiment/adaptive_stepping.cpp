// A course's stages stepped by Dormand-Prince 5(4) with dense output, rows
// taken from the dense output at their times.

#include <array>
#include <boost/numeric/odeint/stepper/controlled_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/dense_output_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/generation.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>
#include <cmath>
#include <optional>

#include "experiment/stage_stepping.hpp"
#include "model/flux_law.hpp"
#include "model/potential_double.hpp"
#include "text/numbers.hpp"

namespace cb::experiment::detail {

namespace {

namespace odeint = boost::numeric::odeint;
using State = std::array<double, kIons>;  // na, k, l, cl
using Method = odeint::runge_kutta_dopri5<State>;
using DenseStepper = odeint::result_of::make_dense_output<Method>::type;

// The rates have no value at a state the integrator tried.
struct RatesUndefined {
  std::string message;
};

BasicCellState<double> state_of(const BasicModelParams<double>& p, const State& x) {
  return with_concentrations(p, x[0], x[1], x[2], x[3]);
}

// The right-hand side: the rates at the potential solved for the state,
// warm-started from the last one.
struct Rhs {
  const BasicModelParams<double>* p;
  std::optional<double> warm;

  void operator()(const State& x, State& dxdt, double /*t*/) {
    BasicCellState<double> s = state_of(*p, x);
    if (!(s.AV > 0.0)) throw RatesUndefined{"AV was driven to 0"};
    const PlainPotential potential = plain_membrane_potential(*p, s, warm);
    if (!potential.U) throw RatesUndefined{potential.why};
    warm = potential.U;
    s.U = *potential.U;
    compute_rates(*p, s);
    dxdt = {s.prna, s.prk, s.prl, s.prcl};
  }
};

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
    p_ = &p;
    const double duration = protocol_.stages[stage].duration;
    t0_ = next_start_;
    next_start_ += duration;
    row_warm_.reset();
    if (changes) {
      if (stage > 0) s_ = state_of(previous, x_);
      move_water(previous, p, s_);
      x_ = {s_.na, s_.k, s_.l, s_.cl};
    }
    times_.emplace(t0_, t0_ + duration, protocol_.sample);
    rhs_ = Rhs{&p, std::nullopt};
    span_ = std::max(duration, protocol_.sample);
    stepper_.emplace(odeint::make_dense_output(protocol_.atol, protocol_.rtol,
                                               largest_damped_step(p, s_, span_), Method()));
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

 private:
  void start_stepping() {
    stepper_->initialize(x_, t0_, 1e-3 * span_);
    result_.smallest_step = result_.smallest_step == 0.0
                                ? stepper_->current_time_step()
                                : std::min(result_.smallest_step, stepper_->current_time_step());
  }

  void step_to(double t) {
    while (stepper_->current_time() < t) {
      stop_.poll();
      t_now_ = stepper_->current_time();
      if (result_.steps >= max_steps_)
        throw CourseFailure{t_now_, "the adaptive integrator reached its budget of " +
                                        std::to_string(max_steps_) + " steps; its last step was " +
                                        significant_text(last_step_)};
      stepper_->do_step(std::ref(rhs_));
      ++result_.steps;
      last_step_ = stepper_->current_time() - stepper_->previous_time();
      result_.smallest_step = std::min(result_.smallest_step, last_step_);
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
    const PlainPotential potential = plain_membrane_potential(*p_, shown, row_warm_);
    if (!potential.U) throw CourseFailure{t, potential.why};
    row_warm_ = potential.U;
    shown.U = *potential.U;
    return shown;
  }

  const Protocol& protocol_;
  // Counts, not times, bound the work.
  const long max_steps_;
  const StopToken stop_;
  CourseResult& result_;
  BasicCellState<double> s_;  // where the stage starts
  State x_;                   // the concentrations of the latest row
  const BasicModelParams<double>* p_ = nullptr;
  double t0_ = 0.0, next_start_ = 0.0, span_ = 0.0;
  std::optional<RowTimes> times_;
  Rhs rhs_{nullptr, std::nullopt};
  std::optional<DenseStepper> stepper_;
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
  return std::make_unique<AdaptiveStepping>(protocol, start, max_steps, stop, result);
}

}  // namespace cb::experiment::detail
