#include "model/stepper.hpp"

#include <cmath>

#include "model/dispatch.hpp"
#include "model/flux_law.hpp"
#include "model/plain_parts.hpp"

namespace cb {

void init_cell_state(const ModelParams& p, CellState& s) {
  SiteScope site(Site::kInitCellState);
  initial_cell(p, s);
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

// The rates and the update of the checked step, given exp(U) as std::exp
// gives it (the checked exp holds it to the range, as exp(U) in the flux law
// would).
CB_HOT void rates_and_update_body(const ModelParams& p, CellState& s, LowSodiumRecord& low,
                                  double exp_u) {
  {
    SiteScope site(Site::kRates);
    const NetFluxes<Real> j = net_fluxes_with_exp(p, s, s.U, range_checked(exp_u, Operation::kExp));
    rates_from_fluxes(p, s, j);
  }
  SiteScope site(Site::kStepping);
  euler_update(p, s, low.low_na_seen, low.t_low, low.na_low);
}

// The same step with everything of the rates that no ion's own flux enters
// (the net fluxes, AV, VA, z and each rate's share and others' sum) formed in
// plain doubles, where the box vouches that the checked reals give the same
// there, and the rest checked. Those parts cannot fault in the box, so the
// faults that remain arise in their own order and places. A zero may come
// out of the plain parts as -0 where the checked reals give +0, so each is
// settled to +0.
CB_HOT void split_rates_and_update_body(const BasicModelParams<double>& plain_p,
                                        const ModelParams& p, CellState& s, LowSodiumRecord& low,
                                        double exp_u) {
  BasicCellState<double> plain{};
  plain.na = s.na.value();
  plain.k = s.k.value();
  plain.l = s.l.value();
  plain.cl = s.cl.value();
  const RateParts<double> parts = rate_parts(plain_p, plain, s.U.value(), exp_u);
  auto settled = [](double x) { return Real(x + 0.0); };
  {
    SiteScope site(Site::kRates);
    s.AV = settled(parts.AV);
    s.VA = settled(parts.VA);
    s.z = settled(parts.z);
    const NetFluxes<Real> j{settled(parts.j.jna), settled(parts.j.jk), settled(parts.j.jl),
                            settled(parts.j.jcl)};
    Real rates[kIons];
    for (int k = 0; k < kIons; ++k) {
      const Real own_part = settled(parts.kept[k]) * rate_operands(kRateOrder[k], j).own;
      rates[k] = volume_corrected_from(own_part, settled(parts.share[k]), settled(parts.others[k]));
    }
    for (int k = 0; k < kIons; ++k)
      rate_of(kRateOrder[k], s) = rates[k];
  }
  SiteScope site(Site::kStepping);
  euler_update(p, s, low.low_na_seen, low.t_low, low.na_low);
}

// The step's rates and update: with the plain parts where `plain_p` is
// given (the box vouches for them), else every operation checked.
CB_HOT void step_body(const BasicModelParams<double>* plain_p, const ModelParams& p, CellState& s,
                      LowSodiumRecord& low, double exp_u) {
  if (plain_p != nullptr)
    split_rates_and_update_body(*plain_p, p, s, low, exp_u);
  else
    rates_and_update_body(p, s, low, exp_u);
}

CB_DISPATCHED void rates_and_update_portable(const BasicModelParams<double>* plain_p,
                                             const ModelParams& p, CellState& s,
                                             LowSodiumRecord& low, double exp_u) {
  step_body(plain_p, p, s, low, exp_u);
}

#ifdef CB_HAVE_X86_64_V3
CB_TARGET_X86_64_V3 void rates_and_update_v3(const BasicModelParams<double>* plain_p,
                                             const ModelParams& p, CellState& s,
                                             LowSodiumRecord& low, double exp_u) {
  step_body(plain_p, p, s, low, exp_u);
}
#endif

void rates_and_update(const BasicModelParams<double>* plain_p, const ModelParams& p, CellState& s,
                      LowSodiumRecord& low, double exp_u) {
#ifdef CB_HAVE_X86_64_V3
  if (active_code_path == CodePath::kX86_64_v3)
    return rates_and_update_v3(plain_p, p, s, low, exp_u);
#endif
  rates_and_update_portable(plain_p, p, s, low, exp_u);
}

}  // namespace

EulerStepper::EulerStepper(const ModelParams& p, CellState& s, LowSodiumRecord& low,
                           PotentialSearch search, bool potential_solved)
    : p_(p),
      plain_p_(params_as<double>(p)),
      s_(s),
      search_(search),
      low_(low),
      current_U_(s.U),
      current_U_known_(potential_solved) {}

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
  if (search_ == PotentialSearch::kFast) {
    double exp_u;
    if (!memory_.exp_of(s_.U.value(), exp_u)) exp_u = std::exp(s_.U.value());
    const bool plain = plain_parts_vouched(plain_p_, s_, exp_u, box_);
    rates_and_update(plain ? &plain_p_ : nullptr, p_, s_, low_, exp_u);
  } else {
    // The literal search keeps the literal step too, as the reference.
    compute_rates(p_, s_);
    SiteScope site(Site::kStepping);
    euler_update(p_, s_, low_.low_na_seen, low_.t_low, low_.na_low);
  }
  ++steps_;
  current_U_known_ = false;
}

}  // namespace cb
