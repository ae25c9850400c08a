/*
 * Finds how a steady state's unknowns move with the logarithms of chosen constants. One jet pass
 * through the stored equations yields both Jacobians, with the unknowns' parts in slots 0 to m - 1
 * and the constants' from m on, and a linear solve turns them into dx_. The header's gradient and
 * chain then join dx_ to the parts carried by params_, x_ and amounts_, so compute must have
 * returned true before they are used.
 */
#include "steady/derivatives.hpp"

#include <Eigen/LU>
#include <cmath>

namespace cb::steady {

template <int N>
bool SteadyDerivatives<N>::compute(const BasicModelParams<double>& p,
                                   const std::vector<int>& fields, const SteadyState& state,
                                   std::string& why) {
  constexpr int m = kUnknowns;
  if (fields.size() > static_cast<std::size_t>(N)) {
    why = "more constants than the derivatives hold";
    return false;
  }
  if (!state.problem.equations.held_from_initial) {
    why =
        "an ion's amount was taken from the time stepper (it moves only with ions that wash "
        "out), so the steady state depends on the way there: its derivatives are undefined";
    return false;
  }
  // The channel fluxes divide by 1 - exp(U), which keeps only |U| / 2^-52
  // of its digits: near U = 0 their slope in U is rounding noise.
  if (std::fabs(state.state.U) < kSmallestPotential) {
    why =
        "U is within 1e-5 (RT/F units) of 0 there, where the channel fluxes' 1 - exp(U) has "
        "lost its digits: their derivatives are not reliable";
    return false;
  }
  n_ = static_cast<int>(fields.size());
  equations_ = state.problem.equations;
  // Every field is set here: no zeroed copy first.
  for (int i = 0; i < kParamReals; ++i)
    params_.*kParamFields<Jet>[i].field = Jet(p.*kParamFields<double>[i].field);
  params_.hp = p.hp;
  // Seeding with c itself rather than 1 makes the part a derivative in log c: a constant of 2.5
  // gets 2.5, and one of 0 gets a zero column.
  for (int j = 0; j < n_; ++j)
    (params_.*kParamFields<Jet>[fields[static_cast<std::size_t>(j)]].field).v[m + j] =
        p.*kParamFields<double>[fields[static_cast<std::size_t>(j)]].field;
  for (int i = 0; i < m; ++i)
    x_[i] = Jet(state.problem.unknowns[i], i);

  // The held values keep their own values and take the derivatives of the
  // initial amounts they follow.
  BasicCellState<Jet> initial{};
  initial_cell(params_, initial);
  Jet n0[kIons];
  for (int i = 0; i < kIons; ++i) {
    n0[i] = initial.*kCellConcentration<Jet>[i] * initial.VA;
    amounts_[i] = Jet(equations_.fixed_amount[i]);
    if (equations_.amount_from_initial[i]) amounts_[i].v = n0[i].v;
  }
  const auto rank = equations_.kept_value.size();
  Jet kept[16];
  for (Eigen::Index k = 0; k < rank; ++k) {
    kept[k] = Jet(equations_.kept_value[k]);
    for (int i = 0; i < kIons; ++i)
      kept[k].v += equations_.kept_from_initial(k, i) * n0[i].v;
  }

  Jet r[m];
  // The held values go in as jets so that Fc includes how the constants move them; the overload
  // taking plain numbers would hold them still.
  equations_.residuals(params_, x_, r, amounts_, kept);
  Eigen::Matrix<double, m, m> Fx;
  Eigen::Matrix<double, m, Eigen::Dynamic> Fc(m, n_);
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < m; ++k)
      Fx(i, k) = r[i].v[k];
    for (int j = 0; j < n_; ++j)
      Fc(i, j) = r[i].v[m + j];
  }
  const Eigen::FullPivLU<Eigen::Matrix<double, m, m>> lu(Fx);
  // Written as a negated comparison so that a NaN rcond is refused too.
  if (!Fx.allFinite() || lu.rank() < m || !(lu.rcond() > 1e-14)) {
    why = "the steady state's equations are singular there: its derivatives are undefined";
    return false;
  }
  dx_ = -lu.solve(Fc);
  if (!dx_.allFinite()) {
    why = "the steady state's derivatives are not finite there";
    return false;
  }
  return true;
}

// The body of compute is only in this file and the header declares these two sizes extern, so
// another N needs its own line here.
template class SteadyDerivatives<14>;
template class SteadyDerivatives<kParamReals>;

}  // namespace cb::steady
