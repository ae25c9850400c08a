#pragma once
// The potential search without its repeated work: the same balance values,
// bracket and faults as evaluating the balance point by point, found with far
// fewer operations. Whenever it cannot vouch for a result (a value that would
// fault, no sign change in the range, another start) it says so and the caller
// takes the point-by-point path, which then raises the fault in its own place.

#include "model/cell.hpp"

namespace cb {

// The parts of the balance that do not depend on the trial potential, each
// formed as zero_current_balance forms it: S_in and S_out up to the pump
// terms, and the numerators of the two pump terms. `usable` is false when
// forming them would fault.
struct BalanceTerms {
  double s_in_fixed = 0.0;
  double s_out_fixed = 0.0;
  double na_pump = 0.0;
  double li_pump = 0.0;
  bool usable = false;
};

BalanceTerms balance_terms(const ModelParams& p, const CellState& s);

// zero_current_balance(U) from the terms, to the bit. Sets `fault` instead
// when that evaluation would fault (the value is then meaningless).
double balance_from_terms(const BalanceTerms& t, double U, bool& fault);

// Two balance values the scan has formed, for the solve that follows it.
struct KnownValues {
  double u[2] = {0.0, 0.0};
  double f[2] = {0.0, 0.0};
  int count = 0;
};

// The scan from `unach`: true with the bracket the point-by-point scan gives,
// or false, leaving both untouched, when that scan has to decide. On success
// `known` holds the balance at the two points of the last step. Without the
// guess of where the sign changes, the scan works its way up from the start;
// the result is the same, only slower.
bool fast_scan(const BalanceTerms& t, Real& unach, Real& ukon, KnownValues& known,
               bool guess = true);

}  // namespace cb
