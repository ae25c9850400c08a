#pragma once
// The SVG figure of one run.

#include <string>
#include <string_view>
#include <vector>

#include "plot/results_reader.hpp"

namespace cbplot {

// The time of each row. The table rounds t to whole numbers, which stacks
// rows of short printing intervals on top of each other, so when the echo
// gives hp the times are rebuilt as row * hp * 0.1, provided they round to
// the printed ones; otherwise they are the printed times.
struct RowTimes {
  std::vector<double> t;
  bool rebuilt = false;  // some rebuilt time differs from the printed one
};
RowTimes row_times(const RunResults& run);

// A complete, self-contained SVG document; `source` names the results file
// in the figure.
std::string render_figure(const RunResults& run, std::string_view source);

}  // namespace cbplot
