#pragma once
// Parameters, state and fixed constants of the cell model, and the derived
// quantities several parts compute: the medium's osmolarity S0, the
// impermeant concentration AV, the relative volume VA and the impermeant
// charge z. Everything is a template over the number type: `Real` for the
// batch program, `double` for the fast tools, a jet for derivatives.

#include <array>
#include <cstdint>

#include "model/names.hpp"
#include "model/real.hpp"

namespace cb {

inline constexpr Real A = 1.0;                    // amount of impermeant anion in the cell
inline constexpr Real dt = 0.1;                   // integration time step
inline constexpr Real kMillivoltsPerUnit = 26.7;  // RT/F in mV, for printing only

// Everything the data file supplies, in the order it is read.
template <class T>
struct BasicModelParams {
  T na0, k0, cl0, l0, B0;
  T kv;
  T na_init, k_init, l_init, cl_init;
  T alpha, beta, gamma;
  T pna, pk, pl, pcl;
  T inc, ikc, ilc, inkcc, ilkcc;
  T kln, knn;
  std::int16_t hp = 0;
};

template <class T>
struct BasicCellState {
  T na, k, l, cl;
  T U;
  T AV;  // impermeant anion concentration, "A/V"
  T VA;  // relative volume, A / AV
  T z;
  T t;
  T prna, prk, prl, prcl;
};

using ModelParams = BasicModelParams<Real>;
using CellState = BasicCellState<Real>;

// The 24 reals of the parameter set, in the data file's order (their names
// are kFieldNames'); the integer hp follows them there.
template <class T>
struct ParamField {
  T BasicModelParams<T>::*field;
};
inline constexpr int kParamReals = 24;
static_assert(kParamReals == kHpField);
template <class T>
inline constexpr std::array<ParamField<T>, kParamReals> kParamFields = {{
    {&BasicModelParams<T>::na0},     {&BasicModelParams<T>::k0},     {&BasicModelParams<T>::cl0},
    {&BasicModelParams<T>::l0},      {&BasicModelParams<T>::B0},     {&BasicModelParams<T>::kv},
    {&BasicModelParams<T>::na_init}, {&BasicModelParams<T>::k_init}, {&BasicModelParams<T>::l_init},
    {&BasicModelParams<T>::cl_init}, {&BasicModelParams<T>::alpha},  {&BasicModelParams<T>::beta},
    {&BasicModelParams<T>::gamma},   {&BasicModelParams<T>::pna},    {&BasicModelParams<T>::pk},
    {&BasicModelParams<T>::pl},      {&BasicModelParams<T>::pcl},    {&BasicModelParams<T>::inc},
    {&BasicModelParams<T>::ikc},     {&BasicModelParams<T>::ilc},    {&BasicModelParams<T>::inkcc},
    {&BasicModelParams<T>::ilkcc},   {&BasicModelParams<T>::kln},    {&BasicModelParams<T>::knn},
}};

// The value of a number as a plain double.
inline double to_double(Real x) {
  return x.value();
}
inline double to_double(double x) {
  return x;
}

// The same parameters in another number type (`T(x)` of each value).
template <class To, class From>
BasicModelParams<To> params_as(const BasicModelParams<From>& p) {
  BasicModelParams<To> out{};
  for (int i = 0; i < kParamReals; ++i)
    out.*kParamFields<To>[i].field = To(to_double(p.*kParamFields<From>[i].field));
  out.hp = p.hp;
  return out;
}

// A value by its field, hp (the last) as a double.
template <class T>
double field_value(const BasicModelParams<T>& p, int field) {
  if (field == kHpField) return static_cast<double>(p.hp);
  return to_double(p.*kParamFields<T>[static_cast<std::size_t>(field)].field);
}
// Sets a value by its field; a value for hp must be a whole number in its
// 16-bit range.
template <class T>
void set_field_value(BasicModelParams<T>& p, int field, double value) {
  if (field == kHpField) {
    p.hp = static_cast<std::int16_t>(value);
  } else {
    p.*kParamFields<T>[static_cast<std::size_t>(field)].field = T(value);
  }
}

// The same state in another number type.
template <class To, class From>
BasicCellState<To> state_as(const BasicCellState<From>& s) {
  auto as = [](const From& x) { return To(to_double(x)); };
  return BasicCellState<To>{as(s.na),  as(s.k),   as(s.l),   as(s.cl), as(s.U),
                            as(s.AV),  as(s.VA),  as(s.z),   as(s.t),  as(s.prna),
                            as(s.prk), as(s.prl), as(s.prcl)};
}

// The routine a fault of the checked reals names while it computes; for the
// other number types there is nothing to record.
template <class T>
class SiteFor {
 public:
  explicit SiteFor(Site) {}
};
template <>
class SiteFor<Real> : public SiteScope {
 public:
  using SiteScope::SiteScope;
};

// S0, the medium's osmolarity, summed from Na on. AV sums the same five
// values from K on: the two sums can differ in their last bit, and each is
// kept in the order in which the results have always been computed.
template <class T>
T external_osmolarity(const BasicModelParams<T>& p) {
  return p.na0 + p.k0 + p.cl0 + p.l0 + p.B0;
}

// The order in which AV subtracts the cell's Li and Cl. The Euler update
// subtracts Cl first; setup, the flux law and the refresh after each printed
// row subtract Li first. Rounding makes the two differ in the last bit now
// and then, and the results file depends on every bit, so each caller names
// its order.
enum class SubtractionOrder { kLiThenCl, kClThenLi };

// AV: what the four mobile ions leave of the medium's osmolarity, the cell
// being isosmotic with it.
template <class P, class T>
T impermeant_concentration(const BasicModelParams<P>& p, const BasicCellState<T>& s,
                           SubtractionOrder order) {
  const P outside_from_k = p.k0 + p.na0 + p.cl0 + p.l0 + p.B0;
  const T less_k_na = outside_from_k - s.k - s.na;
  if (order == SubtractionOrder::kLiThenCl) return less_k_na - s.l - s.cl;
  return less_k_na - s.cl - s.l;
}

// VA = A / AV, the relative volume.
template <class T>
T relative_volume(T AV) {
  return T(A.value()) / AV;
}

// The data file's initial cell: its concentrations times kv, then AV and
// VA from them.
template <class T>
void initial_cell(const BasicModelParams<T>& p, BasicCellState<T>& s) {
  s.na = p.na_init;
  s.k = p.k_init;
  s.cl = p.cl_init;
  s.l = p.l_init;
  s.na = s.na * p.kv;
  s.k = s.k * p.kv;
  s.cl = s.cl * p.kv;
  s.l = s.l * p.kv;
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
}

// z: the charge per impermeant anion that keeps the cell electroneutral.
template <class T, class S>
T impermeant_charge(const S& s, T VA) {
  const T charge = s.cl - s.na - s.k - s.l;
  return (charge * VA) / T(A.value());
}

}  // namespace cb
