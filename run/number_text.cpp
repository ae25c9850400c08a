/*
 * Formats numbers as text of a minimum width. leading_digits expands a double exactly with the big
 * integer Decimal and cuts it to 12 digits; format_fixed rounds on the first digit it drops and
 * lays the rest out around the point.
 */
#include "run/number_text.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace cb {

namespace {

// A non-negative integer in base 1e9 limbs, least significant first: enough
// to expand a double exactly into decimal.
class Decimal {
 public:
  explicit Decimal(std::uint64_t value) {
    // The loop runs at least once, so zero still has the one limb that to_string relies on.
    do {
      limbs_.push_back(static_cast<std::uint32_t>(value % kBase));
      value /= kBase;
    } while (value != 0);
  }

  void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      const std::uint64_t product = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(product % kBase);
      carry = product / kBase;
    }
    // The carry may reach nearly 2^32, more than one limb holds, so it is split until nothing is
    // left.
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }

  void multiply_by_power(std::uint32_t base, int count) {
    // Chunks stay below 2^32, so a limb times a chunk fits in 64 bits.
    std::uint32_t chunk = 1;
    int in_chunk = 0;
    for (int i = 0; i < count; ++i) {
      chunk *= base;
      if (++in_chunk == 8) {
        multiply(chunk);
        chunk = 1;
        in_chunk = 0;
      }
    }
    if (in_chunk != 0) multiply(chunk);
  }

  std::string to_string() const {
    std::string text = std::to_string(limbs_.back());
    for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
      const std::string part = std::to_string(*it);
      // Inner limbs need their leading zeros: limbs 5 and 1 make 1000000005, not 15.
      text.append(9 - part.size(), '0');
      text += part;
    }
    return text;
  }

 private:
  static constexpr std::uint32_t kBase = 1000000000;
  std::vector<std::uint32_t> limbs_;
};

}  // namespace

LeadingDigits leading_digits(double x) {
  LeadingDigits result{};
  const double magnitude = std::fabs(x);
  if (magnitude == 0.0 || !std::isfinite(magnitude)) {
    for (char& digit : result.digits)
      digit = '0';
    result.exponent = 0;
    return result;
  }
  int binary_exponent = 0;
  const double fraction = std::frexp(magnitude, &binary_exponent);  // in [0.5, 1)
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  binary_exponent -= 53;
  // magnitude = mantissa * 2^binary_exponent, exactly.
  Decimal exact(mantissa);
  int decimal_shift = 0;  // magnitude = exact * 10^-decimal_shift
  if (binary_exponent >= 0) {
    exact.multiply_by_power(2, binary_exponent);
  } else {
    // Dividing by 2^k equals multiplying by 5^k and moving the point k places. For 0.5 the
    // mantissa 2^52 times 5^53 is 5 followed by 52 zeros, so the exponent is 53 - 1 - 53 = -1.
    exact.multiply_by_power(5, -binary_exponent);
    decimal_shift = -binary_exponent;
  }
  const std::string text = exact.to_string();
  for (std::size_t i = 0; i < 12; ++i)
    result.digits[i] = i < text.size() ? text[i] : '0';
  result.exponent = static_cast<int>(text.size()) - 1 - decimal_shift;
  return result;
}

std::string format_fixed(double x, int width, int decimals) {
  const LeadingDigits leading = leading_digits(x);
  int exponent = leading.exponent;
  int retained = decimals + exponent + 1;
  // Rounding looks at leading.digits[retained], and only 12 digits exist, so at most 11 can be
  // kept.
  if (retained > 11) retained = 11;

  std::vector<int> digits;  // digits[i] stands at 10^(exponent - i)
  if (retained >= 0) {
    for (int i = 0; i < retained; ++i)
      digits.push_back(leading.digits[i] - '0');
    if (leading.digits[retained] >= '5') {
      int i = retained - 1;
      while (i >= 0 && digits[i] == 9)
        digits[i--] = 0;
      if (i >= 0) {
        ++digits[i];
      } else {
        // All kept digits were 9, or none was kept, so a single 1 moves one place up: with one
        // decimal 9.96875 becomes 10.0 and 0.0625 becomes 0.1.
        digits.assign(1, 1);
        ++exponent;
      }
    }
  }

  auto digit_at = [&](int power) {
    // Places outside the kept digits read as 0, which fills both the zeros after the point and
    // those past the eleventh digit.
    const int index = exponent - power;
    return index >= 0 && index < static_cast<int>(digits.size()) ? digits[index] : 0;
  };

  std::string text;
  if (x < 0.0) text += '-';
  if (exponent < 0) {
    text += '0';
  } else {
    for (int power = exponent; power >= 0; --power)
      text += static_cast<char>('0' + digit_at(power));
  }
  if (decimals > 0) {
    text += '.';
    for (int power = -1; power >= -decimals; --power) {
      text += static_cast<char>('0' + digit_at(power));
    }
  }
  // Text already wider than the field is kept whole.
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string format_integer(long value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace cb
