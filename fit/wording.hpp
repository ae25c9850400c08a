#pragma once
// The few number and list texts of the fit's sentences.

#include <sstream>
#include <string>
#include <vector>

namespace cb::fit {

inline std::string number_text(double x, int digits = 3) {
  std::ostringstream out;
  out.precision(digits);
  out << x;
  return out.str();
}

// "a", "a and b", "a, b and c".
inline std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

inline std::string constants_text(const std::vector<std::string>& names,
                                  const std::vector<double>& values) {
  std::string text;
  for (std::size_t j = 0; j < names.size() && j < values.size(); ++j)
    text += (j > 0 ? ", " : "") + names[j] + " = " + number_text(values[j], 5);
  return text;
}

}  // namespace cb::fit
