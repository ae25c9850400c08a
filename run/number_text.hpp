#pragma once
// The conversion of numbers to the text of the results file.

#include <string>

namespace cb {

// The first 12 significant decimal digits of |x|, truncated, and the power of
// ten of the first one. An exact zero gives twelve zeros and exponent 0.
struct LeadingDigits {
  char digits[12];
  int exponent;
};
LeadingDigits leading_digits(double x);

// x in fixed point with `decimals` places, right-aligned in `width`
// characters; never cut. At most 11 significant digits are written, rounded
// half away from zero from the truncated 12.
std::string format_fixed(double x, int width, int decimals);

// An integer right-aligned in `width` characters; never cut.
std::string format_integer(long value, int width);

}  // namespace cb
