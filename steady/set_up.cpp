// The equations' scales and the kept combinations in place of flux
// equations.

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <memory>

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
  // What follows from the combinations alone is the same for every cell
  // whose pathways differ only in their rates: the last of this thread is
  // kept for them, the same bits as working it out again.
  using Combinations = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 16, kIons>;
  struct Last {
    bool valid = false;
    Rows active, kept;
    std::array<bool, kIons> conserved{};
    Rows Q;  // orthonormal rows spanning the same combinations
    Combinations C;
    Eigen::LDLT<Small> normal;
    Rows from_initial;
  };
  // On the heap: a module loaded into a running process (Python's) has
  // little room for thread-local storage of this size.
  thread_local const std::unique_ptr<Last> kept_last = std::make_unique<Last>();
  Last& last = *kept_last;
  const bool same = last.valid && last.conserved == c.conserved &&
                    last.active.rows() == active.rows() && last.active == active &&
                    last.kept.rows() == c.kept.rows() && last.kept == c.kept;
  if (!same) {
    last.valid = false;
    last.active = active;
    last.kept = c.kept;
    last.conserved = c.conserved;
    // The equations as orthonormal rows q_k spanning the same combinations:
    // A = C Q with C = A Q^T, so the values y = Q n solve C y = rhs.
    last.Q = spaces_of(active).span;
    if (last.Q.rows() > 0) {
      last.C = active * last.Q.transpose();
      last.normal.compute(last.C.transpose() * last.C);
      // The same map from the initial amounts: a conserved ion's part cancels.
      Rows from_initial = c.kept;
      for (int i = 0; i < kIons; ++i)
        if (c.conserved[i]) from_initial.col(i).setZero();
      last.from_initial = last.normal.solve(last.C.transpose() * from_initial);
    } else {
      last.from_initial.resize(0, kIons);
    }
    last.valid = true;
  }
  const int rank = static_cast<int>(last.Q.rows());
  problem.kept = last.Q;
  problem.kept_from_initial = last.from_initial;
  problem.kept_value.resize(rank);
  if (rank > 0) problem.kept_value = last.normal.solve(last.C.transpose() * rhs);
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
