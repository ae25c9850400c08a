#pragma once
// The figure of time courses of cellbalance-experiment: one, or several
// overlaid (a control and a treatment), on one time axis.

#include <string>
#include <vector>

#include "plot/course_reader.hpp"
#include "plot/kinds.hpp"

namespace cbplot {

Drawing draw_courses(const std::vector<Input>& inputs, const FigureOptions& options);

// The legend's names of overlaid courses: each one's last stage (the
// treatment, after a common control), or the file names where those repeat.
std::vector<std::string> course_labels(const std::vector<Course>& courses,
                                       const std::vector<std::string>& sources);

}  // namespace cbplot
