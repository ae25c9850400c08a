#pragma once
// The flux law: every pathway's flux, the net flux of each ion, and the
// volume-corrected rates of change of the four cell concentrations.

#include "model/cell.hpp"

namespace cb {

// A constant-field channel flux perm * U * driving / D. Where D is exactly 0
// (U indistinguishable from 0, exp(U) == 1) it takes its limit for U -> 0,
// -(perm * driving), instead of dividing by zero.
inline Real channel_flux(Real perm, Real U, Real driving, Real D) {
  if (D == 0.0) return -(perm * driving);
  const Real scaled = perm * U;
  return (scaled * driving) / D;
}

// Cotransport terms, positive into the cell.
inline Real na_cl_term(const ModelParams& p, const CellState& s) {
  const Real outside = p.na0 * p.cl0;
  const Real inside = s.na * s.cl;
  return (outside - inside) * p.inc;
}
inline Real k_cl_term(const ModelParams& p, const CellState& s) {
  const Real outside = p.k0 * p.cl0;
  const Real inside = s.k * s.cl;
  return (outside - inside) * p.ikc;
}
inline Real li_cl_term(const ModelParams& p, const CellState& s) {
  const Real outside = p.l0 * p.cl0;
  const Real inside = s.l * s.cl;
  return (outside - inside) * p.ilc;
}
inline Real na_k_2cl_term(const ModelParams& p, const CellState& s) {
  const Real outside = p.na0 * p.k0 * p.cl0 * p.cl0;
  const Real inside = s.na * s.k * s.cl * s.cl;
  return (outside - inside) * p.inkcc;
}
inline Real li_k_2cl_term(const ModelParams& p, const CellState& s) {
  const Real outside = p.l0 * p.k0 * p.cl0 * p.cl0;
  const Real inside = s.l * s.k * s.cl * s.cl;
  return (outside - inside) * p.ilkcc;
}
// Li-Na exchange, as it enters the Na flux.
inline Real li_na_exchange_term(const ModelParams& p, const CellState& s) {
  const Real li_out = p.na0 * s.l;
  const Real na_out = s.na * p.l0;
  return (li_out - na_out) * p.kln;
}

struct NetFluxes {
  Real jna, jk, jl, jcl;
};

// The four net fluxes at the state's concentrations and potential U.
NetFluxes net_fluxes(const ModelParams& p, const CellState& s);

// Writes AV, VA, z and the four rates into s; reads the concentrations and U.
void compute_rates(const ModelParams& p, CellState& s);

}  // namespace cb
