// Numbers as the results file writes them: w:d fixed point from the first 12
// truncated digits, rounded half away from zero to at most 11.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "run/number_text.hpp"

namespace {

struct FixedCase {
  double value;
  int width;
  int decimals;
  const char* text;
};

TEST(FormatFixed, TrickyValues) {
  const FixedCase cases[] = {
      {0.0, 8, 4, "  0.0000"},                         // an exact zero has no sign
      {0.0, 6, 0, "     0"},                           // no point with d = 0
      {1.5, 6, 1, "   1.5"},                           //
      {-48.6123, 6, 1, " -48.6"},                      //
      {0.25, 4, 1, " 0.3"},                            // tie, away from zero
      {-0.25, 4, 1, "-0.3"},                           //
      {2.5, 6, 0, "     3"},                           // a time half-way rounds up
      {0.5, 6, 0, "     1"},                           // n = 0, digit 5: becomes 1
      {0.4999, 6, 0, "     0"},                        // n = 0, digit 4: every digit 0
      {-0.04, 4, 1, "-0.0"},                           // negative, every digit 0
      {-0.05, 5, 1, " -0.1"},                          // 0.05000000000000000277 rounds up
      {-0.000001, 5, 2, "-0.00"},                      // n < 0
      {0.000001, 5, 2, " 0.00"},                       //
      {0.00004, 7, 4, " 0.0000"},                      // pk of 0.00004 echoed 7:4
      {0.00004, 8, 5, " 0.00004"},                     // the same value 8:5
      {0.00005, 7, 4, " 0.0001"},                      // n = 0 rounding up at the last place
      {9.96, 6, 1, "  10.0"},                          // carry past the first digit
      {99999.96, 7, 1, "100000.0"},                    // ... and wider than the field
      {-9.96, 5, 1, "-10.0"},                          //
      {1e20, 7, 2, "100000000000000000000.00"},        // at most 11 digits, then zeros
      {123456789.123456789, 8, 5, "123456789.12000"},  // 11 digits, then zeros
      {1234567.89999995, 8, 5, "1234567.90000"},       // 11-digit cap with a carry
      // 123456789.12345679104... keeps 11 digits, then zeros; the twelfth
      // digit decides the rounding.
      {123456789.123456789, 1, 7, "123456789.1200000"},
      {123456789.126, 1, 3, "123456789.130"},
      {-0.0123456789015, 1, 15, "-0.012345678902000"},
      {1.0000000000499, 12, 10, "1.0000000000"},  // truncated to 12 before rounding
      {0.3000000000000000444, 12, 10, "0.3000000000"},
      {140.0, 7, 2, " 140.00"},
      {10000.0, 7, 2, "10000.00"},  // eight characters in a 7:2 field
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cb::format_fixed(c.value, c.width, c.decimals), c.text)
        << c.value << " as " << c.width << ":" << c.decimals;
  }
}

TEST(FormatInteger, RightAligned) {
  EXPECT_EQ(cb::format_integer(500, 5), "  500");
  EXPECT_EQ(cb::format_integer(-32768, 5), "-32768");
  EXPECT_EQ(cb::format_integer(0, 5), "    0");
}

// The leading digits come from the exact decimal expansion; glibc prints
// that expansion exactly when asked for enough digits.
TEST(LeadingDigits, MatchExactExpansion) {
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> exponent(-128.0, 127.0);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::ldexp(mantissa(random), static_cast<int>(exponent(random)));
    char exact[400];
    std::snprintf(exact, sizeof exact, "%.300e", x);
    std::string expected_digits;
    expected_digits += exact[0];
    expected_digits.append(exact + 2, 11);
    const int expected_exponent = std::atoi(std::strchr(exact, 'e') + 1);
    const cb::LeadingDigits leading = cb::leading_digits(x);
    ASSERT_EQ(std::string(leading.digits, 12), expected_digits) << exact;
    ASSERT_EQ(leading.exponent, expected_exponent) << exact;
  }
}

}  // namespace
