#pragma once
// Time stepping: Euler steps of dt in printing intervals of hp steps, the
// potential solved afresh at every step.

#include "model/cell.hpp"
#include "run/results_file.hpp"

namespace cb {

inline constexpr Real kLowSodiumThreshold = 0.01;
inline constexpr Real kSteadyStateThreshold = 1e-8;

struct LowSodiumRecord {
  bool low_na_seen = false;
  Real t_low;
  Real na_low;
};

// One Euler step from the current state, the potential solved first.
void advance_one_step(const ModelParams& p, CellState& s, LowSodiumRecord& low);

// Runs the printing intervals from row `row_index` (1 on entry) until the
// steady-state rule or row 10, writing each row. Returns with `row_index` one
// past the last row printed.
void run_simulation(const ModelParams& p, CellState& s, RowTable& rows, int& row_index,
                    LowSodiumRecord& low, ResultsFile& out);

RowRecord record_row(const CellState& s);

}  // namespace cb
