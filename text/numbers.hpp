#pragma once
// Numbers as text for people and for files that are read back: a few
// significant digits, or the shortest text that reads back as the very same
// double. Both keep the sign of a zero (-0 is written "-0", and reads back
// as -0); a format that shows no -0 writes unsigned_zero(x).
// The results file of the batch program has its own fixed-point text
// (run/number_text.hpp).

#include <cstdint>
#include <string>

namespace cb {

// x to `digits` significant digits, as printf's %g writes it: "140",
// "0.000123", "1.5e+06", "inf", "nan".
std::string significant_text(double x, int digits = 6);

// The shortest text that reads back as exactly x: "0.1", "140", "1e-300".
std::string shortest_text(double x);
// The same text added to `out`, for texts formed in a reused buffer.
void append_shortest_text(std::string& out, double x);

// A whole number's decimal text (as std::to_string writes it) added to `out`.
void append_integer_text(std::string& out, std::int64_t x);
void append_integer_text(std::string& out, std::uint64_t x);

// x, with a zero of either sign as +0.
constexpr double unsigned_zero(double x) {
  return x == 0.0 ? 0.0 : x;
}

}  // namespace cb
