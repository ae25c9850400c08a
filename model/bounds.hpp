#pragma once
// Bounds that hold for a whole box of inputs: `Bounds` runs a formula on
// intervals, so that one evaluation tells whether the checked reals could
// fault or change a result by flushing to zero anywhere in the box. Each
// value is an interval [lo, hi] widened for rounding, a lower bound on its
// nonzero magnitudes, and a quantum: a power of two of which every value it
// stands for is a whole multiple. Where the interval holds 0, the quantum
// bounds the smallest nonzero magnitude of a sum: a sum of multiples of q is
// a multiple of q, so a difference is 0 or at least q, however close its
// operands are. A product or quotient carries the bound of its operands'.
//
// A result that may be a nonzero below REAL_MIN, which the checked reals
// flush to 0, is marked: the two may differ there. The mark stays through a
// negation or the sum with an exact 0, and is cleared where the value is
// added to one far larger, which rounds the same way with the tiny value or
// with 0; anything else done with a marked value refuses.
//
// Where no result in the box can exceed REAL_MAX, no divisor can be 0 and no
// mark reaches a result, the formula in plain doubles gives the checked
// reals' bits at every point of the box (up to the sign of zeros). Whatever
// cannot be shown, and every comparison the box does not decide, marks the
// evaluation as refused.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "model/real.hpp"

namespace cb {

// Set by an evaluation in Bounds that cannot vouch for the box.
inline thread_local bool bounds_refused = false;

class Bounds {
 public:
  Bounds() = default;
  // A constant: the interval of one value.
  Bounds(double value)  // NOLINT: constants read as values
      : lo_(value),
        hi_(value),
        smallest_(value == 0.0 ? HUGE_VAL : std::fabs(value)),
        quantum_(quantum_of(std::fabs(value))) {}

  // An input anywhere in [lo, hi]: a real, so 0 or at least REAL_MIN in
  // magnitude.
  static Bounds between(double lo, double hi) {
    if (lo == 0.0 && hi == 0.0) return Bounds(0.0);
    const double smallest = lo > 0.0 ? lo : hi < 0.0 ? -hi : REAL_MIN;
    if (!(std::max(std::fabs(lo), std::fabs(hi)) <= REAL_MAX)) bounds_refused = true;
    return Bounds(lo, hi, smallest, quantum_of(smallest));
  }

  double lo() const { return lo_; }
  double hi() const { return hi_; }
  // Whether the checked reals may give 0 where this gives a tiny value.
  bool may_be_flushed() const { return may_be_flushed_; }

  friend Bounds operator+(Bounds a, Bounds b) {
    return sum(a, b, down(a.lo_ + b.lo_), up(a.hi_ + b.hi_));
  }
  friend Bounds operator-(Bounds a, Bounds b) {
    return sum(a, b, down(a.lo_ - b.hi_), up(a.hi_ - b.lo_));
  }
  friend Bounds operator-(Bounds a) {
    Bounds negated = a;
    negated.lo_ = -a.hi_;
    negated.hi_ = -a.lo_;
    return negated;
  }
  // A product of multiples of qa and qb is a multiple of qa * qb, and so is
  // its rounding; so is any double of the product's smallest magnitude or
  // more of the quantum of that magnitude. The larger of the two holds.
  friend Bounds operator*(Bounds a, Bounds b) {
    refuse_marked(a, b);
    if (a.is_zero() || b.is_zero()) return Bounds(0.0);
    const double p[4] = {a.lo_ * b.lo_, a.lo_ * b.hi_, a.hi_ * b.lo_, a.hi_ * b.hi_};
    const double smallest = down(a.smallest_nonzero() * b.smallest_nonzero());
    return Bounds(down(*std::min_element(p, p + 4)), up(*std::max_element(p, p + 4)), smallest,
                  std::max(a.quantum_ * b.quantum_, quantum_of(smallest)))
        .checked();
  }
  friend Bounds operator/(Bounds a, Bounds b) {
    refuse_marked(a, b);
    if (b.lo_ <= 0.0 && b.hi_ >= 0.0) {
      bounds_refused = true;
      return Bounds(0.0);
    }
    if (a.is_zero()) return Bounds(0.0);
    const double q[4] = {a.lo_ / b.lo_, a.lo_ / b.hi_, a.hi_ / b.lo_, a.hi_ / b.hi_};
    const double largest_divisor = std::max(std::fabs(b.lo_), std::fabs(b.hi_));
    const double smallest = down(a.smallest_nonzero() / largest_divisor);
    return Bounds(down(*std::min_element(q, q + 4)), up(*std::max_element(q, q + 4)), smallest,
                  quantum_of(smallest))
        .checked();
  }

