/*
 * Finds the membrane potential as a root of the zero-current balance, in two stages: an upward
 * scan that brackets a sign change, then a Brent solve inside that bracket. Both stages share one
 * set of precomputed balance parts, and fall back to evaluating the balance from scratch when
 * those parts are not usable. Values formed by the scan are handed to the solve, and a
 * SearchMemory carries the crossing index and the exp values on to the caller's next step.
 */
#include "model/potential.hpp"

#include <cmath>

#include "model/balance.hpp"
#include "model/dispatch.hpp"
#include "model/fast_scan.hpp"
#include "model/root_finder.hpp"
#include "text/numbers.hpp"

namespace cb {

// The upper figure is the last scan point, about 0.194, and not kScanEnd, because a step that
// reaches the end is rejected.
std::string no_sign_change_text() {
  return "the zero-current balance has no sign change between " +
         significant_text(kScanStart.value()) + " and " + significant_text(scan_last_point()) +
         " (RT/F units)";
}

// Rounds to hundredths of a millivolt: -5.5 scales to about -14685 hundredths, giving -146.85.
std::string scan_range_mv_text() {
  auto mv = [](double u) {
    return significant_text(std::round(u * kMillivoltsPerUnit.value() * 100.0) / 100.0);
  };
  return mv(kScanStart.value()) + " to " + mv(scan_last_point()) + " mV";
}

namespace {

// The range test comes before the sign test, so a sign change inside the step that reaches
// kScanEnd does not count: from about 0.194 the next point is 0.207, past 0.2, and the scan
// throws. The balance at that point is still evaluated first, so a fault there takes precedence
// over the exception.
Bracket scan_point_by_point(const ModelParams& p, const CellState& s, Real start) {
  Real u = start;
  for (;;) {
    const Real f_lower = zero_current_balance(p, s, u);
    {
      SiteScope site(Site::kScan);
      u = u + kScanStep;
    }
    const Real f_upper = zero_current_balance(p, s, u);
    SiteScope site(Site::kScan);
    if (u >= kScanEnd) throw PotentialRangeNotFound{u - kScanStep, u};
    if (f_lower * f_upper < 0.0) return Bracket{u - kScanStep, u};
  }
}

// No parts at all select the evaluation from scratch everywhere.
FastBalanceParts parts_for(const ModelParams& p, const CellState& s, PotentialSearch search) {
  return search == PotentialSearch::kLiteral ? FastBalanceParts{} : fast_balance_parts(p, s);
}

// When the fast scan gives no bracket, the literal scan repeats the search from the same start and
// either finds one or throws.
Bracket scan_with(const ModelParams& p, const CellState& s, const FastBalanceParts& parts,
                  Real start, KnownValues& known, int previous) {
  Bracket bracket;
  if (parts.usable && fast_scan(parts, start, bracket, known, true, previous)) return bracket;
  return scan_point_by_point(p, s, start);
}

// The solve as the checked search does it, with the balance from the parts
// in flagged doubles: where a value would fault, the balance from scratch
// raises that fault in its own place. Every exp it forms is kept in
// `memory`.
CB_HOT Real fast_solve_body(const ModelParams& p, const CellState& s, const FastBalanceParts& parts,
                            const KnownValues& known, Bracket bracket, Real tol,
                            SearchMemory& memory) {
  const BalanceParts<FlaggedDouble> flagged{parts.parts.s_in_fixed, parts.parts.s_out_fixed,
                                            parts.parts.na_pump, parts.parts.li_pump};
  // Stored first because the memory ignores further entries once its 16 slots are full.
  for (int i = 0; i < known.count; ++i)
    memory.remember(known.u[i], known.e[i]);
  return brent_root(bracket.lower, bracket.upper, tol, [&](Real u) {
    // Exact equality is intended: a stored balance is reused only for the identical double, and
    // any other point is evaluated.
    for (int i = 0; i < known.count; ++i)
      if (u.value() == known.u[i]) return Real(known.f[i]);
    const FlaggedDouble at(u.value(), false);
    const FlaggedDouble e = exp(at);
    memory.remember(u.value(), e.value);
    const FlaggedDouble f = balance_at(flagged, at, e);
    return f.fault ? zero_current_balance(p, s, u) : Real(f.value);
  });
}

CB_DISPATCHED Real fast_solve_portable(const ModelParams& p, const CellState& s,
                                       const FastBalanceParts& parts, const KnownValues& known,
                                       Bracket bracket, Real tol, SearchMemory& memory) {
  return fast_solve_body(p, s, parts, known, bracket, tol, memory);
}

#ifdef CB_HAVE_X86_64_V3
CB_TARGET_X86_64_V3 Real fast_solve_v3(const ModelParams& p, const CellState& s,
                                       const FastBalanceParts& parts, const KnownValues& known,
                                       Bracket bracket, Real tol, SearchMemory& memory) {
  return fast_solve_body(p, s, parts, known, bracket, tol, memory);
}
#endif

Real solve_with(const ModelParams& p, const CellState& s, const FastBalanceParts& parts,
                const KnownValues& known, Bracket bracket, SearchMemory& memory) {
  static const Real tol = potential_tolerance();
  // Nothing is remembered on this path, so later exp lookups find no entry from this solve.
  if (!parts.usable) {
    return brent_root(bracket.lower, bracket.upper, tol,
                      [&](Real u) { return zero_current_balance(p, s, u); });
  }
#ifdef CB_HAVE_X86_64_V3
  if (active_code_path == CodePath::kX86_64_v3)
    return fast_solve_v3(p, s, parts, known, bracket, tol, memory);
#endif
  return fast_solve_portable(p, s, parts, known, bracket, tol, memory);
}

}  // namespace

Bracket scan_potential_range(const ModelParams& p, const CellState& s, Real start,
                             PotentialSearch search) {
  KnownValues known;
  return scan_with(p, s, parts_for(p, s, search), start, known, -1);
}

// Eleven factors of 0.1 in all, so about 1e-11. The repeated rounding is part of the result, and a
// literal could differ in its last bits.
Real potential_tolerance() {
  SiteScope site(Site::kSolve);
  Real tol = 0.1;
  for (int i = 0; i < 10; ++i)
    tol = tol * 0.1;
  return tol;
}

Real solve_potential(const ModelParams& p, const CellState& s, Bracket bracket,
                     PotentialSearch search) {
  SearchMemory memory;
  return solve_with(p, s, parts_for(p, s, search), KnownValues{}, bracket, memory);
}

Real membrane_potential(const ModelParams& p, const CellState& s, PotentialSearch search,
                        SearchMemory& memory) {
  const FastBalanceParts parts = parts_for(p, s, search);
  KnownValues known;
  const Bracket bracket = scan_with(p, s, parts, kScanStart, known, memory.crossing);
  // The old crossing has served as the scan's guess by now. Clearing the count drops the previous
  // state's exp values and frees the slots for this solve; if the scan throws, the memory stays as
  // it was.
  memory.crossing = known.index;
  memory.count = 0;
  return solve_with(p, s, parts, known, bracket, memory);
}

Real membrane_potential(const ModelParams& p, const CellState& s, PotentialSearch search) {
  SearchMemory memory;
  return membrane_potential(p, s, search, memory);
}

// s.U is assigned only after the search succeeds, so an exception leaves the old potential in
// place.
void find_potential(const ModelParams& p, CellState& s, PotentialSearch search) {
  s.U = membrane_potential(p, s, search);
}

}  // namespace cb
