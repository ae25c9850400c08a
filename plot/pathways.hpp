#pragma once
// What each pathway of the flux tables is, in words, in the tables' order.

#include <array>
#include <string_view>

namespace cbplot {

inline constexpr std::array<std::string_view, 10> kPathwayMeanings = {
    "pump, Na mode",        "pump, Li mode",       "electrodiffusion", "Na-Cl cotransport",
    "Li-Cl cotransport",    "Li-Na exchange",      "Na-Na exchange",   "K-Cl cotransport",
    "Na-K-2Cl cotransport", "Li-K-2Cl cotransport"};

}  // namespace cbplot
