/*
 * Turns a cell state into fluxes and then rates, all in checked reals that raise a fault instead
 * of overflowing. The potential U must already be set in the state, because the driving terms are
 * built from exp(U). compute_rates takes the four net fluxes, writes AV, VA and z, and then mixes
 * the fluxes into rates that allow for the changing volume.
 */
#include "model/rates.hpp"

namespace cb {

NetFluxes net_fluxes(const ModelParams& p, const CellState& s) {
  SiteScope site(Site::kRates);
  const Real U = s.U;
  const Real exp_u = exp(U);
  const Real D = 1.0 - exp_u;

  const Real NC = na_cl_term(p, s);
  const Real KC = k_cl_term(p, s);
  const Real NKCC = na_k_2cl_term(p, s);
  const Real LKCC = li_k_2cl_term(p, s);
  const Real LC = li_cl_term(p, s);

  NetFluxes j;

  Real driving = exp_u * s.na - p.na0;
  j.jna = channel_flux(p.pna, U, driving, D) + NC;
  j.jna = j.jna + NKCC;
  j.jna = j.jna - p.beta * s.na;
  j.jna = j.jna + li_na_exchange_term(p, s);

  driving = exp_u * s.k - p.k0;
  j.jk = channel_flux(p.pk, U, driving, D) + NKCC;
  // The terms in beta and alpha leave with one ion and return with K divided by gamma: with gamma
  // = 1.5, a loss of 0.03 * na from Na brings 0.02 * na into K.
  j.jk = j.jk + (p.beta / p.gamma) * s.na;
  j.jk = j.jk + (p.alpha / p.gamma) * s.l;
  j.jk = j.jk + KC;
  j.jk = j.jk + LKCC;

  driving = exp_u * s.l - p.l0;
  j.jl = channel_flux(p.pl, U, driving, D) + LC;
  j.jl = j.jl + LKCC;
  j.jl = j.jl - li_na_exchange_term(p, s);
  j.jl = j.jl - p.alpha * s.l;

  // For the anion the exponential multiplies the outside concentration, not the inside one as for
  // the cations.
  driving = s.cl - exp_u * p.cl0;
  j.jcl = channel_flux(p.pcl, U, driving, D) + NC;
  j.jcl = j.jcl + 2.0 * NKCC;
  j.jcl = j.jcl + KC;
  j.jcl = j.jcl + 2.0 * LKCC;
  j.jcl = j.jcl + LC;
  return j;
}

namespace {

// An ion's own net flux less its share of the total, which the isosmotic
// volume change spreads over every ion.
Real volume_corrected(Real c, Real S0, Real own, Real first, Real second, Real third) {
  // With c / S0 = 0.25, an own flux of 4 and others summing to 2, this gives 0.75 * 4 - 0.25 * 2 =
  // 2.5.
  const Real own_part = (1.0 - c / S0) * own;
  const Real share = c / S0;
  const Real others = (first + second) + third;
  return own_part - share * others;
}

}  // namespace

void compute_rates(const ModelParams& p, CellState& s) {
  const NetFluxes j = net_fluxes(p, s);
  SiteScope site(Site::kRates);

  s.AV = p.k0 + p.na0 + p.cl0 + p.l0 + p.B0 - s.k - s.na - s.l - s.cl;
  // An AV of exactly 0 raises the division fault here, before any rate is written.
  s.VA = A / s.AV;
  const Real charge = s.cl - s.na - s.k - s.l;
  s.z = (charge * s.VA) / A;

  const Real S0 = p.na0 + p.k0 + p.cl0 + p.l0 + p.B0;
  s.prna = volume_corrected(s.na, S0, j.jna, j.jk, j.jcl, j.jl);
  s.prk = volume_corrected(s.k, S0, j.jk, j.jna, j.jcl, j.jl);
  s.prcl = volume_corrected(s.cl, S0, j.jcl, j.jk, j.jna, j.jl);
  s.prl = volume_corrected(s.l, S0, j.jl, j.jk, j.jcl, j.jna);
}

}  // namespace cb
