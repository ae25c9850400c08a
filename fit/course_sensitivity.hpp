#pragma once
// The derivatives of a protocol data set's measurements by forward
// sensitivities: the course integrated together with d state / d log c for
// up to N fitted constants at once. Internal to the fit: each size N is
// instantiated in a unit of its own (sensitivity_lanes_*.cpp), for the cost
// of compiling the flux law over jets of N + 1 parts.

#include <Eigen/LU>
#include <array>
#include <boost/numeric/odeint/stepper/controlled_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/dense_output_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/generation.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>
#include <cmath>
#include <optional>
#include <sstream>

#include "experiment/course.hpp"
#include "fit/sensitivity.hpp"
#include "fit/sensitivity_parts.hpp"
#include "model/balance.hpp"
#include "model/potential_double.hpp"
#include "model/stepper.hpp"
#include "text/numbers.hpp"

namespace cb::fit::detail {

namespace odeint = boost::numeric::odeint;

// Counts, not times, bound the work, as in a course.
constexpr long kMaxSteps = experiment::kMaxCourseSteps;

// A course's jets have one part per fitted constant, up to N of them, and
// one for the potential, eliminated afterwards; N is one of a few sizes, so
// that a fit of few constants carries short jets.
template <int N>
struct CourseTypes {
  static constexpr int kU = N;
  using Jet = ceres::Jet<double, N + 1>;
  // The concentrations, then S row by row (ion i, constant j at
  // kIons + i * N + j); unused columns stay 0.
  static constexpr int kAugmented = kIons * (1 + N);
  using Augmented = std::array<double, kAugmented>;

  // With the potential's part eliminated: d/dc of g at zero current.
  static Eigen::RowVectorXd eliminated(const Jet& g, const Jet& balance, int n) {
    Eigen::RowVectorXd d(n);
    for (int j = 0; j < n; ++j)
      d[j] = g.v[j] - g.v[kU] * balance.v[j] / balance.v[kU];
    return d;
  }
};

template <int N>
using Jet_of = typename CourseTypes<N>::Jet;

template <int N>
BasicCellState<typename CourseTypes<N>::Jet> jet_state(const typename CourseTypes<N>::Augmented& y,
                                                       int n) {
  using Jet = typename CourseTypes<N>::Jet;
  BasicCellState<Jet> s{};
  for (int i = 0; i < kIons; ++i) {
    Jet c(y[i]);
    for (int j = 0; j < n; ++j)
      c.v[j] = y[kIons + i * N + j];
    s.*kCellConcentration<Jet>[i] = c;
  }
  return s;
}

template <class Augmented>
BasicCellState<double> plain_state(const BasicModelParams<double>& p, const Augmented& y) {
  BasicCellState<double> s{};
  for (int i = 0; i < kIons; ++i)
    s.*kCellConcentration<double>[i] = y[i];
  complete_state(p, s);
  return s;
}

// The state's and its sensitivities' rates at the potential solved for the
// state, warm-started from the last one.
template <int N>
struct AugmentedRates {
  using Jet = typename CourseTypes<N>::Jet;
  using Augmented = typename CourseTypes<N>::Augmented;
  const BasicModelParams<double>* p;
  const BasicModelParams<Jet>* jets;
  int n;
  std::optional<double> warm;

  // The potential for y, throwing Failure where there is none.
  double potential(const Augmented& y) {
    const BasicCellState<double> s = plain_state(*p, y);
    if (!(s.AV > 0.0)) throw Failure{"AV was driven to 0: the cell swells without bound"};
    const PlainPotential U = plain_membrane_potential(*p, s, warm);
    if (!U.U) throw Failure{U.why};
    warm = U.U;
    return *U.U;
  }

  // The flux law over jets: in the units sensitivity_jets_*.cpp.
  void operator()(const Augmented& y, Augmented& dydt, double /*t*/);
};

// The derivatives of the measurements of `set` taken at t from the state y
// with potential U, volumes relative to `start_volume`; in the units
// sensitivity_jets_*.cpp.
template <int N>
void measured_derivatives(const BasicModelParams<Jet_of<N>>& jets,
                          const typename CourseTypes<N>::Augmented& y, double U,
                          const Jet_of<N>& start_volume, int n, const DataSet& set, double t,
                          Eigen::MatrixXd& out);

template <int N>
class SensitivityCourse {
  using Jet = typename CourseTypes<N>::Jet;
  using Augmented = typename CourseTypes<N>::Augmented;
  static constexpr int kAugmented = CourseTypes<N>::kAugmented;

