#include "model/fast_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/dispatch.hpp"
#include "model/potential.hpp"

namespace cb {

namespace {

// The scan points never change: the same repeated additions from the start
// every time. They are formed once, with the exp of each.
struct ScanGrid {
  static constexpr int kCapacity = 512;
  static constexpr int kSlack = 8;  // copies of the last point, for whole lanes
  double u[kCapacity + kSlack];
  double e[kCapacity + kSlack];
  double g[kCapacity + kSlack];        // (exp(u) - 1) / u, for bounds only
  double inverse[kCapacity + kSlack];  // 1 / |u|, for bounds only
  // Every kCoarseStep-th point up to the last that counts, for guessing.
  static constexpr int kCoarseStep = 16;
  static constexpr int kCoarseCapacity = kCapacity / kCoarseStep + 2;
  int coarse_index[kCoarseCapacity];
  double coarse_e[kCoarseCapacity];
  double coarse_g[kCoarseCapacity];
  int coarse_count = 0;
  double start = 0.0;
  int last = 0;            // the first point at or above the end: evaluated, never counts
  int first_positive = 0;  // the first point above 0
  bool usable = false;
};

ScanGrid make_grid() {
  ScanGrid grid{};
  // Kept opaque so that every exp below is the run-time one, as in the scan.
  volatile double start = kScanStart.value();
  Real u = start;
  grid.start = u.value();
  int n = 0;
  grid.first_positive = -1;
  for (;;) {
    if (u == 0.0) return grid;
    grid.u[n] = u.value();
    grid.e[n] = exp(u).value();
    grid.g[n] = std::expm1(u.value()) / u.value();
    grid.inverse[n] = 1.0 / std::fabs(u.value());
    if (grid.first_positive < 0 && u > 0.0) grid.first_positive = n;
    if (n > 0 && u >= kScanEnd) break;
    if (++n == ScanGrid::kCapacity) return grid;
    u = u + kScanStep;
  }
  grid.last = n;
  for (int i = n + 1; i < ScanGrid::kCapacity + ScanGrid::kSlack; ++i) {
    grid.u[i] = grid.u[n];
    grid.e[i] = grid.e[n];
    grid.g[i] = grid.g[n];
    grid.inverse[i] = grid.inverse[n];
  }
  const int counted = n - 1;
  for (int k = 0;; ++k) {
    const int i = std::min(k * ScanGrid::kCoarseStep, counted);
    grid.coarse_index[k] = i;
    grid.coarse_e[k] = grid.e[i];
    grid.coarse_g[k] = grid.g[i];
    grid.coarse_count = k + 1;
    if (i == counted) break;
  }
  grid.usable = grid.first_positive > 0;
  return grid;
}

const ScanGrid& scan_grid() {
  static const ScanGrid grid = make_grid();
  return grid;
}

// Four points at a time; IEEE arithmetic gives each lane the bits it would
// have alone.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
using LaneMask = decltype(Lanes{} < Lanes{});
constexpr int kLanes = 4;

using FlaggedLanes = Flagged<Lanes, LaneMask>;

constexpr int kShortestProof = 8;  // shorter runs are evaluated point by point

// The balance at the grid points first..first+3, as the scan evaluates it,
// with a fault flag per point.
CB_HOT void evaluate_points(const BalanceParts<double>& scalar, const ScanGrid& grid, int first,
                            double* f, bool* fault) {
  Lanes u, e;
  std::memcpy(&u, grid.u + first, sizeof u);
  std::memcpy(&e, grid.e + first, sizeof e);
  const BalanceParts<FlaggedLanes> parts{scalar.s_in_fixed, scalar.s_out_fixed, scalar.na_pump,
                                         scalar.li_pump};
  const FlaggedLanes value =
      balance_at(parts, FlaggedLanes(u, LaneMask{}), FlaggedLanes(e, LaneMask{}));
  for (int k = 0; k < kLanes; ++k) {
    f[k] = value.value[k];
    fault[k] = value.fault[k] != 0;
  }
}

// The bounds below allow for rounding in units of 2^-52, the spacing of the
// doubles just above 1: twice the unit roundoff, for slack. (The root
// finder's machine epsilon, 2^-53, is a different quantity: the largest
// power of two that 1 absorbs.)
constexpr double kEps = 0x1p-52;
constexpr double kTiny = 0x1p-120;      // above every flush to zero, summed
constexpr double kTermLimit = 0x1p100;  // far from an overflow of any step
constexpr double kValueLimit = 0x1p60;  // a product of two such values cannot overflow

// Bounds used to prove the sign of the balance over a run of grid points.
// Exactly, the balance is s_in_fixed * e^u - s_out_fixed + N * (e^u - 1) / u
// with N the sum of the pump numerators: two monotone terms, so their values
// at the ends of a run bound them over it. The rounded evaluation lies within
// a few units in the last place of its largest terms of that.
struct SignProof {
  double in_fixed, out_fixed, abs_in, abs_out;
  double n_low, n_high, abs_pumps;
};

CB_HOT SignProof sign_proof(const BalanceParts<double>& t) {
  SignProof proof;
  proof.in_fixed = t.s_in_fixed;
  proof.out_fixed = t.s_out_fixed;
  proof.abs_in = std::fabs(t.s_in_fixed);
  proof.abs_out = std::fabs(t.s_out_fixed);
  const double n = t.na_pump + t.li_pump;
  proof.n_low = n - 4.0 * kEps * std::fabs(n);
  proof.n_high = n + 4.0 * kEps * std::fabs(n);
  proof.abs_pumps = std::fabs(t.na_pump) + std::fabs(t.li_pump);
  return proof;
}

// +1 or -1 when the balance at every grid point a..b (all on one side of 0)
// has that sign, is nonzero, and is evaluated without a fault and small
// enough that no product of two such values overflows; 0 when not proven.
CB_HOT int proven_sign(const SignProof& proof, const ScanGrid& grid, int a, int b) {
  const double e_low = grid.e[a] * (1.0 - 4.0 * kEps);
  const double e_high = grid.e[b] * (1.0 + 4.0 * kEps);
  const double g_low = grid.g[a] * (1.0 - 8.0 * kEps);
  const double g_high = grid.g[b] * (1.0 + 8.0 * kEps);

  const double t1a = proof.in_fixed * e_low;
  const double t1b = proof.in_fixed * e_high;
  const double t1_low = std::min(t1a, t1b);
  const double t1_high = std::max(t1a, t1b);
  const double p1 = proof.n_low * g_low;
  const double p2 = proof.n_low * g_high;
  const double p3 = proof.n_high * g_low;
  const double p4 = proof.n_high * g_high;
  const double t3_low = std::min(std::min(p1, p2), std::min(p3, p4));
  const double t3_high = std::max(std::max(p1, p2), std::max(p3, p4));

  const double nearest_zero = std::max(grid.inverse[a], grid.inverse[b]);
  const double pumps = proof.abs_pumps * nearest_zero * (1.0 + 4.0 * kEps);
  const double in_terms = (proof.abs_in + pumps) * e_high;
  const double out_terms = proof.abs_out + pumps;
  if (!(in_terms + out_terms < kTermLimit)) return 0;
  const double exact_terms = std::max(std::fabs(t1_low), std::fabs(t1_high)) + proof.abs_out +
                             std::max(std::fabs(t3_low), std::fabs(t3_high));
  const double spread = 16.0 * kEps * (in_terms + out_terms) + 8.0 * kEps * exact_terms + kTiny;

  const double low = (t1_low - proof.out_fixed) + t3_low - spread;
  const double high = (t1_high - proof.out_fixed) + t3_high + spread;
  if (!(std::max(std::fabs(low), std::fabs(high)) < kValueLimit)) return 0;
  if (low > 0.0) return 1;
  if (high < 0.0) return -1;
  return 0;
}

// Where the balance is likely to change sign first, from a rough evaluation
// at every coarse point and then at every point of the coarse step where it
// changed; only a guess about where to look, -1 when there is none.
CB_HOT int likely_crossing(const SignProof& proof, const ScanGrid& grid) {
  const double n = 0.5 * (proof.n_low + proof.n_high);
  const double in = proof.in_fixed;
  const double out = proof.out_fixed;
  double rough[ScanGrid::kCoarseCapacity];
  const int count = grid.coarse_count;
  if (count < 2) return -1;
  for (int k = 0; k < count; ++k)
    rough[k] = in * grid.coarse_e[k] - out + n * grid.coarse_g[k];
  const bool low_negative = rough[0] < 0.0;
  int k = 1;
  while (k < count && (rough[k] < 0.0) == low_negative)
    ++k;
  if (k == count) return -1;

  const int from = grid.coarse_index[k - 1] + 1;
  const int to = grid.coarse_index[k];
  double fine[ScanGrid::kCoarseStep];
  for (int i = 0; i < ScanGrid::kCoarseStep; ++i)
    fine[i] = in * grid.e[from + i] - out + n * grid.g[from + i];
  int i = from;
  while (i < to && (fine[i - from] < 0.0) == low_negative)
    ++i;
  return i;
}

CB_HOT int sign_of(double x) {
  return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0);
}

}  // namespace

