#pragma once
// The figure of a sweep of cellbalance-sweep: the results against one swept
// field as lines, or one result over two swept fields as a map.

#include <vector>

#include "plot/kinds.hpp"

namespace cbplot {

Drawing draw_sweep(const std::vector<Input>& inputs, const FigureOptions& options);

}  // namespace cbplot
