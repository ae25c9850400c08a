#pragma once
// The figure of one results file of cellbalance: the trajectory against
// time and the net flux of each ion by pathway.

#include <string>
#include <vector>

#include "plot/kinds.hpp"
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

// Whether the text starts as a results file does (or as what a run cut at
// its start leaves: nothing).
bool looks_like_results(std::string_view text);

Drawing draw_results(const std::vector<Input>& inputs, const FigureOptions& options);
Drawing results_figure(const RunResults& run, const std::string& source,
                       const FigureOptions& options);

}  // namespace cbplot
