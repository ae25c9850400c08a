#pragma once
// The adaptive course's methods behind one interface, so that one stepping
// loop runs any of them: initialize at a stage's start, aim at the next row's
// time, step until the current time reaches it, then take the state there.
// Internal to the course.

#include <algorithm>
#include <array>
#include <utility>

#include <boost/math/special_functions/binomial.hpp>
#include <boost/numeric/odeint/stepper/bulirsch_stoer_dense_out.hpp>
#include <boost/numeric/odeint/stepper/controlled_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/dense_output_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/generation.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_fehlberg78.hpp>
#include <cmath>

#include "model/cell.hpp"
#include "model/flux_law.hpp"

// Boost.Math's binomial coefficient in doubles copies its table of long
// double factorials onto the stack at every call: a third of the
// Bulirsch-Stoer steps' time, for the small coefficients of its dense
// output. The same exact integers, by the product formula: each partial
// product is itself a binomial coefficient, exact in a double.
template <>
inline double boost::math::binomial_coefficient<double>(unsigned n, unsigned k) {
  if (k > n) return 0.0;
  k = std::min(k, n - k);
  double c = 1.0;
  for (unsigned i = 1; i <= k; ++i)
    c = c * static_cast<double>(n - k + i) / static_cast<double>(i);
  return c;
}

namespace cb::experiment::detail {

namespace odeint = boost::numeric::odeint;
using CourseState = std::array<double, kIons>;  // na, k, l, cl

// One of Boost.Odeint's dense-output steppers in the form the course's
// loop drives: steps that pick their own size, the state between them.
template <class Stepper>
class DenseOutput {
 public:
  void initialize(const CourseState& x, double t, double dt) { stepper_.initialize(x, t, dt); }
  void aim(double /*t*/) {}
  template <class System>
  void do_step(System system) {
    stepper_.do_step(system);
  }
  void calc_state(double t, CourseState& x) { stepper_.calc_state(t, x); }
  double current_time() const { return stepper_.current_time(); }
  double previous_time() const { return stepper_.previous_time(); }
  double current_time_step() const { return stepper_.current_time_step(); }

 protected:
  explicit DenseOutput(Stepper stepper) : stepper_(std::move(stepper)) {}

 private:
  Stepper stepper_;
};

// Dormand-Prince 5(4) with its dense output (fourth order between steps).
class Dopri5
    : public DenseOutput<
          odeint::result_of::make_dense_output<odeint::runge_kutta_dopri5<CourseState>>::type> {
 public:
  Dopri5(double atol, double rtol, double max_step)
      : DenseOutput(odeint::make_dense_output(atol, rtol, max_step,
                                              odeint::runge_kutta_dopri5<CourseState>())) {}
};

// Bulirsch-Stoer extrapolation of the modified midpoint rule, of order up to
// 16, with its dense output (an interpolating polynomial of matching order).
class BulirschStoer : public DenseOutput<odeint::bulirsch_stoer_dense_out<CourseState>> {
 public:
  BulirschStoer(double atol, double rtol, double max_step)
      : DenseOutput(
            odeint::bulirsch_stoer_dense_out<CourseState>(atol, rtol, 1.0, 1.0, max_step, true)) {}
};

// odeint copies a default-made Fehlberg stepper whose scratch states are not
// yet set (they are before any use); GCC warns of the copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Runge-Kutta-Fehlberg 7(8) has no dense output: its steps stop exactly at
// each row's time, a step that would pass it cut short to land on it.
class Fehlberg78 {
 public:
  Fehlberg78(double atol, double rtol, double max_step)
      : stepper_(odeint::make_controlled(atol, rtol, max_step,
                                         odeint::runge_kutta_fehlberg78<CourseState>())) {}
  void initialize(const CourseState& x, double t, double dt) {
    x_ = x;
    t_ = previous_ = t;
    dt_ = dt;
  }
  void aim(double t) { target_ = t; }
  template <class System>
  void do_step(System system) {
    // As odeint's own integrators do: a step that fails this often in a row
    // has no size that meets the tolerance.
    for (int failures = 0; failures < 500; ++failures) {
      const double left = target_ - t_;
      const bool lands = dt_ >= left;
      double t = t_, dt = lands ? left : dt_;
      // Two even steps where one full step would leave a sliver.
      if (!lands && 2.0 * dt_ > left) dt = 0.5 * left;
      CourseState x = x_;
      if (stepper_.try_step(system, x, t, dt) == odeint::success) {
        previous_ = t_;
        x_ = x;
        t_ = lands ? target_ : t;
        // A step cut short says little about the size the next may take.
        dt_ = lands ? std::max(dt_, dt) : dt;
        return;
      }
      dt_ = dt;
    }
    throw odeint::step_adjustment_error("Fehlberg 7(8): no step size meets the tolerance");
  }
  // Only at a time the steps stopped at: the current one.
  void calc_state(double /*t*/, CourseState& x) { x = x_; }
  double current_time() const { return t_; }
  double previous_time() const { return previous_; }
  double current_time_step() const { return dt_; }

 private:
  odeint::result_of::make_controlled<odeint::runge_kutta_fehlberg78<CourseState>>::type stepper_;
  CourseState x_{};
  double t_ = 0.0, previous_ = 0.0, dt_ = 0.0, target_ = 0.0;
};

#pragma GCC diagnostic pop

}  // namespace cb::experiment::detail
