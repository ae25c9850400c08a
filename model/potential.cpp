#include "model/potential.hpp"

#include "model/balance.hpp"
#include "model/fast_scan.hpp"
#include "model/root_finder.hpp"

namespace cb {

namespace {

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

Bracket scan_with(const ModelParams& p, const CellState& s, const FastBalanceParts& parts,
                  Real start, KnownValues& known) {
  Bracket bracket;
  if (parts.usable && fast_scan(parts, start, bracket, known)) return bracket;
  return scan_point_by_point(p, s, start);
}

Real solve_with(const ModelParams& p, const CellState& s, const FastBalanceParts& parts,
                const KnownValues& known, Bracket bracket) {
  static const Real tol = potential_tolerance();
  if (!parts.usable) {
    return brent_root(bracket.lower, bracket.upper, tol,
                      [&](Real u) { return zero_current_balance(p, s, u); });
  }
  // Where the shortcut would fault, the evaluation from scratch raises that
  // fault in its own place.
  return brent_root(bracket.lower, bracket.upper, tol, [&](Real u) {
    for (int i = 0; i < known.count; ++i)
      if (u.value() == known.u[i]) return Real(known.f[i]);
    const FlaggedDouble f = fast_balance_at(parts, u.value());
    return f.fault ? zero_current_balance(p, s, u) : Real(f.value);
  });
}

}  // namespace

Bracket scan_potential_range(const ModelParams& p, const CellState& s, Real start,
                             PotentialSearch search) {
  KnownValues known;
  return scan_with(p, s, parts_for(p, s, search), start, known);
}

Real potential_tolerance() {
  SiteScope site(Site::kSolve);
  Real tol = 0.1;
  for (int i = 0; i < 10; ++i)
    tol = tol * 0.1;
  return tol;
}

Real solve_potential(const ModelParams& p, const CellState& s, Bracket bracket,
                     PotentialSearch search) {
  return solve_with(p, s, parts_for(p, s, search), KnownValues{}, bracket);
}

Real membrane_potential(const ModelParams& p, const CellState& s, PotentialSearch search) {
  const FastBalanceParts parts = parts_for(p, s, search);
  KnownValues known;
  const Bracket bracket = scan_with(p, s, parts, kScanStart, known);
  return solve_with(p, s, parts, known, bracket);
}

void find_potential(const ModelParams& p, CellState& s, PotentialSearch search) {
  s.U = membrane_potential(p, s, search);
}

}  // namespace cb
