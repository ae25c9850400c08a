#include "model/stepper.hpp"

#include <cmath>

#include "model/dispatch.hpp"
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

namespace {

// The Euler update after the rates, in the order of the batch program: Na
// first (watching for low sodium), then K, Li, Cl, AV (Cl before Li), VA
// and t.
template <class P, class T>
CB_INLINE void euler_update(const BasicModelParams<P>& p, BasicCellState<T>& s, bool& low_na_seen,
                            T& t_low, T& na_low) {
  s.na = T(dt) * s.prna + s.na;
  if (s.na <= T(kLowSodiumThreshold) && !low_na_seen) {
    low_na_seen = true;
    t_low = s.t;
    na_low = s.na;
  }
  s.k = s.prk * T(dt) + s.k;
  s.l = T(dt) * s.prl + s.l;
  s.cl = T(dt) * s.prcl + s.cl;
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kClThenLi);
  s.VA = relative_volume(s.AV);
  s.t = s.t + T(dt);
}

// The rates and the update in watched doubles, with exp(U) as std::exp
// gives it: true, with `s` and `low` written, when no value left the range;
// false, with nothing changed, when the checked step has to decide.
CB_HOT bool watched_step_body(const BasicModelParams<Watched>& p, CellState& s,
                              LowSodiumRecord& low, double exp_u) {
  BasicCellState<Watched> w = state_as<Watched>(s);
  const Watched e(exp_u, leaves_range(exp_u));
  const NetFluxes<Watched> j = net_fluxes_with_exp(p, w, w.U, e);
  rates_from_fluxes(p, w, j);
  // AV and VA are formed again by the update; their faults count all the same.
  bool fault = e.fault | w.AV.fault | w.VA.fault;
  bool low_na_seen = low.low_na_seen;
  Watched t_low, na_low;
  euler_update(p, w, low_na_seen, t_low, na_low);
  for (const Watched* x : {&w.na, &w.k, &w.l, &w.cl, &w.AV, &w.VA, &w.z, &w.t, &w.prna, &w.prk,
                           &w.prl, &w.prcl, &t_low, &na_low})
    fault |= x->fault;
  if (fault) return false;
  s.na = w.na.checked();
  s.k = w.k.checked();
  s.l = w.l.checked();
  s.cl = w.cl.checked();
  s.AV = w.AV.checked();
  s.VA = w.VA.checked();
  s.z = w.z.checked();
  s.t = w.t.checked();
  s.prna = w.prna.checked();
  s.prk = w.prk.checked();
  s.prl = w.prl.checked();
  s.prcl = w.prcl.checked();
  if (low_na_seen && !low.low_na_seen) {
    low.low_na_seen = true;
    low.t_low = t_low.checked();
    low.na_low = na_low.checked();
  }
  return true;
}

#ifdef CB_HAVE_X86_64_V3
CB_TARGET_X86_64_V3 bool watched_step_v3(const BasicModelParams<Watched>& p, CellState& s,
                                         LowSodiumRecord& low, double exp_u) {
  return watched_step_body(p, s, low, exp_u);
}
#endif

bool watched_step(const BasicModelParams<Watched>& p, CellState& s, LowSodiumRecord& low,
                  double exp_u) {
#ifdef CB_HAVE_X86_64_V3
  if (active_code_path == CodePath::kX86_64_v3) return watched_step_v3(p, s, low, exp_u);
#endif
  return watched_step_body(p, s, low, exp_u);
}

}  // namespace

EulerStepper::EulerStepper(const ModelParams& p, CellState& s, LowSodiumRecord& low,
                           PotentialSearch search, bool potential_solved)
    : p_(p),
      s_(s),
      search_(search),
      low_(low),
      current_U_(s.U),
      current_U_known_(potential_solved),
      watched_p_(params_as<Watched>(p)) {}

Real EulerStepper::potential() {
  // Kept apart from the state, which holds the potential it was stepped
  // with until the next step begins.
  if (!current_U_known_) {
    current_U_ = membrane_potential(p_, s_, search_, memory_);
    current_U_known_ = true;
  }
  return current_U_;
}

void EulerStepper::step() {
  s_.U = potential();
  // The literal search keeps the checked step too, as the reference.
  double exp_u;
  if (search_ != PotentialSearch::kFast || !memory_.exp_of(s_.U.value(), exp_u))
    exp_u = std::exp(s_.U.value());
  if (search_ != PotentialSearch::kFast || !watched_step(watched_p_, s_, low_, exp_u)) {
    compute_rates(p_, s_);
    SiteScope site(Site::kStepping);
    euler_update(p_, s_, low_.low_na_seen, low_.t_low, low_.na_low);
  }
  ++steps_;
  current_U_known_ = false;
}

}  // namespace cb
