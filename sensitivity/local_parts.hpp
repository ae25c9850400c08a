#pragma once
// The local coefficients' parts over jets, each in a unit of its own so that
// none is heavy to compile: the rows of the outputs formed over jets
// (steady_rows.cpp) and the slowest time's row by the complex step
// (slowest_time.cpp), whose eigenvectors (slowest_eigenvectors.cpp,
// left_eigenvector.cpp), rates (step_rates.cpp) and balance
// (step_balance.cpp) over complex jets are units of their own too.

#include <Eigen/Core>
#include <complex>
#include <vector>

#include "sensitivity/local.hpp"
#include "steady/derivatives.hpp"

namespace cb::sensitivity::detail {

using Derivatives = steady::SteadyDerivatives<kParamReals>;
using Jet = Derivatives::Jet;

// The rows of `c` for the outputs formed over jets, scaled.
void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<Jet>& p,
               const BasicCellState<Jet>& s, Eigen::MatrixXd& c);

// The complex step's numbers: jets in the state, U and the constants that
// enter the rates (all but kv and the four initial concentrations).
constexpr int kInRates = kParamReals - 5;
using Step = ceres::Jet<std::complex<double>, kIons + 1 + kInRates>;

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
