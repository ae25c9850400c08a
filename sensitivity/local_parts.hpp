#pragma once
// The local coefficients' parts over jets, each in a unit of its own so that
// none is heavy to compile: the rows of the outputs formed over jets
// (steady_rows.cpp) and the slowest time's row by the complex step
// (slowest_time.cpp).

#include <Eigen/Core>
#include <vector>

#include "sensitivity/local.hpp"
#include "steady/derivatives.hpp"

namespace cb::sensitivity::detail {

using Derivatives = steady::SteadyDerivatives<kParamReals>;
using Jet = Derivatives::Jet;

// The rows of `c` for the outputs formed over jets, scaled.
void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<Jet>& p,
               const BasicCellState<Jet>& s, Eigen::MatrixXd& c);

// d ln tau / d ln p of the slowest time, in the constants `fields`; false
// where its eigenvalue's derivative is undefined.
bool slowest_time_row(const BasicModelParams<double>& p, const steady::SteadyState& state,
                      const Derivatives& d, const BasicCellState<Jet>& s,
                      const std::vector<int>& fields, Eigen::RowVectorXd& row);

}  // namespace cb::sensitivity::detail
