/*
 * Formats numbers in small stack buffers, then returns or appends the text; both shortest-text
 * functions go through write_shortest, so their output is the same.
 */
#include "text/numbers.hpp"

#include <charconv>
#include <cstdio>

namespace cb {

std::string significant_text(double x, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, x);
  return buffer;
}

namespace {

// The longest shortest text of a double, "-2.2250738585072014e-308", is 24
// characters.
constexpr std::size_t kShortestTextRoom = 32;

char* write_shortest(char* first, double x) {
  // to_chars writes no terminating null, so callers need this end pointer to know where the text
  // stops.
  return std::to_chars(first, first + kShortestTextRoom, x).ptr;
}

}  // namespace

std::string shortest_text(double x) {
  char buffer[kShortestTextRoom];
  return std::string(buffer, write_shortest(buffer, x));
}

void append_shortest_text(std::string& out, double x) {
  char buffer[kShortestTextRoom];
  out.append(buffer, write_shortest(buffer, x));
}

void append_integer_text(std::string& out, std::int64_t x) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
}

void append_integer_text(std::string& out, std::uint64_t x) {
  // 20 characters are enough here, as 18446744073709551615 shows; the signed overload's longest,
  // -9223372036854775808, also takes 20.
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
}

}  // namespace cb
