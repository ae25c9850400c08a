#pragma once
// The zero-current balance: a function of the trial potential whose root is
// the membrane potential. It combines the channel terms of the four ions with
// the net charge the pump moves, and changes nothing.

#include "model/cell.hpp"

namespace cb {

inline Real zero_current_balance(const ModelParams& p, const CellState& s, Real U) {
  SiteScope site(Site::kBalance);
  // Each factor is formed in its own statement so that faults arise in the
  // order of the formula.
  const Real na_pumped = p.beta * s.na;
  const Real inverse_gamma = 1.0 / p.gamma;
  const Real pump_na = (na_pumped * (1.0 - inverse_gamma)) / U;
  const Real li_pumped = p.alpha * s.l;
  const Real inverse_gamma_again = 1.0 / p.gamma;
  const Real pump_li = (li_pumped * (1.0 - inverse_gamma_again)) / U;

  Real s_in = p.pcl * p.cl0;
  s_in = s_in + p.pk * s.k;
  s_in = s_in + p.pna * s.na;
  s_in = s_in + p.pl * s.l;
  s_in = s_in + pump_na;
  s_in = s_in + pump_li;

  Real s_out = p.pcl * s.cl;
  s_out = s_out + p.pk * p.k0;
  s_out = s_out + p.pna * p.na0;
  s_out = s_out + p.pl * p.l0;
  s_out = s_out + pump_na;
  s_out = s_out + pump_li;

  const Real rising = s_in * exp(U);
  return rising - s_out;
}

}  // namespace cb
