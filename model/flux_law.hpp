#pragma once
// The flux law: every pathway's flux of every ion, the net flux of each ion,
// and the volume-corrected rates of change of the four cell concentrations.
// Fluxes are positive into the cell. Each term is written once, here, as a
// template over the number type; the net fluxes, the three tables of the
// results file, OSOR and the tools all form their values from these
// definitions.
//
// Every expression is formed left to right in the grouping shown, one
// operation at a time, so that with the checked reals the faults arise in the
// order of the formulas and every bit of the batch program's output stays as
// it has always been.

#include <array>
#include <string_view>
#include <utility>

#include "model/cell.hpp"

// The terms below are small and called with constant ions and pathways from
// the net fluxes, the hot path of every step: inlined there, their switches
// fold away.
#define CB_INLINE [[gnu::always_inline]] inline

namespace cb {

// ---------------------------------------------------------------- channel

// A constant-field channel flux perm * U * driving / D, with D = 1 - exp(U).
// Where D is exactly 0 (U indistinguishable from 0, exp(U) == 1) it takes its
// limit for U -> 0, -(perm * driving), instead of dividing by zero.
template <class P, class T, class X>
CB_INLINE T channel_flux(P perm, T U, X driving, T D) {
  if (D == T(0.0)) return T(-(perm * driving));
  const T scaled = perm * U;
  return (scaled * driving) / D;
}

// A cation's channel efflux, perm * U * c * exp(U) / D in that grouping, with
// the same limit where D is exactly 0.
template <class P, class T>
CB_INLINE T cation_channel_efflux(P perm, T U, T c, T exp_u, T D) {
  if (D == T(0.0)) return -(perm * (c * exp_u));
  const T scaled = perm * U;
  return ((scaled * c) * exp_u) / D;
}

// Each ion's channel permeability, medium and cell concentration, in the
// order of the Ion values.
template <class T>
inline constexpr T BasicModelParams<T>::*kPermeability[kIons] = {
    kParamFields<T>[kIonNames[0].channel_field].field,
    kParamFields<T>[kIonNames[1].channel_field].field,
    kParamFields<T>[kIonNames[2].channel_field].field,
    kParamFields<T>[kIonNames[3].channel_field].field};
template <class T>
inline constexpr T BasicModelParams<T>::*kMediumConcentration[kIons] = {
    kParamFields<T>[kIonNames[0].medium_field].field,
    kParamFields<T>[kIonNames[1].medium_field].field,
    kParamFields<T>[kIonNames[2].medium_field].field,
    kParamFields<T>[kIonNames[3].medium_field].field};
template <class T>
inline constexpr T BasicCellState<T>::*kCellConcentration[kIons] = {
    &BasicCellState<T>::na, &BasicCellState<T>::k, &BasicCellState<T>::l, &BasicCellState<T>::cl};

template <class T>
CB_INLINE T channel_permeability(Ion ion, const BasicModelParams<T>& p) {
  return p.*kPermeability<T>[static_cast<int>(ion)];
}
template <class T>
CB_INLINE T medium_concentration(Ion ion, const BasicModelParams<T>& p) {
  return p.*kMediumConcentration<T>[static_cast<int>(ion)];
}
template <class T>
CB_INLINE T cell_concentration(Ion ion, const BasicCellState<T>& s) {
  return s.*kCellConcentration<T>[static_cast<int>(ion)];
}

// What drives an ion through the channel: exp(U) * x - x0 for a cation, and
// x - exp(U) * x0 for the anion Cl, where the potential acts the other way.
template <class P, class T>
CB_INLINE T channel_driving(Ion ion, const BasicModelParams<P>& p, const BasicCellState<T>& s,
                            T exp_u) {
  if (ion == Ion::kCl) return s.cl - exp_u * p.cl0;
  return exp_u * cell_concentration(ion, s) - medium_concentration(ion, p);
}

// An ion's net channel flux.
template <class P, class T>
CB_INLINE T channel_net(Ion ion, const BasicModelParams<P>& p, const BasicCellState<T>& s, T U,
                        T exp_u, T D) {
  return channel_flux(channel_permeability(ion, p), U, channel_driving(ion, p, s, exp_u), D);
}

// Its one-way parts: the influx is driven by the medium's concentration
// alone (for Cl times exp(U)), the efflux by the cell's.
template <class P, class T>
T channel_influx(Ion ion, const BasicModelParams<P>& p, T U, T exp_u, T D) {
  if (ion == Ion::kCl) return channel_flux(p.pcl, U, -p.cl0 * exp_u, D);
  return channel_flux(channel_permeability(ion, p), U, -medium_concentration(ion, p), D);
}
template <class P, class T>
T channel_efflux(Ion ion, const BasicModelParams<P>& p, const BasicCellState<T>& s, T U, T exp_u,
                 T D) {
  if (ion == Ion::kCl) return channel_flux(p.pcl, U, s.cl, D);
  return cation_channel_efflux(channel_permeability(ion, p), U, cell_concentration(ion, s), exp_u,
                               D);
}

// ----------------------------------------------------------- cotransport

// The five cotransporters in the order the results file's net table lists
// them. Each moves its ions together in fixed numbers per cycle.
enum class Cotransporter { kNaCl, kLiCl, kKCl, kNaK2Cl, kLiK2Cl };
inline constexpr int kCotransporters = 5;

template <class T>
CB_INLINE T cotransport_rate(Cotransporter c, const BasicModelParams<T>& p) {
  switch (c) {
    case Cotransporter::kNaCl:
      return p.inc;
    case Cotransporter::kLiCl:
      return p.ilc;
    case Cotransporter::kKCl:
      return p.ikc;
    case Cotransporter::kNaK2Cl:
      return p.inkcc;
    case Cotransporter::kLiK2Cl:
      break;
  }
  return p.ilkcc;
}

// Calls `f` with the concentrations one cycle carries, in the order their
// product is formed: outside from the medium's values, inside from the cell's.
template <class T, class F>
CB_INLINE T with_carried_outside(Cotransporter c, const BasicModelParams<T>& p, F f) {
  switch (c) {
    case Cotransporter::kNaCl:
      return f(p.na0, p.cl0);
    case Cotransporter::kLiCl:
      return f(p.l0, p.cl0);
    case Cotransporter::kKCl:
      return f(p.k0, p.cl0);
    case Cotransporter::kNaK2Cl:
      return f(p.na0, p.k0, p.cl0, p.cl0);
    case Cotransporter::kLiK2Cl:
      break;
  }
  return f(p.l0, p.k0, p.cl0, p.cl0);
}
template <class T, class F>
CB_INLINE T with_carried_inside(Cotransporter c, const BasicCellState<T>& s, F f) {
  switch (c) {
    case Cotransporter::kNaCl:
      return f(s.na, s.cl);
    case Cotransporter::kLiCl:
      return f(s.l, s.cl);
    case Cotransporter::kKCl:
      return f(s.k, s.cl);
    case Cotransporter::kNaK2Cl:
      return f(s.na, s.k, s.cl, s.cl);
    case Cotransporter::kLiK2Cl:
      break;
  }
  return f(s.l, s.k, s.cl, s.cl);
}

template <class T>
CB_INLINE T cotransport_inside(Cotransporter c, const BasicCellState<T>& s) {
  return with_carried_inside(c, s, [](auto... x) { return (... * x); });
}

// The net flux of the cycle's first ion (Cl moves once per Cl in the cycle):
// (outside product - inside product) * rate.
template <class P, class T>
CB_INLINE T cotransport_net(Cotransporter c, const BasicModelParams<P>& p,
                            const BasicCellState<T>& s) {
  const P outside = with_carried_outside(c, p, [](auto... x) { return (... * x); });
  const T inside = cotransport_inside(c, s);
  return (outside - inside) * cotransport_rate(c, p);
}

// The influx, rate * outside product, formed from the rate on. The Cl row of
// the influx table doubles the rate first (2 * rate * ...), which in the
// checked reals is not always the double of the single value, so the
// coefficient is the caller's.
template <class T>
T cotransport_influx(Cotransporter c, const BasicModelParams<T>& p, T coefficient) {
  return with_carried_outside(c, p, [&](auto... x) { return (coefficient * ... * x); });
}

// The efflux, -(inside product) * rate.
template <class P, class T>
T cotransport_efflux(Cotransporter c, const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  const T inside = cotransport_inside(c, s);
  return -inside * cotransport_rate(c, p);
}

// ------------------------------------------------------------- exchange

// Li-Na exchange as it enters the Na flux: (na0 * l - na * l0) * kln; the Li
// flux is its negative.
template <class P, class T>
CB_INLINE T li_na_exchange(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  const T li_out = p.na0 * s.l;
  const T na_out = s.na * p.l0;
  return (li_out - na_out) * p.kln;
}
// Its one-way parts: Na in for Li out, kln * na0 * l; Li in for Na out,
// kln * na * l0. Each ion's efflux is the negative of the other's influx.
template <class P, class T>
T li_na_exchange_na_in(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return p.kln * p.na0 * s.l;
}
template <class P, class T>
T li_na_exchange_li_in(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return p.kln * s.na * p.l0;
}

// Na-Na exchange moves equal amounts both ways and no net flux:
// influx knn * na * na0, efflux -knn * na0 * na.
template <class P, class T>
T na_na_exchange_influx(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return p.knn * s.na * p.na0;
}
template <class P, class T>
T na_na_exchange_efflux(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return -p.knn * p.na0 * s.na;
}

// ----------------------------------------------------------------- pump

// Na mode: beta * na out, beta / gamma * na of K in. Li mode: alpha * l out,
// alpha / gamma * l of K in. The pump moves K only inward.
template <class P, class T>
CB_INLINE T pump_na_out(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return p.beta * s.na;
}
template <class P, class T>
CB_INLINE T pump_na_mode_k_in(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return (p.beta / p.gamma) * s.na;
}
template <class P, class T>
CB_INLINE T pump_li_out(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return p.alpha * s.l;
}
template <class P, class T>
CB_INLINE T pump_li_mode_k_in(const BasicModelParams<P>& p, const BasicCellState<T>& s) {
  return (p.alpha / p.gamma) * s.l;
}

// ----------------------------------------------------------- net fluxes

template <class T>
struct NetFluxes {
  T jna, jk, jl, jcl;
};

// The four net fluxes at the state's concentrations and the potential U,
// with exp(U) already formed.
template <class P, class T>
CB_INLINE NetFluxes<T> net_fluxes_with_exp(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                                           std::type_identity_t<T> U,
                                           std::type_identity_t<T> exp_u) {
  const T D = T(1.0) - exp_u;

  const T NC = cotransport_net(Cotransporter::kNaCl, p, s);
  const T KC = cotransport_net(Cotransporter::kKCl, p, s);
  const T NKCC = cotransport_net(Cotransporter::kNaK2Cl, p, s);
  const T LKCC = cotransport_net(Cotransporter::kLiK2Cl, p, s);
  const T LC = cotransport_net(Cotransporter::kLiCl, p, s);

  NetFluxes<T> j;
  j.jna = channel_net(Ion::kNa, p, s, U, exp_u, D) + NC;
  j.jna = j.jna + NKCC;
  j.jna = j.jna - pump_na_out(p, s);
  j.jna = j.jna + li_na_exchange(p, s);

  j.jk = channel_net(Ion::kK, p, s, U, exp_u, D) + NKCC;
  j.jk = j.jk + pump_na_mode_k_in(p, s);
  j.jk = j.jk + pump_li_mode_k_in(p, s);
  j.jk = j.jk + KC;
  j.jk = j.jk + LKCC;

  j.jl = channel_net(Ion::kLi, p, s, U, exp_u, D) + LC;
  j.jl = j.jl + LKCC;
  j.jl = j.jl - li_na_exchange(p, s);
  j.jl = j.jl - pump_li_out(p, s);

  j.jcl = channel_net(Ion::kCl, p, s, U, exp_u, D) + NC;
  j.jcl = j.jcl + T(2.0) * NKCC;
  j.jcl = j.jcl + KC;
  j.jcl = j.jcl + T(2.0) * LKCC;
  j.jcl = j.jcl + LC;
  return j;
}

// The four net fluxes at the state's concentrations and the potential U.
// Flattened: with the terms forced inline, a jet's own small operations
// would otherwise be left as calls once the function grows large.
template <class P, class T>
[[gnu::flatten]] NetFluxes<T> net_fluxes(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                                         std::type_identity_t<T> U) {
  SiteFor<T> site(Site::kRates);
  using std::exp;
  return net_fluxes_with_exp(p, s, U, exp(U));
}

// ---------------------------------------------------------------- rates

// An ion's own net flux less its share of the total, which the isosmotic
// volume change spreads over every ion: (1 - c/S0) * own - c/S0 * others,
// the other three summed in the order given. Each piece is written once;
// the rate is formed from them in the order share, 1 - share, its product
// with own, the others' sum, and the difference.
template <class P, class T>
CB_INLINE T volume_share_of(T c, P S0) {
  // c/S0 is formed once: the second quotient the formula shows is the same
  // value, and could not fault where the first did not.
  return c / S0;
}
template <class T>
CB_INLINE T volume_kept_of(T share) {
  return T(1.0) - share;
}
template <class T>
CB_INLINE T others_sum(T first, T second, T third) {
  return (first + second) + third;
}
template <class T>
CB_INLINE T volume_corrected_from(T own_part, T share, T others) {
  return own_part - share * others;
}

template <class P, class T>
CB_INLINE T volume_corrected(T c, P S0, T own, T first, T second, T third) {
  const T share = volume_share_of(c, S0);
  const T own_part = volume_kept_of(share) * own;
  const T others = others_sum(first, second, third);
  return volume_corrected_from(own_part, share, others);
}

// The ions in the order their rates are formed, and the fluxes each rate
// takes: its own, then the other three in the order they are summed.
inline constexpr Ion kRateOrder[kIons] = {Ion::kNa, Ion::kK, Ion::kCl, Ion::kLi};

template <class T>
struct RateOperands {
  T own, first, second, third;
};

template <class T>
CB_INLINE RateOperands<T> rate_operands(Ion ion, const NetFluxes<T>& j) {
  switch (ion) {
    case Ion::kNa:
      return {j.jna, j.jk, j.jcl, j.jl};
    case Ion::kK:
      return {j.jk, j.jna, j.jcl, j.jl};
    case Ion::kCl:
      return {j.jcl, j.jk, j.jna, j.jl};
    case Ion::kLi:
      break;
  }
  return {j.jl, j.jk, j.jcl, j.jna};
}

template <class T>
CB_INLINE T& rate_of(Ion ion, BasicCellState<T>& s) {
  switch (ion) {
    case Ion::kNa:
      return s.prna;
    case Ion::kK:
      return s.prk;
    case Ion::kCl:
      return s.prcl;
    case Ion::kLi:
      break;
  }
  return s.prl;
}

// The four rates from the net fluxes, into s.
template <class P, class T>
CB_INLINE void concentration_rates(const BasicModelParams<P>& p, BasicCellState<T>& s,
                                   const NetFluxes<T>& j) {
  const P S0 = external_osmolarity(p);
  T rates[kIons];
  for (int k = 0; k < kIons; ++k) {
    const Ion ion = kRateOrder[k];
    const RateOperands<T> f = rate_operands(ion, j);
    rates[k] = volume_corrected(cell_concentration(ion, s), S0, f.own, f.first, f.second, f.third);
  }
  for (int k = 0; k < kIons; ++k)
    rate_of(kRateOrder[k], s) = rates[k];
}

// Everything of the rates that no ion's own net flux enters, for a step
// that forms the rest apart: the net fluxes, AV, VA and z, and per rate (in
// kRateOrder) its share c/S0, 1 - share and the others' sum. Formed in the
// order the full rates form them, but that each rate's product of 1 - share
// with its own flux comes after the others' sum here.
template <class T>
struct RateParts {
  NetFluxes<T> j;
  T AV, VA, z;
  T share[kIons], kept[kIons], others[kIons];
};

template <class P, class T>
CB_INLINE RateParts<T> rate_parts(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                                  std::type_identity_t<T> U, std::type_identity_t<T> exp_u) {
  RateParts<T> r;
  r.j = net_fluxes_with_exp(p, s, U, exp_u);
  r.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  r.VA = relative_volume(r.AV);
  r.z = impermeant_charge(s, r.VA);
  const P S0 = external_osmolarity(p);
  for (int k = 0; k < kIons; ++k) {
    const Ion ion = kRateOrder[k];
    const RateOperands<T> f = rate_operands(ion, r.j);
    r.share[k] = volume_share_of(cell_concentration(ion, s), S0);
    r.kept[k] = volume_kept_of(r.share[k]);
    r.others[k] = others_sum(f.first, f.second, f.third);
  }
  return r;
}

// Writes AV, VA, z and the four rates into s from its concentrations and
// the net fluxes.
template <class P, class T>
CB_INLINE void rates_from_fluxes(const BasicModelParams<P>& p, BasicCellState<T>& s,
                                 const NetFluxes<T>& j) {
  SiteFor<T> site(Site::kRates);
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
  concentration_rates(p, s, j);
}

// Writes AV, VA, z and the four rates into s from its concentrations and U.
template <class P, class T>
void compute_rates(const BasicModelParams<P>& p, BasicCellState<T>& s) {
  const NetFluxes<T> j = net_fluxes(p, s, s.U);
  rates_from_fluxes(p, s, j);
}

// -------------------------------------------------- the pathway tables

// What the table entries are formed from at one state and potential, formed
// once before any entry: exp(U), D and the cotransport terms, in this order.
template <class T>
struct TableTerms {
  T exp_u, D;
  T net[kCotransporters];     // NC, LC, KC, NKCC, LKCC
  T efflux[kCotransporters];  // ENC, ELC, EKC, ENKCC, ELKCC
};

template <class P, class T>
TableTerms<T> table_terms(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                          std::type_identity_t<T> U) {
  using std::exp;
  TableTerms<T> f;
  f.exp_u = exp(U);
  f.D = T(1.0) - f.exp_u;
  for (Cotransporter c : {Cotransporter::kNaCl, Cotransporter::kKCl, Cotransporter::kLiCl,
                          Cotransporter::kNaK2Cl, Cotransporter::kLiK2Cl})
    f.net[static_cast<int>(c)] = cotransport_net(c, p, s);
  for (Cotransporter c : {Cotransporter::kNaCl, Cotransporter::kKCl, Cotransporter::kLiCl,
                          Cotransporter::kNaK2Cl, Cotransporter::kLiK2Cl})
    f.efflux[static_cast<int>(c)] = cotransport_efflux(c, p, s);
  return f;
}

// The Li row's LC entry of the net table has a form of its own where l0 and
// cl0 are both nonzero: ilc * l0 * cl0 * (1 - l * cl / l0 / cl0), the same
// value as the product form up to rounding. Elsewhere it is the product form.
template <class P, class T>
T li_row_li_cl_net(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                   const TableTerms<T>& f) {
  if (p.l0 == P(0.0) || p.cl0 == P(0.0)) return f.net[static_cast<int>(Cotransporter::kLiCl)];
  const P scale = cotransport_influx(Cotransporter::kLiCl, p, p.ilc);
  const T ratio = cotransport_inside(Cotransporter::kLiCl, s) / p.l0 / p.cl0;
  return scale * (T(1.0) - ratio);
}

// The Cl of a cycle: twice the cycle's flux for the two Na-K-2Cl-type
// carriers, once for the others.
inline bool carries_two_cl(Cotransporter c) {
  return c == Cotransporter::kNaK2Cl || c == Cotransporter::kLiK2Cl;
}

// Whether a cotransporter carries the ion (Cl is carried by all five).
inline bool carries(Cotransporter c, Ion ion) {
  switch (ion) {
    case Ion::kNa:
      return c == Cotransporter::kNaCl || c == Cotransporter::kNaK2Cl;
    case Ion::kK:
      return c == Cotransporter::kKCl || c == Cotransporter::kNaK2Cl || c == Cotransporter::kLiK2Cl;
    case Ion::kLi:
      return c == Cotransporter::kLiCl || c == Cotransporter::kLiK2Cl;
    case Ion::kCl:
      break;
  }
  return true;
}

inline Cotransporter cotransporter_of(Pathway pathway) {
  switch (pathway) {
    case Pathway::kNaCl:
      return Cotransporter::kNaCl;
    case Pathway::kLiCl:
      return Cotransporter::kLiCl;
    case Pathway::kKCl:
      return Cotransporter::kKCl;
    case Pathway::kNaK2Cl:
      return Cotransporter::kNaK2Cl;
    default:
      break;
  }
  return Cotransporter::kLiK2Cl;
}

// The entry of one table for one ion and pathway, positive into the cell.
// The K row's pump entries are influx only: its efflux entries are 0.
template <class P, class T>
CB_INLINE T pathway_flux(const BasicModelParams<P>& p, const BasicCellState<T>& s, T U,
                         const TableTerms<T>& f, FluxDirection direction, Ion ion,
                         Pathway pathway) {
  const T zero = T(0.0);
  const bool net = direction == FluxDirection::kNet;
  const bool in = direction == FluxDirection::kIn;
  switch (pathway) {
    case Pathway::kPumpNa:
      if (ion == Ion::kNa) return in ? zero : -pump_na_out(p, s);
      if (ion == Ion::kK) return direction == FluxDirection::kOut ? zero : pump_na_mode_k_in(p, s);
      return zero;
    case Pathway::kPumpLi:
      if (ion == Ion::kLi) return in ? zero : -pump_li_out(p, s);
      if (ion == Ion::kK) return direction == FluxDirection::kOut ? zero : pump_li_mode_k_in(p, s);
      return zero;
    case Pathway::kChannel:
      if (net) return channel_net(ion, p, s, U, f.exp_u, f.D);
      if (in) return channel_influx(ion, p, U, f.exp_u, f.D);
      return channel_efflux(ion, p, s, U, f.exp_u, f.D);
    case Pathway::kLiNa:
      if (ion == Ion::kNa) {
        if (net) return li_na_exchange(p, s);
        return in ? li_na_exchange_na_in(p, s) : -li_na_exchange_li_in(p, s);
      }
      if (ion == Ion::kLi) {
        if (net) return -li_na_exchange(p, s);
        return in ? li_na_exchange_li_in(p, s) : -li_na_exchange_na_in(p, s);
      }
      return zero;
    case Pathway::kNaNa:
      if (ion != Ion::kNa || net) return zero;
      return in ? na_na_exchange_influx(p, s) : na_na_exchange_efflux(p, s);
    default:
      break;
  }
  const Cotransporter c = cotransporter_of(pathway);
  if (!carries(c, ion)) return zero;
  const int i = static_cast<int>(c);
  const bool doubled = ion == Ion::kCl && carries_two_cl(c);
  if (net) {
    if (ion == Ion::kLi && c == Cotransporter::kLiCl) return li_row_li_cl_net(p, s, f);
    return doubled ? T(2.0) * f.net[i] : f.net[i];
  }
  if (in) {
    const P rate = cotransport_rate(c, p);
    return T(cotransport_influx(c, p, doubled ? P(2.0) * rate : rate));
  }
  return doubled ? T(2.0) * f.efflux[i] : f.efflux[i];
}

// All three tables at once, in plain numbers, for the tools.
template <class T>
struct FluxTables {
  T entry[kDirections][kIons][kPathways];  // [FluxDirection][Ion][Pathway]
  T operator()(FluxDirection d, Ion ion, Pathway pathway) const {
    return entry[static_cast<int>(d)][static_cast<int>(ion)][static_cast<int>(pathway)];
  }
};

// Every entry is formed with its table, ion and pathway known when it is
// compiled, so that each is the few operations of its own term.
template <class P, class T>
FluxTables<T> flux_tables(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                          std::type_identity_t<T> U) {
  const TableTerms<T> f = table_terms(p, s, U);
  FluxTables<T> tables;
  constexpr int kEntries = kDirections * kIons * kPathways;
  [&]<std::size_t... e>(std::index_sequence<e...>) {
    ((tables.entry[e / (kIons * kPathways)][e / kPathways % kIons][e % kPathways] = pathway_flux(
          p, s, U, f, static_cast<FluxDirection>(e / (kIons * kPathways)),
          static_cast<Ion>(e / kPathways % kIons), static_cast<Pathway>(e % kPathways))),
     ...);
  }
  (std::make_index_sequence<kEntries>{});
  return tables;
}

// ----------------------------------------------------------------- OSOR

template <class T>
struct OsorRatio {
  bool defined;
  T value;
};

// The pump's K influx in its Na mode over the K influx through K-Cl,
// Na-K-2Cl, Li-K-2Cl and the channel (the channel's taken as the subtraction
// of pk * U * k0 / D). Undefined where that denominator is 0.
template <class P, class T>
OsorRatio<T> osor_ratio(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                        std::type_identity_t<T> U, std::type_identity_t<T> D) {
  const T numerator = pump_na_mode_k_in(p, s);
  T denominator = T(cotransport_influx(Cotransporter::kKCl, p, p.ikc));
  denominator = denominator + cotransport_influx(Cotransporter::kNaK2Cl, p, p.inkcc);
  denominator = denominator + cotransport_influx(Cotransporter::kLiK2Cl, p, p.ilkcc);
  denominator = denominator - channel_flux(p.pk, U, p.k0, D);
  if (denominator == T(0.0)) return {false, T(0.0)};
  return {true, numerator / denominator};
}

}  // namespace cb
