#include "model/potential.hpp"

#include "model/balance.hpp"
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

void scan_potential_range(const ModelParams& p, const CellState& s, Real& unach, Real& ukon) {
  scan_potential_range_literal(p, s, unach, ukon);
}

Real potential_tolerance() {
  SiteScope site(Site::kSolve);
  Real tol = 0.1;
  for (int i = 0; i < 10; ++i)
    tol = tol * 0.1;
  return tol;
}

void solve_potential(const ModelParams& p, const CellState& s, Real& U, Real unach, Real ukon) {
  const Real tol = potential_tolerance();
  U = brent_root(unach, ukon, tol, [&](Real u) { return zero_current_balance(p, s, u); });
}

void find_potential(const ModelParams& p, CellState& s) {
  Real unach = kScanStart;
  Real ukon = 0.0;
  scan_potential_range(p, s, unach, ukon);
  solve_potential(p, s, s.U, unach, ukon);
}

}  // namespace cb
