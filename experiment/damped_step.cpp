// The Jacobian's jets, kept apart from the course's other units (and from
// the eigenvalue solver) for their cost to compile.

#include "experiment/course.hpp"
#include "experiment/stage_stepping.hpp"
#include "model/jacobian.hpp"
#include "model/potential_double.hpp"

namespace cb::experiment {

// An explicit method near rest takes steps as long as its stability allows,
// and its error control then keeps the state wandering at the level of the
// tolerance.
double largest_damped_step(const BasicModelParams<double>& p, BasicCellState<double> s,
                           double span) {
  const PlainPotential potential = plain_membrane_potential(p, s);
  if (!potential.U) return span;
  s.U = *potential.U;
  const Eigen::Matrix4d J = rates_jacobian(p, s);
  if (!J.allFinite()) return span;
  const double fastest = detail::largest_eigenvalue_magnitude(J);
  return fastest > 0.0 ? std::min(span, 2.0 / fastest) : span;
}

}  // namespace cb::experiment
