#pragma once
// The varied columns of a sweep's variants.

#include <string>
#include <vector>

namespace cb::sweep {

struct Sweep;
// The CSV texts of the varied columns of a grid variant with these values.
std::vector<std::string> varied_texts(const Sweep& sweep, const std::vector<double>& values);

}  // namespace cb::sweep