 public:
  SensitivityCourse(const experiment::Protocol& protocol, const std::vector<int>& fields,
                    const DataSet& set, StopToken stop, Eigen::MatrixXd& out)
      : protocol_(protocol),
        fields_(fields),
        set_(set),
        stop_(stop),
        out_(out),
        n_(static_cast<int>(fields.size())) {}

  void run() {
    out_.setZero(static_cast<Eigen::Index>(set_.measurements.size()), n_);
    Augmented y = start();
    // V_rel's reference: the volume where the course starts, with its
    // derivatives.
    BasicCellState<Jet> at_start = jet_state<N>(y, n_);
    complete_state(params_as<double>(protocol_.base), at_start);
    start_volume_ = at_start.VA;
    const double last = set_.times.back();
    long steps = 0;
    // Each stage's constants and start from the ones before: linear in the
    // stages, as the course is.
    const BasicModelParams<double> base = params_as<double>(protocol_.base);
    BasicModelParams<double> p = base;
    std::vector<bool> varies(fields_.size(), true);
    double t0 = 0.0;
    for (std::size_t stage = 0; stage < protocol_.stages.size(); ++stage) {
      if (stage > 0) t0 += protocol_.stages[stage - 1].duration;
      if (t0 > last && !same_time(t0, last)) break;
      const BasicModelParams<double> before = p;
      const experiment::Stage& changes = protocol_.stages[stage];
      experiment::apply_changes(changes, base, p);
      for (const experiment::Change& c : changes.changes)
        for (std::size_t j = 0; j < fields_.size(); ++j)
          if (c.field == fields_[j]) varies[j] = c.scale;
      const BasicModelParams<Jet> jets = params_jets<Jet>(p, fields_, 0, varies);
      // Water moves where the course moves it: at every boundary, and at
      // the start when the first stage changes the start state's medium.
      const double s0_old = external_osmolarity(before), s0_new = external_osmolarity(p);
      // The cell keeps its amounts: concentrations and their derivatives
      // scale alike (the medium is never fitted).
      if (s0_old != s0_new)
        for (double& v : y)
          v *= s0_new / s0_old;
      AugmentedRates<N> rates{&p, &jets, n_, std::nullopt};
      record(t0, y, p, jets);
      const double duration = protocol_.stages[stage].duration;
      if (duration == 0.0) continue;
      if (protocol_.integrator == experiment::Integrator::kEuler) {
        euler(stage, y, p, jets, rates, steps);
      } else {
        adaptive(t0, duration, y, p, jets, rates, steps);
      }
    }
  }

 private:
  Augmented start() {
    Augmented y{};
    if (protocol_.start == experiment::Start::kData) {
      // The data file's initial cell does not depend on the pathways'
      // constants.
      CellState initial{};
      init_cell_state(protocol_.base, initial);
      for (int i = 0; i < kIons; ++i)
        y[i] = (initial.*kCellConcentration<Real>[i]).value();
      return y;
    }
    steady::SteadyOptions options;
    options.stop = stop_;
    options.stability = false;  // the state alone
    const steady::SteadyState s = steady::find_steady_state(protocol_.base, options);
    if (s.outcome != steady::Outcome::kConverged)
      throw Failure{"the course cannot start: the cell has " + s.error};
    SteadySensitivity sensitivity;
    std::string why;
    const BasicModelParams<double> p = params_as<double>(protocol_.base);
    if (!sensitivity.compute(p, fields_, s, why)) throw Failure{why};
    for (int i = 0; i < kIons; ++i) {
      y[i] = s.state.*kCellConcentration<double>[i];
      Observable c;
      c.quantity = Quantity::kConcentration;
      c.ion = static_cast<Ion>(i);
      const Eigen::RowVectorXd d = sensitivity.gradient(c);
      for (int j = 0; j < n_; ++j)
        y[kIons + i * N + j] = d[j];
    }
    return y;
  }

