#pragma once
// Sensitivities as a heat map, outputs by constants: the signed local
// coefficients of cellbalance-sensitivity (blue below 0, red above, full
// colour from |c| = 1 on), or its global indices (Sobol ST, Morris mu*
// over each output's largest) on the sequential map.

#include <string>
#include <string_view>
#include <vector>

#include "plot/kinds.hpp"

namespace cbplot {

struct HeatMap {
  std::string title;  // the default title
  std::string key;    // what the colours show
  std::vector<std::string> rows, columns;
  std::vector<std::vector<double>> values;  // [row][column]; NaN: no value
  bool signed_values = true;                // diverging from 0, else 0 to 1
};

Drawing draw_heat_map(const HeatMap& map, const FigureOptions& options);

bool looks_like_sensitivity(std::string_view text);
Drawing draw_sensitivity(const std::vector<Input>& inputs, const FigureOptions& options);

}  // namespace cbplot
