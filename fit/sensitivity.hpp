#pragma once
// Derivatives of what a fit observes in the logarithms of the fitted
// constants, d g / d log c = c * d g / d c.
//
// At a steady state by the implicit function theorem, through the steady
// state's own derivatives (steady/derivatives.hpp).
//
// Along a time course by forward sensitivity equations integrated with the
// state: S = dx/dc obeys dS/dt = J_x S + J_c, where J is the rates' Jacobian
// with the potential eliminated through the zero-current condition
// (dU = -(b_x dx + b_c dc) / b_U for the balance b). The state and its
// sensitivities are integrated together, by Dormand-Prince 5(4) under the
// protocol's tolerances on both (jets do not pass through a step-size
// control), or by the batch program's Euler step of 0.1, whose own
// derivative that then is.

#include <Eigen/Core>
#include <string>
#include <vector>

#include <ceres/jet.h>

#include "fit/description.hpp"
#include "fit/observable.hpp"
#include "steady/derivatives.hpp"
#include "steady/steady_state.hpp"

namespace cb::fit {

// At most every fittable constant at once.
inline constexpr int kMaxFitted = 14;

// The steady state's derivatives (steady/derivatives.hpp) of what a fit
// observes.
class SteadySensitivity : public steady::SteadyDerivatives<kMaxFitted> {
 public:
  // One entry per fitted constant.
  Eigen::RowVectorXd gradient(const Observable& o) const {
    return SteadyDerivatives::gradient(
        [&](const auto& p, const auto& s) { return observe(o, p, s, s.VA); });
  }
};

// The derivatives of a protocol data set's measurements, one row each in
// the order of set.measurements, for `protocol` (the set's, with the fitted
// constants in its base). False with the reason where the course cannot be
// integrated.
// A stop of `stop` ends it at the next step (RunInterrupted).
bool course_sensitivities(const experiment::Protocol& protocol, const std::vector<int>& fields,
                          const DataSet& set, StopToken stop, Eigen::MatrixXd& out,
                          std::string& why);

}  // namespace cb::fit
