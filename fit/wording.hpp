#pragma once
// The list texts of the fit's sentences.

#include <string>
#include <vector>

#include "text/numbers.hpp"

namespace cb::fit {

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
    text += (j > 0 ? ", " : "") + names[j] + " = " + significant_text(values[j], 5);
  return text;
}

}  // namespace cb::fit