FastBalanceParts fast_balance_parts(const ModelParams& p, const CellState& s) {
  const BalanceParts<FlaggedDouble> flagged = balance_parts<FlaggedDouble>(p, s);
  FastBalanceParts fast;
  fast.parts = {flagged.s_in_fixed.value, flagged.s_out_fixed.value, flagged.na_pump.value,
                flagged.li_pump.value};
  fast.usable = !(flagged.s_in_fixed.fault || flagged.s_out_fixed.fault || flagged.na_pump.fault ||
                  flagged.li_pump.fault);
  return fast;
}

FlaggedDouble fast_balance_at(const FastBalanceParts& fast, double U) {
  const BalanceParts<FlaggedDouble> parts{fast.parts.s_in_fixed, fast.parts.s_out_fixed,
                                          fast.parts.na_pump, fast.parts.li_pump};
  const FlaggedDouble u(U, false);
  return balance_at(parts, u, exp(u));
}

namespace {

CB_HOT bool fast_scan_body(const FastBalanceParts& fast, Real start, Bracket& bracket,
                           KnownValues& known, bool guess, int previous) {
  const ScanGrid& grid = scan_grid();
  if (!fast.usable || !grid.usable || start.value() != grid.start) return false;
  const BalanceParts<double>& t = fast.parts;
  const SignProof proof = sign_proof(t);
  const int last = grid.last - 1;  // the last point whose step counts
  int crossing = -1;
  if (guess) crossing = previous >= 0 ? std::min(previous, last) : likely_crossing(proof, grid);

  // What is known of the point before `a`: its sign, and its value when it
  // was evaluated one by one.
  int a = 0;
  int before_sign = 0;
  bool before_exact = false;
  double before_value = 0.0;
  int span = 2 * kShortestProof;
  bool guess_open = crossing >= 0;
  bool exact_next = false;
  while (a <= last) {
    if (!exact_next) {
      const int side_end = a < grid.first_positive ? grid.first_positive - 1 : last;
      int b = std::min(a + span - 1, side_end);
      bool guessed = false;
      if (guess_open) {
        const int target = std::min(crossing - 2, side_end);
        if (target > b) {
          b = target;
          guessed = true;
        }
      }
      if (b - a + 1 >= kShortestProof) {
        const int sign = proven_sign(proof, grid, a, b);
        bool joins = false;
        if (sign != 0) {
          if (a == 0) {
            joins = true;
          } else if (!before_exact) {
            joins = before_sign == sign;
          } else {
            joins = before_value == 0.0 ||
                    (sign_of(before_value) == sign && std::fabs(before_value) < kValueLimit);
          }
        }
        if (joins) {
          a = b + 1;
          before_sign = sign;
          before_exact = false;
          span *= 2;
          exact_next = guessed;
          continue;
        }
        if (guessed) guess_open = false;
        // A proven sign unlike the point before puts the change right here.
        if (sign == 0 && b - a + 1 > kShortestProof) {
          span = std::max(kShortestProof, (b - a + 1) / 2);
          continue;
        }
      }
    }
    exact_next = false;

    // A few points one by one, from the point before when only its sign is
    // known.
    const int first = a > 0 && !before_exact ? a - 1 : a;
    const int end = std::min(first + kLanes - 1, last);
    double f[kLanes];
    bool fault[kLanes];
    evaluate_points(t, grid, first, f, fault);
    for (int j = a; j <= end; ++j) {
      const int k = j - first;
      if (fault[k]) return false;
      if (j == 0) continue;
      double lower;
      if (k > 0) {
        if (fault[k - 1]) return false;
        lower = f[k - 1];
      } else {
        lower = before_value;
      }
      bool product_fault = false;
      const double product = held_to_range(lower * f[k], product_fault);
      if (product_fault) return false;
      if (product < 0.0) {
        known.u[0] = grid.u[j - 1];
        known.f[0] = lower;
        known.e[0] = grid.e[j - 1];
        known.u[1] = grid.u[j];
        known.f[1] = f[k];
        known.e[1] = grid.e[j];
        known.count = 2;
        known.index = j;
        bracket.upper = grid.u[j];
        bracket.lower = bracket.upper - kScanStep;
        return true;
      }
    }
    before_exact = true;
    before_value = f[end - first];
    before_sign = sign_of(before_value);
    a = end + 1;
    span = 2 * kShortestProof;
  }
  return false;
}

CB_DISPATCHED bool fast_scan_portable(const FastBalanceParts& fast, Real start, Bracket& bracket,
                                      KnownValues& known, bool guess, int previous) {
  return fast_scan_body(fast, start, bracket, known, guess, previous);
}

#ifdef CB_HAVE_X86_64_V3
CB_TARGET_X86_64_V3 bool fast_scan_v3(const FastBalanceParts& fast, Real start, Bracket& bracket,
                                      KnownValues& known, bool guess, int previous) {
  return fast_scan_body(fast, start, bracket, known, guess, previous);
}
#endif

}  // namespace

bool fast_scan(const FastBalanceParts& fast, Real start, Bracket& bracket, KnownValues& known,
               bool guess, int previous) {
#ifdef CB_HAVE_X86_64_V3
  if (active_code_path == CodePath::kX86_64_v3)
    return fast_scan_v3(fast, start, bracket, known, guess, previous);
#endif
  return fast_scan_portable(fast, start, bracket, known, guess, previous);
}

}  // namespace cb
