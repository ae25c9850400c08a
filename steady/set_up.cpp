// The equations' scales and the kept combinations in place of flux
// equations.

#include <Eigen/Dense>
#include <cmath>

#include "model/balance.hpp"
#include "steady/search.hpp"

namespace cb::steady::detail {

double largest_term(const FluxTables<double>& t, Ion ion) {
  double largest = 0.0;
  for (int w = 0; w < kPathways; ++w) {
    const auto pathway = static_cast<Pathway>(w);
    if (pathway != Pathway::kNaNa) {
      largest = std::max({largest, std::fabs(t(FluxDirection::kIn, ion, pathway)),
                          std::fabs(t(FluxDirection::kOut, ion, pathway))});
    }
  }
  return largest;
}

// The sum of the magnitudes of the balance's terms, its scale. The sums S_in
// and S_out themselves are no scale: where the pump's charge matches the
// channels' they cancel, and a balanced state would look unbalanced. Each
// channel term is a product, so the parts formed from the magnitudes of the
// constants and concentrations are the sums of their terms' magnitudes.
double balance_size(const BasicModelParams<double>& p, const BasicCellState<double>& s) {
  BasicModelParams<double> p_magnitudes = p;
  for (const ParamField<double>& f : kParamFields<double>)
    p_magnitudes.*f.field = std::fabs(p.*f.field);
  BasicCellState<double> s_magnitudes = s;
  for (Ion ion : kAllIons)
    s_magnitudes.*kCellConcentration<double>[index_of(ion)] = std::fabs(cell_concentration(ion, s));
  const BalanceParts<double> channels = balance_parts<double>(p_magnitudes, s_magnitudes);
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  const double pumped = std::fabs(parts.na_pump) + std::fabs(parts.li_pump);
  const double pumps = pumped == 0.0 ? 0.0 : pumped / std::fabs(s.U);
  return (channels.s_in_fixed + pumps) * std::exp(s.U) + channels.s_out_fixed + pumps;
}

// The balance's weight in the solve: the sizes of S_in * exp(U) and S_out
// where it starts. Any positive weight has the same solutions, and this one
// keeps the solver's path, and so every bit of the states it finds, as it has
// always been; whether a state is balanced is judged by balance_size.
double balance_weight(const BasicModelParams<double>& p, const BasicCellState<double>& s) {
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  const double pumps = (parts.na_pump + parts.li_pump) / s.U;
  return std::fabs((parts.s_in_fixed + pumps) * std::exp(s.U)) +
         std::fabs(parts.s_out_fixed + pumps);
}

double or_one(double scale) {
  return scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
}

// The scales of the equations at the state an attempt starts from.
void set_scales(Problem& problem, const BasicCellState<double>& s) {
  const FluxTables<double> t = flux_tables(problem.p, s, s.U);
  for (Ion ion : kAllIons)
    problem.flux_scale[index_of(ion)] = or_one(largest_term(t, ion));
  problem.balance_scale = or_one(balance_weight(problem.p, s));
  double amounts = 0.0;
  for (Ion ion : kAllIons)
    amounts += cell_concentration(ion, s) * s.VA;
  problem.amount_scale = or_one(amounts);
}

// The kept combinations restricted to the unknown amounts, their values from
// the initial amounts (the fixed ions at their fixed amounts), and the ions
// whose flux equations they replace: those whose columns are the most
// independent among the combinations.
void set_kept_equations(Problem& problem, const Classification& c,
                        const BasicCellState<double>& start) {
  const int rows = static_cast<int>(c.kept.rows());
  Rows active = c.kept;
  Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 16, 1> rhs(rows);
  for (int k = 0; k < rows; ++k) {
    double value = 0.0;
    for (int i = 0; i < kIons; ++i) {
      const double initial = cell_concentration(static_cast<Ion>(i), start) * start.VA;
      value += c.kept(k, i) * initial;
      if (problem.fixed[i]) {
        value -= c.kept(k, i) * problem.fixed_amount[i];
        active(k, i) = 0.0;
      }
    }
    rhs[k] = value;
  }
  problem.kept_row.fill(-1);
  // The equations as orthonormal rows q_k spanning the same combinations:
  // A = C Q with C = A Q^T, so the values y = Q n solve C y = rhs.
  const Rows Q = spaces_of(active).span;
  const int rank = static_cast<int>(Q.rows());
  problem.kept = Q;
  problem.kept_value.resize(rank);
  if (rank > 0) {
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 16, kIons> C =
        active * Q.transpose();
    const Small normal = C.transpose() * C;
    problem.kept_value = normal.ldlt().solve(C.transpose() * rhs);
    // The same map from the initial amounts: a conserved ion's part cancels.
    Rows from_initial = c.kept;
    for (int i = 0; i < kIons; ++i)
      if (c.conserved[i]) from_initial.col(i).setZero();
    problem.kept_from_initial = normal.ldlt().solve(C.transpose() * from_initial);
  } else {
    problem.kept_from_initial.resize(0, kIons);
  }
  if (rank == 0) return;
  // Each kept equation is met to rounding in the amounts, which the ions with
  // the most traffic resolve best: their flux equations give way first.
  Eigen::Matrix<double, Eigen::Dynamic, kIons, 0, kIons, kIons> weighted = problem.kept;
  for (int i = 0; i < kIons; ++i)
    weighted.col(i) *= problem.flux_scale[i];
  const Eigen::ColPivHouseholderQR<decltype(weighted)> qr(weighted);
  for (int k = 0; k < rank; ++k)
    problem.kept_row[qr.colsPermutation().indices()[k]] = k;
}

}  // namespace cb::steady::detail
