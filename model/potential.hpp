#pragma once
// The membrane potential of the current cell: a scan upward from the start of
// the range for a sign change of the zero-current balance, then a root solve
// inside the step found.

#include "model/cell.hpp"

namespace cb {

inline constexpr Real kScanStart = -5.5;
inline constexpr Real kScanStep = 0.013;
inline constexpr Real kScanEnd = 0.2;

// No sign change in the range: the run stops here. Carries the failing step.
struct PotentialRangeNotFound {
  Real unach;
  Real ukon;
};

// On entry `unach` is the start of the scan; on return [unach, ukon] is the
// lowest step over which the balance changes sign. Throws
// PotentialRangeNotFound when there is none.
void scan_potential_range(const ModelParams& p, const CellState& s, Real& unach, Real& ukon);

// The same scan evaluated one point at a time, exactly as the scan is
// defined; kept as the reference for the fast scan.
void scan_potential_range_literal(const ModelParams& p, const CellState& s, Real& unach,
                                  Real& ukon);

// Selects, for the calling thread, the point-by-point scan and the balance
// evaluated from scratch in the solve, instead of the fast search. Both give
// the same bits and the same faults; the switch is there to measure and check
// that.
void use_literal_potential_search(bool literal);

// The tolerance handed to the root finder: 0.1 multiplied ten times by 0.1.
Real potential_tolerance();

// Solves the balance inside [unach, ukon] and stores the root in U.
void solve_potential(const ModelParams& p, const CellState& s, Real& U, Real unach, Real ukon);

// Scan from the start of the range, then solve, storing the result in s.U.
void find_potential(const ModelParams& p, CellState& s);

}  // namespace cb
