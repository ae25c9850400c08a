// The checked reals: range faults, flushing of tiny results, no negative zero.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "model/real.hpp"

namespace {

using cb::Real;

// Returns 0 when nothing is thrown, which the cases use for results inside the range. Exceptions
// other than RunFault pass through and fail the test.
int fault_code_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const cb::RunFault& fault) {
    return fault.code;
  }
  return 0;
}

TEST(CheckedReal, FaultsCarryTheirCodes) {
  // The largest real is about 1.70e38, so big itself fits while 2e38 and 1e39 do not. For exp the
  // edge lies near 88.03: e^88 is about 1.65e38 and e^88.1 about 1.83e38.
  const Real big = 1e38;
  const Real zero = 0.0;
  struct Case {
    const char* name;
    std::function<void()> operation;
    int code;
  } cases[] = {
      {"product beyond the range", [&] { (void)(big * 2.0); }, cb::kRealOverflow},
      {"sum beyond the range", [&] { (void)(big + big); }, cb::kRealOverflow},
      {"difference beyond the range", [&] { (void)(-big - big); }, cb::kRealOverflow},
      {"quotient beyond the range", [&] { (void)(big / 0.1); }, cb::kRealOverflow},
      {"division by exact zero", [&] { (void)(Real(1.0) / zero); }, cb::kDivisionByZero},
      {"zero by zero", [&] { (void)(zero / zero); }, cb::kDivisionByZero},
      {"exp beyond the range", [&] { (void)cb::exp(Real(88.1)); }, cb::kRealOverflow},
      {"ln of zero", [&] { (void)cb::ln(zero); }, cb::kInvalidLogarithm},
      {"ln of a negative", [&] { (void)cb::ln(Real(-1.0)); }, cb::kInvalidLogarithm},
      {"largest real is fine", [&] { (void)(Real(cb::REAL_MAX) * 1.0); }, 0},
      {"exp just inside the range", [&] { (void)cb::exp(Real(88.0)); }, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_code_of(c.operation), c.code) << c.name;
}

TEST(CheckedReal, RangeEdgesAreThoseOfTheSystemReal) {
  EXPECT_NEAR(cb::REAL_MAX / 1.7014118346e38, 1.0, 1e-10);
  // This is 2^127 - 2^87, the largest value below 2^127 with a 40-bit significand.
  EXPECT_EQ(cb::REAL_MAX, (2.0 - std::ldexp(1.0, -39)) * std::ldexp(1.0, 126));
  // The next double up is stored without a fault; the range is checked when the product is formed.
  const Real just_above = std::nextafter(cb::REAL_MAX, 1e300);
  EXPECT_EQ(fault_code_of([&] { (void)(just_above * 1.0); }), cb::kRealOverflow);
}

TEST(CheckedReal, TinyResultsBecomePositiveZero) {
  const Real tiny = std::ldexp(1.0, -100);
  const Real product = tiny * tiny;  // 2^-200
  EXPECT_EQ(product.value(), 0.0);
  EXPECT_FALSE(std::signbit(product.value()));
  // The minus binds first, so the exact product is -2^-200, and its sign must go too.
  const Real negative_tiny = -tiny * tiny;
  EXPECT_FALSE(std::signbit(negative_tiny.value()));
  // 2^-128 itself is the smallest real and stays.
  EXPECT_EQ((Real(std::ldexp(1.0, -64)) * std::ldexp(1.0, -64)).value(), std::ldexp(1.0, -128));
  // e^-100 is about 3.7e-44, below 2^-128, which is about 2.9e-39.
  EXPECT_EQ(cb::exp(Real(-100.0)).value(), 0.0);
}

TEST(CheckedReal, NoNegativeZero) {
  // Plain doubles would give -0.0 in all four expressions. It compares equal to 0.0, so only
  // signbit can tell them apart.
  const Real zero = 0.0;
  EXPECT_FALSE(std::signbit((-zero).value()));
  EXPECT_FALSE(std::signbit((Real(-1.0) * zero).value()));
  EXPECT_FALSE(std::signbit((Real(-0.0) + Real(-0.0)).value()));
  EXPECT_FALSE(std::signbit((zero / Real(-3.0)).value()));
}

TEST(CheckedReal, DecimalValuesHeldToTheRange) {
  Real value;
  // Too large a value is refused, whereas one too small is accepted and becomes 0.
  EXPECT_FALSE(cb::real_from_decimal(1e39, value));
  ASSERT_TRUE(cb::real_from_decimal(1e-45, value));
  EXPECT_EQ(value.value(), 0.0);
  ASSERT_TRUE(cb::real_from_decimal(-0.0, value));
  EXPECT_FALSE(std::signbit(value.value()));
}

}  // namespace
