#pragma once
// The real type of the model: an IEEE double whose every result is held to
// the range of the system's reals. Results beyond REAL_MAX, divisions by an
// exact zero and logarithms of values that are not positive are faults;
// nonzero results below REAL_MIN become +0, and so does every negative zero.

#include <cmath>

#include "model/fault.hpp"

namespace cb {

inline constexpr double REAL_MAX = 0x1.fffffffffep126;  // (2 - 2^-39) * 2^126
inline constexpr double REAL_MIN = 0x1p-128;

// The range rules on a freshly rounded result, without raising: tiny
// magnitudes and negative zero become +0, and `beyond` is set when the
// magnitude exceeds REAL_MAX (the value is then meaningless).
inline double held_to_range(double r, bool& beyond) {
  const double magnitude = std::fabs(r);
  beyond |= !(magnitude <= REAL_MAX);
  return magnitude < REAL_MIN ? 0.0 : r;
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

}  // namespace cb
