#pragma once
// The number types of the model. `Real` is an IEEE double whose every result
// is held to the range of the system's reals: results beyond REAL_MAX,
// divisions by an exact zero and logarithms of values that are not positive
// are faults; nonzero results below REAL_MIN become +0, and so does every
// negative zero. `Flagged` applies the same rules without raising, so that a
// fast path can compute in plain doubles (or four at a time) and find out
// afterwards whether the checked reals would have faulted.

#include <bit>
#include <cmath>
#include <type_traits>

#include "model/fault.hpp"

namespace cb {

inline constexpr double REAL_MAX = 0x1.fffffffffep126;  // (2 - 2^-39) * 2^126
inline constexpr double REAL_MIN = 0x1p-128;

// Functions that take vectors of doubles by value are always inlined: the
// hot code is built for two processor levels, which pass such vectors in
// different ways, and a call between the two builds would garble them.
#define CB_LANE_INLINE [[gnu::always_inline]] inline

// The range rules on a freshly rounded result, for one double (`beyond` a
// bool) or for several lanes at once (a vector of doubles and its mask):
// tiny magnitudes and negative zero become +0, and `beyond` is set where the
// magnitude exceeds REAL_MAX or is not a number (the value is then
// meaningless). This is the only statement of the rules.
template <class V, class Mask>
CB_LANE_INLINE V held_to_range(V r, Mask& beyond) {
  if constexpr (std::is_floating_point_v<V>) {
    const double magnitude = std::fabs(r);
    beyond |= !(magnitude <= REAL_MAX);
    return magnitude < REAL_MIN ? 0.0 : r;
  } else {
    // Lane by lane, with bit masks rather than selects, which take three
    // operations each without AVX. A cast between vectors of one size
    // keeps the bits.
    using Bits = decltype(r < r);
    const Bits bits = (Bits)r;  // NOLINT: a vector cast, bits kept
    const V magnitude = (V)(bits & (Bits{} + 0x7fffffffffffffff));  // NOLINT
    beyond |= ~(magnitude <= REAL_MAX);
    return (V)(bits & ~(magnitude < REAL_MIN));  // NOLINT
  }
}

// The range rules, raising the overflow fault.
inline double range_checked(double r, Operation operation) {
  bool beyond = false;
  const double held = held_to_range(r, beyond);
  if (beyond) raise_fault(kRealOverflow, operation);
  return held;
}

class Real {
 public:
  constexpr Real() = default;
  constexpr Real(double value) : value_(value) {}  // NOLINT: literals read as reals

  constexpr double value() const { return value_; }

  friend Real operator+(Real a, Real b) {
    return Real(range_checked(a.value_ + b.value_, Operation::kAdd));
  }
  friend Real operator-(Real a, Real b) {
    return Real(range_checked(a.value_ - b.value_, Operation::kSubtract));
  }
  friend Real operator*(Real a, Real b) {
    return Real(range_checked(a.value_ * b.value_, Operation::kMultiply));
  }
  friend Real operator/(Real a, Real b) {
    if (b.value_ == 0.0) raise_fault(kDivisionByZero, Operation::kDivide);
    return Real(range_checked(a.value_ / b.value_, Operation::kDivide));
  }
  // Exact, so it cannot fault; a zero stays +0.
  friend Real operator-(Real a) { return Real(a.value_ == 0.0 ? 0.0 : -a.value_); }

  friend bool operator==(Real a, Real b) { return a.value_ == b.value_; }
  friend auto operator<=>(Real a, Real b) { return a.value_ <=> b.value_; }

 private:
  double value_ = 0.0;
};

inline Real abs(Real x) {
  return Real(std::fabs(x.value()));
}

inline Real exp(Real x) {
  return Real(range_checked(std::exp(x.value()), Operation::kExp));
}

inline Real ln(Real x) {
  if (!(x.value() > 0.0)) raise_fault(kInvalidLogarithm, Operation::kLn);
  return Real(range_checked(std::log(x.value()), Operation::kLn));
}

// A decimal value read from text, held to the range of the reals: true and
// the value when it fits, false when its magnitude is beyond REAL_MAX.
inline bool real_from_decimal(double nearest, Real& out) {
  bool beyond = false;
  out = Real(held_to_range(nearest, beyond));
  return !beyond;
}

// A value computed under the range rules of `Real` without raising: `fault`
// records, for each lane, whether any operation that led to it would have
// faulted (overflow, or a division by an exact zero). The value itself is
// exactly the checked real's wherever `fault` is clear.
template <class V, class Mask>
struct Flagged {
  V value{};
  Mask fault{};

  constexpr Flagged() = default;
  CB_LANE_INLINE Flagged(double x) : value(V{} + x), fault{} {}  // NOLINT: constants read as values
  CB_LANE_INLINE Flagged(Real x)
      : Flagged(x.value()) {}  // NOLINT: the checked inputs read as values
  CB_LANE_INLINE Flagged(V v, Mask f) : value(v), fault(f) {}

  CB_LANE_INLINE friend Flagged operator+(Flagged a, Flagged b) {
    return held(a.value + b.value, a, b);
  }
  CB_LANE_INLINE friend Flagged operator-(Flagged a, Flagged b) {
    return held(a.value - b.value, a, b);
  }
  CB_LANE_INLINE friend Flagged operator*(Flagged a, Flagged b) {
    return held(a.value * b.value, a, b);
  }
  CB_LANE_INLINE friend Flagged operator/(Flagged a, Flagged b) {
    Flagged r = held(a.value / b.value, a, b);
    r.fault |= b.value == 0.0;
    return r;
  }
  CB_LANE_INLINE friend Flagged operator-(Flagged a) {
    a.value = a.value == 0.0 ? a.value - a.value : -a.value;
    return a;
  }

 private:
  CB_LANE_INLINE static Flagged held(V r, Flagged a, Flagged b) {
    Mask beyond = a.fault | b.fault;
    const V value = held_to_range(r, beyond);
    return Flagged(value, beyond);
  }
};

using FlaggedDouble = Flagged<double, bool>;

inline FlaggedDouble exp(FlaggedDouble x) {
  bool beyond = x.fault;
  const double value = held_to_range(std::exp(x.value), beyond);
  return FlaggedDouble(value, beyond);
}

// Plain doubles have no range: the same formulas, no checks.
template <class T>
inline constexpr bool is_checked_real = std::is_same_v<T, Real>;

}  // namespace cb
