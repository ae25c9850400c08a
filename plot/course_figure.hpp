#pragma once
// The SVG figure of a time course.

#include <string>
#include <string_view>

#include "plot/course_reader.hpp"

namespace cbplot {

// A complete, self-contained SVG document; `source` names the CSV in the
// figure.
std::string render_course_figure(const Course& course, std::string_view source);

}  // namespace cbplot
