#pragma once
// The figure of a steady state from cellbalance-steady --json: each ion's
// influx and efflux stacked by pathway, with the net flux marked.

#include <string_view>
#include <vector>

#include "plot/kinds.hpp"

namespace cbplot {

bool looks_like_steady(std::string_view text);
Drawing draw_steady(const std::vector<Input>& inputs, const FigureOptions& options);

}  // namespace cbplot
