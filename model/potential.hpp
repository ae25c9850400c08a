#pragma once
// The membrane potential of the current cell: a scan upward from the start of
// the range for a sign change of the zero-current balance, then a root solve
// inside the step found.

#include <string>

#include "model/cell.hpp"

namespace cb {

inline constexpr Real kScanStart = -5.5;
inline constexpr Real kScanStep = 0.013;
inline constexpr Real kScanEnd = 0.2;

// The last point of the scan below its end, where its last step starts
// (about 0.194): the scan looks for a sign change from kScanStart to here.
constexpr double scan_last_point() {
  double u = kScanStart.value();
  while (u + kScanStep.value() < kScanEnd.value())
    u = u + kScanStep.value();
  return u;
}

// Why there is no potential, for messages: "the zero-current balance has no
// sign change between -5.5 and 0.194 (RT/F units)".
std::string no_sign_change_text();
// The scan's range in mV, to the hundredth: "-146.85 to 5.18 mV".
std::string scan_range_mv_text();

// How the search is carried out. Both give the same bits and the same faults:
// `kFast` forms the scan points and their exp once and proves the balance's
// sign over runs of points; `kLiteral` evaluates the balance point by point
// from scratch, exactly as the search is defined, and stays as the reference
// that the fast one is checked and measured against.
enum class PotentialSearch { kFast, kLiteral };

// No sign change in the range: the run stops here. Carries the failing step.
struct PotentialRangeNotFound {
  Real lower;
  Real upper;
};

// A bracket of the potential: one scan step over which the balance changes
// sign.
struct Bracket {
  Real lower;
  Real upper;
};

// The lowest step from `start` over which the balance changes sign. Throws
// PotentialRangeNotFound when there is none below the end of the range.
Bracket scan_potential_range(const ModelParams& p, const CellState& s, Real start,
                             PotentialSearch search = PotentialSearch::kFast);

// The tolerance handed to the root finder: 0.1 multiplied ten times by 0.1.
Real potential_tolerance();

// The root of the balance inside the bracket.
Real solve_potential(const ModelParams& p, const CellState& s, Bracket bracket,
                     PotentialSearch search = PotentialSearch::kFast);

// The membrane potential of the state: the scan from the start of the
// range, then the solve.
Real membrane_potential(const ModelParams& p, const CellState& s,
                        PotentialSearch search = PotentialSearch::kFast);

// What a search leaves for the next step: where the balance last changed
// sign on the scan's grid, the fast scan's first guess (the proofs still
// decide every sign); and exp at the potentials the fast solve evaluated,
// so that the flux law at the returned potential forms no exp again. The
// returned point is not always the last one evaluated, so exp is looked up
// by the potential's value; exp of a value is the same whatever asked.
struct SearchMemory {
  static constexpr int kCapacity = 16;
  int crossing = -1;
  int count = 0;
  double u[kCapacity];
  double e[kCapacity];

  void remember(double at, double exp_at) {
    if (count == kCapacity) return;
    u[count] = at;
    e[count] = exp_at;
    ++count;
  }
  // exp(at) as std::exp gives it, if it was formed.
  bool exp_of(double at, double& exp_at) const {
    for (int i = 0; i < count; ++i) {
      if (u[i] == at) {
        exp_at = e[i];
        return true;
      }
    }
    return false;
  }
};

// The same, keeping and using `memory` with the fast search.
Real membrane_potential(const ModelParams& p, const CellState& s, PotentialSearch search,
                        SearchMemory& memory);

// The same, stored in s.U.
void find_potential(const ModelParams& p, CellState& s,
                    PotentialSearch search = PotentialSearch::kFast);

}  // namespace cb
