#pragma once
// The time course as CSV: one row per sample and two at each stage boundary,
// every real in its shortest round-trip form.

#include <string>

#include "experiment/course.hpp"

namespace cb::experiment {

std::string course_header(bool pathways);
std::string course_row(const Protocol& protocol, const CourseRow& row, bool pathways);

// The shortest text that reads back as exactly this double.
std::string shortest(double x);

}  // namespace cb::experiment
