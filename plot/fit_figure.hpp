#pragma once
// The figure of a fit, from cellbalance-fit's JSON: each time-course
// observable's measured points with error bars over the fitted course (with
// its confidence band where the JSON gives one), the stage boundaries
// marked, the steady-state measurements against their fitted values, and
// each constant's chi-square profile with the threshold of its interval.

#include <string_view>
#include <vector>

#include "plot/kinds.hpp"

namespace cbplot {

// Whether the text is a fit's JSON rather than a results file or a course.
bool looks_like_fit(std::string_view text);

Drawing draw_fit(const std::vector<Input>& inputs, const FigureOptions& options);

}  // namespace cbplot
