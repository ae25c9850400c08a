#include "model/stepper.hpp"

#include "model/flux_law.hpp"

namespace cb {

void init_cell_state(const ModelParams& p, CellState& s) {
  SiteScope site(Site::kInitCellState);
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

bool initial_state_is_bad(const CellState& s) {
  return s.na <= 0.0 || s.k <= 0.0 || s.cl <= 0.0 || s.l <= 0.0 || s.VA <= 0.0;
}

bool near_steady_state(const CellState& s) {
  SiteScope site(Site::kStepping);
  const Real motion = (abs(s.prna) + abs(s.prk)) + abs(s.prcl);
  return motion < kSteadyStateThreshold;
}

EulerStepper::EulerStepper(const ModelParams& p, CellState& s, LowSodiumRecord& low,
                           PotentialSearch search, bool potential_solved)
    : p_(p),
      s_(s),
      search_(search),
      low_(low),
      current_U_(s.U),
      current_U_known_(potential_solved) {}

Real EulerStepper::potential() {
  // Kept apart from the state, which holds the potential it was stepped
  // with until the next step begins.
  if (!current_U_known_) {
    current_U_ = membrane_potential(p_, s_, search_);
    current_U_known_ = true;
  }
  return current_U_;
}

void EulerStepper::step() {
  s_.U = potential();
  compute_rates(p_, s_);
  SiteScope site(Site::kStepping);
  s_.na = dt * s_.prna + s_.na;
  if (s_.na <= kLowSodiumThreshold && !low_.low_na_seen) {
    low_.low_na_seen = true;
    low_.t_low = s_.t;
    low_.na_low = s_.na;
  }
  s_.k = s_.prk * dt + s_.k;
  s_.l = dt * s_.prl + s_.l;
  s_.cl = dt * s_.prcl + s_.cl;
  s_.AV = impermeant_concentration(p_, s_, SubtractionOrder::kClThenLi);
  s_.VA = relative_volume(s_.AV);
  s_.t = s_.t + dt;
  ++steps_;
  current_U_known_ = false;
}

}  // namespace cb
