#pragma once
// What each pathway of the flux tables is, in words, in the tables' order.

#include <array>
#include <string_view>

#include "model/names.hpp"

namespace cbplot {

inline constexpr std::array<std::string_view, cb::kPathways> kPathwayMeanings = [] {
  std::array<std::string_view, cb::kPathways> meanings{};
  for (int w = 0; w < cb::kPathways; ++w)
    meanings[w] = cb::kPathwayNames[w].meaning;
  return meanings;
}();

}  // namespace cbplot
