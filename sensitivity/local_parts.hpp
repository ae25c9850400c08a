#pragma once
// The local coefficients' parts over jets, each in a unit of its own so that
// none is heavy to compile: the rows of the outputs formed over jets
// (steady_rows.cpp) and the slowest time's row by the derivative along its
// eigenvector (slowest_time.cpp), whose eigenvectors
// (slowest_eigenvectors.cpp, left_eigenvector.cpp), rates (step_rates.cpp)
// and balance (step_balance.cpp) over those numbers are units of their own
// too.

#include <ceres/jet.h>

#include <Eigen/Core>
#include <complex>
#include <vector>

#include "sensitivity/local.hpp"
#include "steady/derivatives.hpp"

namespace cb::sensitivity::along {

// A number and its derivative along one direction, each a jet: what a
// complex step gives, exactly, with the jets' lanes kept together so that
// their arithmetic runs on whole vectors. From a double as a double
// converts, so that the model's T(1.0) is one.
template <class J>
struct Along {
  J a, d;
  Along() = default;
  Along(double value) : a(value), d(0.0) {}  // NOLINT(google-explicit-constructor)
  Along(const J& value, const J& derivative) : a(value), d(derivative) {}
};
template <class J>
Along<J> operator+(const Along<J>& x, const Along<J>& y) {
  return {x.a + y.a, x.d + y.d};
}
template <class J>
Along<J> operator-(const Along<J>& x, const Along<J>& y) {
  return {x.a - y.a, x.d - y.d};
}
template <class J>
Along<J> operator-(const Along<J>& x) {
  return {-x.a, -x.d};
}
template <class J>
Along<J> operator*(const Along<J>& x, const Along<J>& y) {
  return {x.a * y.a, x.a * y.d + x.d * y.a};
}
template <class J>
Along<J> operator/(const Along<J>& x, const Along<J>& y) {
  const J q = x.a / y.a;
  return {q, (x.d - q * y.d) / y.a};
}
template <class J>
bool operator==(const Along<J>& x, const Along<J>& y) {
  return x.a == y.a;
}
template <class J>
Along<J> exp(const Along<J>& x) {
  using ceres::exp;
  const J e = exp(x.a);
  return {e, e * x.d};
}

}  // namespace cb::sensitivity::along

namespace cb::sensitivity::detail {

using Derivatives = steady::SteadyDerivatives<kParamReals>;
using Jet = Derivatives::Jet;

// The rows of `c` for the outputs formed over jets, scaled, in the
// constants `fields` of `p`.
void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<double>& p,
               const std::vector<int>& fields, const BasicCellState<Jet>& s, Eigen::MatrixXd& c);

// The slowest time's numbers: jets in the state, U and the constants that
// enter the rates (all but kv and the four initial concentrations), each
// with the jet of its derivative along the eigenvector.
constexpr int kInRates = kParamReals - 5;
using Lanes = ceres::Jet<double, kIons + 1 + kInRates>;
using Step = along::Along<Lanes>;

// compute_rates and zero_current_balance over them.
void step_rates(const BasicModelParams<Step>& p, BasicCellState<Step>& s);
Step step_balance(const BasicModelParams<Step>& p, const BasicCellState<Step>& s);

// The slowest relaxation's right and left eigenvectors v and w of the rates'
// Jacobian at the steady state, and w^T v; false where they are not
// independent.
bool slowest_eigenvectors(const BasicModelParams<double>& p, const steady::SteadyState& state,
                          Eigen::Vector4cd& v, Eigen::Vector4cd& w, std::complex<double>& norm);

// Row k of the inverse of the right eigenvectors V, as a column: the left
// eigenvector of eigenvalue k; false where V is singular.
bool left_eigenvector(const Eigen::Matrix4cd& V, int k, Eigen::Vector4cd& w);

// d ln tau / d ln p of the slowest time, in the constants `fields`; false
// where its eigenvalue's derivative is undefined.
bool slowest_time_row(const BasicModelParams<double>& p, const steady::SteadyState& state,
                      const Derivatives& d, const BasicCellState<Jet>& s,
                      const std::vector<int>& fields, Eigen::RowVectorXd& row);

}  // namespace cb::sensitivity::detail