  // The derivatives of the measurements taken at t; a later state at the
  // same time (after a stage's change) takes their place.
  void record(double t, const Augmented& y, const BasicModelParams<double>& p,
              const BasicModelParams<Jet>& jets) {
    bool any = false;
    for (double time : set_.times)
      any |= same_time(time, t);
    if (!any) return;
    AugmentedRates<N> solve{&p, &jets, n_, std::nullopt};
    measured_derivatives<N>(jets, y, solve.potential(y), start_volume_, n_, set_, t, out_);
  }

  void euler(std::size_t stage, Augmented& y, const BasicModelParams<double>& p,
             const BasicModelParams<Jet>& jets, AugmentedRates<N>& rates, long& steps) {
    const long stage_steps = std::lround(protocol_.stages[stage].duration / dt.value());
    Augmented dydt{};
    for (long k = 1; k <= stage_steps; ++k) {
      stop_.poll();
      rates(y, dydt, 0.0);
      for (int i = 0; i < kAugmented; ++i)
        y[i] += dt.value() * dydt[i];
      ++steps;
      record(static_cast<double>(steps) * dt.value(), y, p, jets);
      if (static_cast<double>(steps) * dt.value() > set_.times.back() + dt.value()) return;
    }
  }

  void adaptive(double t0, double duration, Augmented& y, const BasicModelParams<double>& p,
                const BasicModelParams<Jet>& jets, AugmentedRates<N>& rates, long& steps) {
    const double span = std::max(duration, protocol_.sample);
    auto stepper = odeint::make_dense_output(
        protocol_.atol, protocol_.rtol, experiment::largest_damped_step(p, plain_state(p, y), span),
        odeint::runge_kutta_dopri5<Augmented>());
    // Up to the stage's end, or to the last measurement where that comes
    // first.
    const double end = t0 + duration;
    std::vector<double> targets;
    for (double t : set_.times)
      if (t > t0 && !same_time(t, t0) && t < end && !same_time(t, end)) targets.push_back(t);
    if (set_.times.back() > end || same_time(set_.times.back(), end)) targets.push_back(end);
    stepper.initialize(y, t0, 1e-3 * span);
    try {
      for (double target : targets) {
        while (stepper.current_time() < target) {
          stop_.poll();
          const double t_now = stepper.current_time();
          stepper.do_step(std::ref(rates));
          ++steps;
          const double step = stepper.current_time() - stepper.previous_time();
          if (steps > kMaxSteps)
            throw Failure{"the sensitivities' integration reached its budget of " +
                          std::to_string(kMaxSteps) + " steps at t = " + significant_text(t_now) +
                          "; its last step was " + significant_text(step)};
          if (step < 1e-12 * std::max(1.0, std::fabs(t_now)))
            throw Failure{"the sensitivities' integration cannot meet its tolerance"};
        }
        Augmented at;
        stepper.calc_state(target, at);
        record(target, at, p, jets);
        y = at;
      }
    } catch (const odeint::step_adjustment_error&) {
      throw Failure{"the sensitivities' integration found no step size that meets its tolerance"};
    }
  }

  const experiment::Protocol& protocol_;
  const std::vector<int>& fields_;
  const DataSet& set_;
  const StopToken stop_;
  Eigen::MatrixXd& out_;
  int n_;
  Jet start_volume_;
};

template <int N>
void course_sensitivities_in(const experiment::Protocol& protocol, const std::vector<int>& fields,
                             const DataSet& set, StopToken stop, Eigen::MatrixXd& out) {
  SensitivityCourse<N>(protocol, fields, set, stop, out).run();
}

// The flux law over jets of each size is instantiated in
// sensitivity_jets_*.cpp, the course and its integrator in
// sensitivity_lanes_*.cpp.
extern template struct AugmentedRates<2>;
extern template struct AugmentedRates<5>;
extern template struct AugmentedRates<9>;
extern template struct AugmentedRates<kMaxFitted>;

}  // namespace cb::fit::detail
