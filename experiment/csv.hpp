#pragma once
// The time course as CSV: one row per sample and two at each stage boundary,
// every real in its shortest round-trip form, no zero with a sign.

#include <string>
#include <vector>

#include "experiment/course.hpp"

namespace cb::experiment {

std::string course_header(bool pathways);
std::string course_row(const Protocol& protocol, const CourseRow& row, bool pathways);

// The row's numbers, in the header's order after t and stage, appended to
// `out`: for callers that keep a course in memory, with the stage as
// row.stage (an index into protocol.stages) and its name stored once. A
// course shows no -0: its zeros are +0.
void course_numbers(const CourseRow& row, bool pathways, std::vector<double>& out);

}  // namespace cb::experiment
