#pragma once
// Reads the CSV of cellbalance-sweep, of batch runs or of steady states:
// the index, the swept fields, then the columns of each variant's result.

#include <string>
#include <string_view>
#include <vector>

#include "plot/csv.hpp"

namespace cbplot {

struct Sweep {
  bool steady = false;              // --steady: a steady state per variant
  std::vector<std::string> fields;  // the swept fields (or "case")
  std::vector<std::string> values;  // the result columns that hold numbers
  struct Row {
    int line = 0;
    std::vector<std::string> field_text;  // as written
    std::vector<double> fields;           // NaN where not a number (a case name)
    std::vector<double> values;           // NaN where the cell is empty
    bool ok = false;                      // a steady state found, or a run that printed a row
    bool stable = true;                   // a steady state that is stable
    std::string outcome;                  // converged/error text, or how the run ended
  };
  std::vector<Row> rows;
  bool cut = false;  // the last line had no line end and is left out
  int cut_line = 0;
};

bool looks_like_sweep(std::string_view text);

// Throws TableFormatError naming the line.
Sweep read_sweep(std::string_view text);

// The index of a result column, or -1.
int value_index(const Sweep& sweep, std::string_view column);

}  // namespace cbplot
