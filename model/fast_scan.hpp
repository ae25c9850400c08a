#pragma once
// The potential search without its repeated work: the same balance values,
// bracket and faults as evaluating the balance point by point, found with far
// fewer operations. Whenever it cannot vouch for a result (a value that would
// fault, no sign change in the range, another start) it says so and the caller
// takes the point-by-point path, which then raises the fault in its own place.

#include "model/balance.hpp"
#include "model/potential.hpp"

namespace cb {

// The balance's parts for one state in plain doubles, and whether forming
// them would fault (`usable` is false then).
struct FastBalanceParts {
  BalanceParts<double> parts{};
  bool usable = false;
};

FastBalanceParts fast_balance_parts(const ModelParams& p, const CellState& s);

// zero_current_balance(U) from the parts, to the bit wherever its flag is
// clear; a set flag means that the checked evaluation faults.
FlaggedDouble fast_balance_at(const FastBalanceParts& parts, double U);

// Two balance values the scan has formed, with the exp of their points, for
// the solve that follows it; and the grid index of the bracket's upper end.
struct KnownValues {
  double u[2] = {0.0, 0.0};
  double f[2] = {0.0, 0.0};
  double e[2] = {0.0, 0.0};
  int count = 0;
  int index = -1;
};

// The scan from `start`: true with the bracket the point-by-point scan gives,
// or false, leaving it untouched, when that scan has to decide. On success
// `known` holds the balance at the two points of the last step. Without the
// guess of where the sign changes, the scan works its way up from the start;
// the result is the same, only slower. `previous`, when not negative, is the
// index of an earlier search's crossing (`known.index`), taken as the guess
// in place of a rough look over the grid: the proofs still decide.
bool fast_scan(const FastBalanceParts& parts, Real start, Bracket& bracket, KnownValues& known,
               bool guess = true, int previous = -1);

}  // namespace cb
