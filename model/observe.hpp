#pragma once
// The values of the observables of model/observables.hpp, over any number
// type: doubles for the tools' columns, jets for the fit's derivatives.

#include <ceres/jet.h>

#include <cmath>
#include <type_traits>

#include "model/balance.hpp"
#include "model/flux_law.hpp"
#include "model/observables.hpp"
#include "model/potential_double.hpp"

namespace cb {

// ------------------------------------------------------------ values

// The plain double inside a number of any of the types observed.
inline double plain_value(double x) {
  return x;
}
template <class U, int N>
double plain_value(const ceres::Jet<U, N>& x) {
  return x.a;
}

// The zero-current potential of the state's composition under constants p,
// found as the batch program finds it; its derivatives, where T carries
// them, follow the composition and the constants through the zero-current
// condition. Not a number where the balance has no sign change.
template <class T>
T zero_current_potential(const BasicModelParams<T>& p, const BasicCellState<T>& s) {
  BasicModelParams<double> plain_p{};
  for (int i = 0; i < kParamReals; ++i)
    plain_p.*kParamFields<double>[i].field = plain_value(p.*kParamFields<T>[i].field);
  plain_p.hp = p.hp;
  BasicCellState<double> plain_s{};
  for (int i = 0; i < kIons; ++i)
    plain_s.*kCellConcentration<double>[i] = plain_value(s.*kCellConcentration<T>[i]);
  plain_s.AV = plain_value(s.AV);
  plain_s.VA = plain_value(s.VA);
  plain_s.z = plain_value(s.z);
  const PlainPotential found = plain_membrane_potential(plain_p, plain_s);
  if (!found.U) return T(std::nan(""));
  const double U0 = *found.U;
  if constexpr (std::is_same_v<T, double>) {
    return U0;
  } else {
    // One Newton step from the root, U0 - b / b_U, whose value is U0 and
    // whose derivatives are -b' / b_U.
    using Scalar = ceres::Jet<double, 1>;
    const BasicCellState<Scalar> at = state_as<Scalar>(plain_s);
    const double b_U = zero_current_balance(plain_p, at, Scalar(U0, 0)).v[0];
    const T b = zero_current_balance(p, s, T(U0));
    return T(U0) - (b - T(plain_value(b))) / b_U;
  }
}

namespace observables_detail {

template <class T>
T total_flux(const BasicModelParams<T>& p, const BasicCellState<T>& s, const TableTerms<T>& f,
             FluxDirection direction, Ion ion) {
  T sum = T(0.0);
  for (int w = 0; w < kPathways; ++w)
    sum = sum + pathway_flux(p, s, s.U, f, direction, ion, static_cast<Pathway>(w));
  return sum;
}

// The observable without block or ratio, with the table terms at s.
template <class T>
T plain_observable(const Observable& o, const BasicModelParams<T>& p, const BasicCellState<T>& s,
                   const T& start_volume, const TableTerms<T>& f) {
  switch (o.quantity) {
    case Quantity::kPotential:
      return s.U * kMillivoltsPerUnit.value();
    case Quantity::kConcentration:
      return cell_concentration(o.ion, s);
    case Quantity::kVolume:
      return s.VA;
    case Quantity::kCharge:
      return s.z;
    case Quantity::kImpermeant:
      return s.AV;
    case Quantity::kRelativeVolume:
      return s.VA / start_volume;
    case Quantity::kAmount:
      return cell_concentration(o.ion, s) * s.VA;
    case Quantity::kNet: {
      const NetFluxes<T> j = net_fluxes(p, s, s.U);
      const T flux[kIons] = {j.jna, j.jk, j.jl, j.jcl};
      return flux[static_cast<int>(o.ion)];
    }
    case Quantity::kPathway:
      return pathway_flux(p, s, s.U, f, o.direction, o.ion, o.pathway);
    case Quantity::kTotal:
      return total_flux(p, s, f, o.direction, o.ion);
    case Quantity::kOsor:
    case Quantity::kRatio:
      break;
  }
  const OsorRatio<T> r = osor_ratio(p, s, s.U, f.D);
  return r.defined ? r.value : T(std::nan(""));
}

template <class T>
T plain_observable(const Observable& o, const BasicModelParams<T>& p, const BasicCellState<T>& s,
                   const T& start_volume) {
  return plain_observable(o, p, s, start_volume, table_terms(p, s, s.U));
}

}  // namespace observables_detail

// The observable at a state whose concentrations, U (the zero-current
// potential under p), AV, VA and z are set; `start_volume` is VA at the
// data set's start. Not a number where it is undefined (OSOR or a ratio
// over 0, a block under which the balance has no sign change).
namespace observables_detail {

// The value under the observable's block, at the block's own potential.
template <class T>
T under_block(const Observable& o, const BasicModelParams<T>& p, const BasicCellState<T>& s,
              const T& start_volume) {
  const BasicModelParams<T> blocked = blocked_params(p, o.block);
  BasicCellState<T> under = s;
  under.U = zero_current_potential(blocked, s);
  return plain_observable(o, blocked, under, start_volume);
}

// X[-block] / X[block] of one X: what the block leaves is the same on both
// sides.
inline bool removed_over_left(const Observable& top, const Observable& bottom) {
  return top.block_use == BlockUse::kRemoved && bottom.block_use == BlockUse::kUnder &&
         top.quantity == bottom.quantity && top.ion == bottom.ion &&
         top.pathway == bottom.pathway && top.direction == bottom.direction &&
         top.block.name == bottom.block.name;
}

}  // namespace observables_detail

// `f`, where given, holds the table terms at s under p, for many
// observables of one state.
template <class T>
T observe(const Observable& o, const BasicModelParams<T>& p, const BasicCellState<T>& s,
          const T& start_volume, const TableTerms<T>& f) {
  using namespace observables_detail;
  if (o.quantity == Quantity::kRatio) {
    if (removed_over_left(o.ratio[0], o.ratio[1])) {
      const T left = under_block(o.ratio[1], p, s, start_volume);
      return (plain_observable(o.ratio[0], p, s, start_volume, f) - left) / left;
    }
    return observe(o.ratio[0], p, s, start_volume, f) / observe(o.ratio[1], p, s, start_volume, f);
  }
  if (o.block_use == BlockUse::kNone) return plain_observable(o, p, s, start_volume, f);
  const T left = under_block(o, p, s, start_volume);
  if (o.block_use == BlockUse::kUnder) return left;
  return plain_observable(o, p, s, start_volume, f) - left;
}
template <class T>
T observe(const Observable& o, const BasicModelParams<T>& p, const BasicCellState<T>& s,
          const T& start_volume) {
  return observe(o, p, s, start_volume, table_terms(p, s, s.U));
}

}  // namespace cb