  // Decided only where the box decides them.
  friend bool operator==(Bounds a, Bounds b) {
    refuse_marked(a, b);
    if (a.hi_ < b.lo_ || b.hi_ < a.lo_) return false;
    if (a.lo_ == a.hi_ && b.lo_ == b.hi_) return true;
    bounds_refused = true;
    return false;
  }

 private:
  Bounds(double lo, double hi, double smallest, double quantum)
      : lo_(lo), hi_(hi), smallest_(smallest), quantum_(quantum) {}

  // Every double of at least this magnitude is a multiple of the result: the
  // unit in the last place of its binade, from the exponent's bits (or the
  // smallest subnormal, a quantum of every double).
  static double quantum_of(double magnitude) {
    if (magnitude == 0.0) return HUGE_VAL;
    const std::uint64_t exponent = std::bit_cast<std::uint64_t>(magnitude) >> 52 & 0x7ff;
    if (exponent <= 52) return 0x1p-1074;
    return std::bit_cast<double>((exponent - 52) << 52);
  }
  // Two units of the last place of slack: the rounding of the endpoint and
  // more.
  static double down(double x) { return x - std::fabs(x) * 0x1p-51; }
  static double up(double x) { return x + std::fabs(x) * 0x1p-51; }

  static void refuse_marked(Bounds a, Bounds b) {
    if (a.may_be_flushed_ || b.may_be_flushed_) bounds_refused = true;
  }

  // A sum or difference of a and b over [lo, hi]. A marked operand beside an
  // exact 0 gives itself, mark and all. Beside an unmarked one that is
  // nowhere below 2^-70 in magnitude it changes nothing: where it is below
  // REAL_MIN = 2^-128 it is less than half a unit in the last place of the
  // other, so that the result is the other operand, whether the tiny value
  // is added or the 0 the checked reals make of it; elsewhere the two agree
  // anyway.
  static Bounds sum(Bounds a, Bounds b, double lo, double hi) {
    const double quantum = std::min(a.quantum_, b.quantum_);
    Bounds r(lo, hi, quantum, quantum);
    if (a.may_be_flushed_ || b.may_be_flushed_) {
      const Bounds& other = a.may_be_flushed_ ? b : a;
      if (other.is_zero()) {
        r = a.may_be_flushed_ ? a : b;
        r.lo_ = lo;
        r.hi_ = hi;
        return r;
      }
      const bool absorbed =
          !other.may_be_flushed_ && !other.holds_zero() && other.smallest_nonzero() >= 0x1p-70;
      if (!absorbed) bounds_refused = true;
    }
    return r.checked();
  }

  bool holds_zero() const { return lo_ <= 0.0 && hi_ >= 0.0; }
  bool is_zero() const { return lo_ == 0.0 && hi_ == 0.0; }
  double smallest_nonzero() const {
    if (lo_ > 0.0) return std::max(lo_, smallest_);
    if (hi_ < 0.0) return std::max(-hi_, smallest_);
    return smallest_;
  }

  Bounds checked() {
    const double largest = std::max(std::fabs(lo_), std::fabs(hi_));
    if (!(largest <= REAL_MAX)) bounds_refused = true;
    if (!is_zero() && !(smallest_nonzero() >= REAL_MIN)) may_be_flushed_ = true;
    return *this;
  }

  double lo_ = 0.0;
  double hi_ = 0.0;
  double smallest_ = HUGE_VAL;  // no nonzero magnitude below this
  double quantum_ = HUGE_VAL;
  bool may_be_flushed_ = false;
};

}  // namespace cb
