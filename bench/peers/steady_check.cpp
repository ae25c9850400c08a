/*
 * Judges two solvers on the same cells: compare_steady finds each cell's steady state with this
 * program and with the KINSOL peer, and steady_quality measures both by the same yardstick,
 * whatever the solvers claim. A state counts as right only if it is physical, balances its fluxes
 * and charge, keeps the initial z and sits on the batch program's root. steady_difference then
 * says how far apart the two states lie, and the tallies and the disagreements text are built from
 * these verdicts.
 */
#include "bench/peers/steady_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/balance.hpp"
#include "model/flux_law.hpp"
#include "model/potential_double.hpp"
#include "model/stepper.hpp"

namespace cb::peers {

bool SteadyQuality::right() const {
  return physical && flux_residual <= kSteadyTolerance && balance_residual <= kSteadyTolerance &&
         z_error <= kSteadyTolerance && batch_root;
}

std::string SteadyQuality::text() const {
  char line[200];
  std::snprintf(line, sizeof line, "%s, flux %.1e, balance %.1e, z %.1e, %s",
                physical ? "physical" : "UNPHYSICAL", flux_residual, balance_residual, z_error,
                batch_root ? "batch root" : "NOT the batch root");
  return line;
}

SteadyQuality steady_quality(const ModelParams& params, const BasicCellState<double>& state,
                             double z0) {
  const BasicModelParams<double> p = params_as<double>(params);
  BasicCellState<double> s = state;
  // The order matters: VA follows from AV and z from VA. The solver's own values of the three are
  // overwritten, so an answer is judged by its concentrations and U alone.
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
  SteadyQuality q;
  q.physical = s.na > 0.0 && s.k > 0.0 && s.l > 0.0 && s.cl > 0.0 && s.AV > 0.0;

  const FluxTables<double> t = flux_tables(p, s, s.U);
  const NetFluxes<double> j = net_fluxes(p, s, s.U);
  const double net[kIons] = {j.jna, j.jk, j.jl, j.jcl};
  for (int i = 0; i < kIons; ++i) {
    double largest = 0.0;
    for (int w = 0; w < kPathways; ++w) {
      const auto pathway = static_cast<Pathway>(w);
      // Kept out of the scale, since a large flux on this pathway would make a net flux look small
      // beside it.
      if (pathway == Pathway::kNaNa) continue;
      const auto ion = static_cast<Ion>(i);
      largest = std::max({largest, std::fabs(t(FluxDirection::kIn, ion, pathway)),
                          std::fabs(t(FluxDirection::kOut, ion, pathway))});
    }
    // Relative to the ion's largest one-way flux: a net 1e-14 beside a flux of 0.01 gives 1e-12.
    // With no flux at all the net stands unscaled.
    const double scaled = largest > 0.0 ? std::fabs(net[i]) / largest : std::fabs(net[i]);
    // std::max would drop a NaN given as its second argument, so a non-finite value becomes 1e300
    // and fails the tolerance.
    q.flux_residual = std::max(q.flux_residual, std::isfinite(scaled) ? scaled : 1e300);
  }
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  const double pumps = (parts.na_pump + parts.li_pump) / s.U;
  // Magnitudes are summed so that terms which cancel, as they do at balance, still give a scale: 3
  // and -3 give 6.
  const double size =
      std::fabs((parts.s_in_fixed + pumps) * std::exp(s.U)) + std::fabs(parts.s_out_fixed + pumps);
  const double b = std::fabs(zero_current_balance(p, s, s.U));
  q.balance_residual = size > 0.0 ? b / size : b;
  if (!std::isfinite(q.balance_residual)) q.balance_residual = 1e300;
  // The added 1 keeps the divisor above zero when z0 is 0; an error of 5e-12 at z0 = -1.5 gives
  // 2e-12.
  q.z_error = std::fabs(s.z - z0) / (1.0 + std::fabs(z0));
  if (!std::isfinite(q.z_error)) q.z_error = 1e300;
  // An unphysical state already fails right(), so no root is sought for it.
  if (q.physical) {
    const PlainPotential root = plain_membrane_potential(p, s);
    q.batch_root = root.U && std::fabs(*root.U - s.U) <= 1e-9;
  }
  return q;
}

// U is compared absolutely and the concentrations relative to the larger of the two: 4 against 5
// gives 0.2.
double steady_difference(const BasicCellState<double>& a, const BasicCellState<double>& b) {
  double d = std::fabs(a.U - b.U);
  for (int i = 0; i < kIons; ++i) {
    const double x = a.*kCellConcentration<double>[i], y = b.*kCellConcentration<double>[i];
    d = std::max(d, std::fabs(x - y) / std::max(std::fabs(x), std::fabs(y)));
  }
  return std::isnan(d) ? 1e300 : d;
}

std::string SteadyComparison::disagreements() const {
  std::string out;
  for (const CellVerdict& v : cells) {
    const bool both = v.program.right() && v.peer.right();
    if (both && v.difference <= kSteadyTolerance) continue;
    char line[600];
    std::snprintf(line, sizeof line,
                  "cell %d: difference %.2e; this program %s: %s; peer %s: %s; "
                  "peer's na k l cl U: %.4g %.4g %.4g %.4g %.4g\n",
                  v.cell, v.difference, v.program_converged ? "converged" : "found none",
                  v.program.text().c_str(), v.peer_solved ? "said converged" : "said failed",
                  v.peer.text().c_str(), v.peer_state.na, v.peer_state.k, v.peer_state.l,
                  v.peer_state.cl, v.peer_state.U);
    out += line;
  }
  return out;
}

SteadyComparison compare_steady(const std::vector<ModelParams>& cells, KinsolSteady& peer) {
  SteadyComparison c;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const ModelParams& p = cells[i];
    CellVerdict v;
    v.cell = static_cast<int>(i);
    const steady::SteadyState program = steady::find_steady_state(p);
    const PeerSteady other = peer.solve(p);
    v.program_converged = program.outcome == steady::Outcome::kConverged;
    v.peer_solved = other.solved;
    // Both are judged against the initial cell's z.
    CellState initial{};
    init_cell_state(p, initial);
    const BasicCellState<double> start = state_as<double>(initial);
    const double z0 = (start.cl - start.na - start.k - start.l) * start.VA;
    if (v.program_converged) v.program = steady_quality(p, program.state, z0);
    if (v.peer_solved) v.peer = steady_quality(p, other.state, z0);
    v.peer_state = other.state;
    // Without two claimed solutions there is nothing to compare, and 1e300 keeps the cell out of
    // the agreeing ones.
    v.difference = v.program_converged && v.peer_solved
                       ? steady_difference(program.state, other.state)
                       : 1e300;
    c.program_right += v.program.right();
    c.peer_right += v.peer.right();
    // Counts only false claims of convergence; a peer that admits failure is not included.
    c.peer_claimed_wrongly += v.peer_solved && !v.peer.right();
    const bool both = v.program.right() && v.peer.right();
    // Limited to cells both got right, so a wrong root or the 1e300 marker cannot swamp the
    // figure.
    if (both) c.largest_difference = std::max(c.largest_difference, v.difference);
    c.agree += both && v.difference <= kSteadyTolerance;
    c.cells.push_back(v);
  }
  return c;
}

}  // namespace cb::peers
