#pragma once
// The Jacobian of the four concentration rates in the concentrations, the
// potential following them through the zero-current condition (implicit
// function theorem: dU/dx = -(db/dx) / (db/dU) for the balance b), formed
// exactly with jets through the one flux law.

#include <ceres/jet.h>

#include <Eigen/Core>

#include "model/balance.hpp"
#include "model/flux_law.hpp"

namespace cb {

// At the state's concentrations and its potential s.U (which must solve the
// zero-current balance there), in any scalar type S that a jet can carry
// (double; complex for derivatives of the Jacobian itself). Rows and
// columns in the order Na, K, Li, Cl.
template <class S>
void rates_jacobian_into(const BasicModelParams<S>& p, const BasicCellState<S>& state,
                         S (&J)[kIons][kIons]) {
  using Jet = ceres::Jet<S, kIons + 1>;
  BasicCellState<Jet> s{};
  for (int i = 0; i < kIons; ++i)
    s.*kCellConcentration<Jet>[i] = Jet(state.*kCellConcentration<S>[i], i);
  s.U = Jet(state.U, kIons);
  compute_rates(p, s);
  const Jet balance = zero_current_balance(p, s, s.U);
  const Jet rate[kIons] = {s.prna, s.prk, s.prl, s.prcl};
  for (int i = 0; i < kIons; ++i)
    for (int k = 0; k < kIons; ++k)
      J[i][k] = rate[i].v[k] - rate[i].v[kIons] * balance.v[k] / balance.v[kIons];
}

inline Eigen::Matrix4d rates_jacobian(const BasicModelParams<double>& p,
                                      const BasicCellState<double>& state) {
  double entries[kIons][kIons];
  rates_jacobian_into(p, state, entries);
  Eigen::Matrix4d J;
  for (int i = 0; i < kIons; ++i)
    for (int k = 0; k < kIons; ++k)
      J(i, k) = entries[i][k];
  return J;
}

}  // namespace cb
