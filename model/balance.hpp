#pragma once
// The zero-current balance: a function of the trial potential U whose root is
// the membrane potential,
//   S_in * exp(U) - S_out,
//   S_in  = pcl*cl0 + pk*k  + pna*na  + pl*l  + Pna/U + Pli/U,
//   S_out = pcl*cl  + pk*k0 + pna*na0 + pl*l0 + Pna/U + Pli/U,
// with the pump's net charge Pna = (beta*na)*(1 - 1/gamma) in its Na mode and
// Pli = (alpha*l)*(1 - 1/gamma) in its Li mode. It combines the channel terms
// with the charge the pump moves, and changes nothing.
//
// It is written once, in two halves: the parts that do not depend on U, and
// the value at U from them. The potential search forms the parts once per
// state and evaluates many potentials; the sums are formed in the same order
// either way, so every evaluation gives the same bits. The parts cannot fault
// where the whole would not: the search's first evaluation of every state is
// at the start of the range, far from U = 0, so whatever faults among the
// parts faults there first in either grouping.

#include <type_traits>

#include "model/cell.hpp"

namespace cb {

template <class T>
struct BalanceParts {
  T s_in_fixed;   // S_in up to the pump terms
  T s_out_fixed;  // S_out up to the pump terms
  T na_pump;      // Pna
  T li_pump;      // Pli
};

// A value as an operand of arithmetic in T: a plain double mixes with every
// number type as it is (so constants stay cheap beside jets); a value of
// another type becomes a T first.
template <class T, class X>
decltype(auto) operand(const X& x) {
  if constexpr (std::is_same_v<X, double> || std::is_same_v<X, T>) {
    return (x);
  } else {
    return T(x);
  }
}

// The number 1 for arithmetic with x: the plain literal wherever it mixes
// with x's type (so those types compute as they always have), else 1 of
// x's own type (jets over complex numbers).
template <class X>
auto one_for(const X&) {
  if constexpr (requires(const X& y) { 1.0 / y; }) {
    return 1.0;
  } else {
    return X(1.0);
  }
}

// The parts from parameters and state of any number type that converts to T.
template <class T, class P, class S>
BalanceParts<T> balance_parts(const P& p, const S& s) {
  auto v = [](const auto& x) -> decltype(auto) { return operand<T>(x); };
  BalanceParts<T> parts;
  const auto na_pumped = v(p.beta) * v(s.na);
  const auto inverse_gamma = one_for(v(p.gamma)) / v(p.gamma);
  const auto kept = one_for(inverse_gamma) - inverse_gamma;
  parts.na_pump = T(na_pumped * kept);
  const auto li_pumped = v(p.alpha) * v(s.l);
  parts.li_pump = T(li_pumped * kept);

  T s_in = T(v(p.pcl) * v(p.cl0));
  s_in = s_in + v(p.pk) * v(s.k);
  s_in = s_in + v(p.pna) * v(s.na);
  s_in = s_in + v(p.pl) * v(s.l);
  parts.s_in_fixed = s_in;

  T s_out = T(v(p.pcl) * v(s.cl));
  s_out = s_out + v(p.pk) * v(p.k0);
  s_out = s_out + v(p.pna) * v(p.na0);
  s_out = s_out + v(p.pl) * v(p.l0);
  parts.s_out_fixed = s_out;
  return parts;
}

// The balance at U, given exp(U).
template <class T>
[[gnu::always_inline]] inline T balance_at(const BalanceParts<T>& parts, T U, T exp_u) {
  const T pump_na = parts.na_pump / U;
  const T pump_li = parts.li_pump / U;
  const T s_in = (parts.s_in_fixed + pump_na) + pump_li;
  const T s_out = (parts.s_out_fixed + pump_na) + pump_li;
  const T rising = s_in * exp_u;
  return rising - s_out;
}

// The balance's slope in U at U, given exp(U): the pump terms go as 1 / U
// on both sides.
template <class T>
inline T balance_slope_at(const BalanceParts<T>& parts, T U, T exp_u) {
  const T pump_na = parts.na_pump / U;
  const T pump_li = parts.li_pump / U;
  const T s_in = (parts.s_in_fixed + pump_na) + pump_li;
  return s_in * exp_u - (pump_na + pump_li) / U * (exp_u - 1.0);
}

template <class P, class T>
T zero_current_balance(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                       std::type_identity_t<T> U) {
  SiteFor<T> site(Site::kBalance);
  using std::exp;
  const BalanceParts<T> parts = balance_parts<T>(p, s);
  return balance_at(parts, U, exp(U));
}

}  // namespace cb
