#include <complex>
#include <string_view>

#include "model/balance.hpp"
#include "sensitivity/local_parts.hpp"

namespace cb::sensitivity::detail {

namespace {

using Complex = std::complex<double>;

// kv and the initial concentrations, which set only the initial cell.
bool enters_initial_cell_only(int field) {
  return kFieldNames[field].group == FieldGroup::kInitialCell;
}

}  // namespace

// d ln tau / d ln p of the slowest time tau = -1 / Re(lambda), from the
// eigenvalue's derivative w^T (dJ/dp) v / (w^T v) with w and v its left and
// right eigenvectors of the full Jacobian J (the conserved quantities'
// zeros stay zero).
//
// J v is the rates' derivative along (v, u), u = -(b_c v) / b_U the
// potential's response through the balance b: formed by a derivative along
// that direction in the state (a number and its derivative, the exact form
// of a complex step), over jets in the state, U and the constants, so that
// one pass gives its derivatives in all of them. Keeping the direction on
// the balance as the point moves changes u by -(d(b_c v + b_U u)/dx) / b_U,
// whose part the rates take through r_U.
bool slowest_time_row(const BasicModelParams<double>& p, const steady::SteadyState& state,
                      const Derivatives& d, const BasicCellState<Jet>& s,
                      const std::vector<int>& fields, Eigen::RowVectorXd& row) {
  Eigen::Vector4cd v, w;
  Complex norm;
  if (!slowest_eigenvectors(p, state, v, w, norm)) return false;
  const Complex slowest = state.eigenvalues.front();

  // The state's concentrations and U with their derivatives per constant.
  const int n = d.constants();
  Eigen::Matrix<double, kIons + 1, Eigen::Dynamic> moves(kIons + 1, n);
  for (int i = 0; i < kIons; ++i)
    moves.row(i) = d.chain(s.*kCellConcentration<Jet>[i]);
  moves.row(kIons) = d.chain(s.U);

  // The balance's slopes at the state, for u.
  using Slopes = ceres::Jet<double, kIons + 1>;
  BasicCellState<Slopes> plain{};
  for (int i = 0; i < kIons; ++i)
    plain.*kCellConcentration<Slopes>[i] = Slopes(state.state.*kCellConcentration<double>[i], i);
  plain.U = Slopes(state.state.U, kIons);
  const Slopes balance0 = zero_current_balance(p, plain, plain.U);

  // The initial cell's constants do not enter the rates: their parts
  // come through the state alone, and they get no slot.
  constexpr int kU = kIons, kFirstConstant = kIons + 1;
  BasicModelParams<Step> pc{};
  for (int k = 0; k < kParamReals; ++k)
    pc.*kParamFields<Step>[k].field = Step(p.*kParamFields<double>[k].field);
  pc.hp = p.hp;
  std::vector<int> slot(static_cast<std::size_t>(n), -1);
  int slots = 0;
  for (int j = 0; j < n; ++j) {
    const int field = fields[static_cast<std::size_t>(j)];
    if (enters_initial_cell_only(field)) continue;
    slot[static_cast<std::size_t>(j)] = kFirstConstant + slots++;
    (pc.*kParamFields<Step>[field].field).a.v[slot[static_cast<std::size_t>(j)]] =
        p.*kParamFields<double>[field].field;
  }
  // J v for a real direction: per ion its derivatives in the state, U and
  // the constants' logarithms.
  auto along = [&](const Eigen::Vector4d& direction) {
    double bv = 0.0;
    for (int i = 0; i < kIons; ++i)
      bv += balance0.v[i] * direction[i];
    const double u = -bv / balance0.v[kU];
    BasicCellState<Step> sc{};
    for (int i = 0; i < kIons; ++i) {
      sc.*kCellConcentration<Step>[i] =
          Step(Lanes(state.state.*kCellConcentration<double>[i], i), Lanes(direction[i]));
    }
    sc.U = Step(Lanes(state.state.U, kU), Lanes(u));
    step_rates(pc, sc);
    const Step balance = step_balance(pc, sc);
    const Step rate[kIons] = {sc.prna, sc.prk, sc.prl, sc.prcl};
    const double b_U = balance.a.v[kU];
    Eigen::Matrix<double, kIons, Eigen::Dynamic> out(kIons, n);
    double slope[kIons + 1 + kInRates];
    for (int i = 0; i < kIons; ++i) {
      const double r_U = rate[i].a.v[kU];
      for (int x = 0; x < kFirstConstant + slots; ++x)
        slope[x] = rate[i].d.v[x] - r_U * balance.d.v[x] / b_U;
      for (int j = 0; j < n; ++j) {
        const int own = slot[static_cast<std::size_t>(j)];
        double total = own >= 0 ? slope[own] : 0.0;
        for (int x = 0; x <= kIons; ++x)
          total += slope[x] * moves(x, j);
        out(i, j) = total;
      }
    }
    return out;
  };
  const Eigen::Matrix<double, kIons, Eigen::Dynamic> re = along(v.real());
  const bool complex_pair = v.imag().norm() > 0.0;
  const Eigen::Matrix<double, kIons, Eigen::Dynamic> im =
      complex_pair ? along(v.imag()) : Eigen::Matrix<double, kIons, Eigen::Dynamic>::Zero(kIons, n);

  row.resize(n);
  const double real = slowest.real();
  for (int j = 0; j < n; ++j) {
    Complex total = 0.0;
    for (int i = 0; i < kIons; ++i)
      total += w[i] * Complex(re(i, j), im(i, j));
    row[j] = -(total / norm).real() / real;
  }
  return row.allFinite();
}

}  // namespace cb::sensitivity::detail
