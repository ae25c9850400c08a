#include "model/potential.hpp"

#include "model/balance.hpp"
#include "model/fast_scan.hpp"
#include "model/root_finder.hpp"

namespace cb {

void scan_potential_range_literal(const ModelParams& p, const CellState& s, Real& unach,
                                  Real& ukon) {
  Real u = unach;
  for (;;) {
    const Real f_lower = zero_current_balance(p, s, u);
    {
      SiteScope site(Site::kScan);
      u = u + kScanStep;
    }
    const Real f_upper = zero_current_balance(p, s, u);
    SiteScope site(Site::kScan);
    if (u >= kScanEnd) {
      ukon = u;
      unach = u - kScanStep;
      throw PotentialRangeNotFound{unach, ukon};
    }
    if (f_lower * f_upper < 0.0) {
      ukon = u;
      unach = u - kScanStep;
      return;
    }
  }
}

namespace {
thread_local bool literal_search = false;
}  // namespace

void use_literal_potential_search(bool literal) {
  literal_search = literal;
}

namespace {

void scan_with(const ModelParams& p, const CellState& s, const BalanceTerms& terms, Real& unach,
               Real& ukon, KnownValues& known) {
  if (terms.usable && fast_scan(terms, unach, ukon, known)) return;
  scan_potential_range_literal(p, s, unach, ukon);
}

void solve_with(const ModelParams& p, const CellState& s, const BalanceTerms& terms,
                const KnownValues& known, Real& U, Real unach, Real ukon) {
  static const Real tol = potential_tolerance();
  if (!terms.usable) {
    U = brent_root(unach, ukon, tol, [&](Real u) { return zero_current_balance(p, s, u); });
    return;
  }
  // Where the shortcut would fault, the full evaluation raises that fault.
  U = brent_root(unach, ukon, tol, [&](Real u) {
    for (int i = 0; i < known.count; ++i)
      if (u.value() == known.u[i]) return Real(known.f[i]);
    bool fault = false;
    const double f = balance_from_terms(terms, u.value(), fault);
    return fault ? zero_current_balance(p, s, u) : Real(f);
  });
}

// No terms at all selects the full evaluation everywhere.
BalanceTerms terms_for(const ModelParams& p, const CellState& s) {
  return literal_search ? BalanceTerms{} : balance_terms(p, s);
}

}  // namespace

void scan_potential_range(const ModelParams& p, const CellState& s, Real& unach, Real& ukon) {
  KnownValues known;
  scan_with(p, s, terms_for(p, s), unach, ukon, known);
}

Real potential_tolerance() {
  SiteScope site(Site::kSolve);
  Real tol = 0.1;
  for (int i = 0; i < 10; ++i)
    tol = tol * 0.1;
  return tol;
}

void solve_potential(const ModelParams& p, const CellState& s, Real& U, Real unach, Real ukon) {
  solve_with(p, s, terms_for(p, s), KnownValues{}, U, unach, ukon);
}

void find_potential(const ModelParams& p, CellState& s) {
  const BalanceTerms terms = terms_for(p, s);
  Real unach = kScanStart;
  Real ukon = 0.0;
  KnownValues known;
  scan_with(p, s, terms, unach, ukon, known);
  solve_with(p, s, terms, known, s.U, unach, ukon);
}

}  // namespace cb
