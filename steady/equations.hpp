#pragma once
// The equations a steady state solves, F(x, p) = 0, written over any number
// type for the constants as well as for the unknowns, so that the steady
// state's derivatives in the constants follow by the implicit function
// theorem: dx/dp = -F_x^-1 F_p at the solution.
//
// The unknowns x are the logarithms of the ions' amounts per impermeant
// anion, n = c * VA, and U. With the medium's osmolarity S0 > 0 the volume is
// VA = (1 + sum n) / S0, so every trial state is physical. An ion held at 0
// or at its amount is a constant, with the trivial equation x_i = 0 for its
// unused unknown; a kept combination of amounts stands in place of the flux
// equation of one ion, whose flux follows from the others'.

#include <Eigen/Core>
#include <array>

#include "model/balance.hpp"
#include "model/flux_law.hpp"

namespace cb::steady {

inline constexpr int kSteadyUnknowns = kIons + 1;  // the four log amounts and U

struct SteadyEquations {
  std::array<bool, kIons> fixed{};
  std::array<double, kIons> fixed_amount{};
  // Per ion: which kept equation, q_k . n = kept_value[k], replaces its flux
  // equation, or -1.
  std::array<int, kIons> kept_row{};
  Eigen::Matrix<double, Eigen::Dynamic, kIons, Eigen::RowMajor, 16, kIons> kept;
  Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kIons, 1> kept_value;
  // Each equation over its size where the solve started, so that the
  // residuals compare with one tolerance.
  std::array<double, kIons> flux_scale{};
  double balance_scale = 1.0;
  double amount_scale = 1.0;
  // How the held values follow from the amounts n0 of the data file's
  // initial cell, for derivatives in the constants that set n0:
  // kept_value = kept_from_initial * n0, and fixed_amount[i] = n0[i] where
  // amount_from_initial[i] (0 otherwise). Not so where an amount was taken
  // from the time stepper: then `held_from_initial` is false.
  Eigen::Matrix<double, Eigen::Dynamic, kIons, Eigen::RowMajor, 16, kIons> kept_from_initial;
  std::array<bool, kIons> amount_from_initial{};
  bool held_from_initial = false;

  // The state the unknowns describe: concentrations, U, AV, VA and z.
  // P is double or the same type as T.
  template <class P, class T>
  BasicCellState<T> state(const BasicModelParams<P>& p, const T* x) const {
    return state(p, x, fixed_amount.data());
  }
  // The same with the fixed ions' amounts given (A is double or T).
  template <class P, class T, class A>
  BasicCellState<T> state(const BasicModelParams<P>& p, const T* x, const A* amounts) const {
    using std::exp;
    T n[kIons];
    T total = T(1.0);
    for (int i = 0; i < kIons; ++i) {
      n[i] = fixed[i] ? T(amounts[i]) : exp(x[i]);
      total = total + n[i];
    }
    BasicCellState<T> s{};
    // Constants that are plain numbers stay plain in the arithmetic: a jet
    // divided by a number is far cheaper than by a jet.
    s.VA = total / operand<T>(external_osmolarity(p));
    s.AV = T(1.0) / s.VA;
    for (int i = 0; i < kIons; ++i)
      s.*kCellConcentration<T>[i] = n[i] / s.VA;
    constexpr int na = static_cast<int>(Ion::kNa), k = static_cast<int>(Ion::kK),
                  li = static_cast<int>(Ion::kLi), cl = static_cast<int>(Ion::kCl);
    s.z = n[cl] - n[na] - n[k] - n[li];
    s.U = x[kIons];
    return s;
  }

  // The kSteadyUnknowns residuals: the zero-current balance, then per ion
  // its scaled net flux, its kept combination, or its trivial equation.
  template <class P, class T>
  void residuals(const BasicModelParams<P>& p, const T* x, T* r) const {
    residuals(p, x, r, fixed_amount.data(), kept_value.data());
  }
  // The same with the held values given (A is double or T).
  template <class P, class T, class A>
  void residuals(const BasicModelParams<P>& p, const T* x, T* r, const A* amounts,
                 const A* kept_values) const {
    const BasicCellState<T> s = state(p, x, amounts);
    r[0] = zero_current_balance(p, s, s.U) / balance_scale;
    const NetFluxes<T> j = net_fluxes(p, s, s.U);
    const T flux[kIons] = {j.jna, j.jk, j.jl, j.jcl};
    for (int i = 0; i < kIons; ++i) {
      const int k = kept_row[i];
      if (fixed[i]) {
        r[1 + i] = x[i];
      } else if (k >= 0) {
        T combination = -T(kept_values[k]);
        for (int m = 0; m < kIons; ++m)
          if (!fixed[m])
            combination = combination + kept(k, m) * (s.*kCellConcentration<T>[m] * s.VA);
        r[1 + i] = combination / amount_scale;
      } else {
        r[1 + i] = flux[i] / flux_scale[i];
      }
    }
  }
};

}  // namespace cb::steady
