#pragma once
// One run from the data file to the results file, and the ways it can end.

#include <functional>
#include <string>

#include "model/cell.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"
#include "run/data_file.hpp"
#include "run/reports.hpp"

namespace cb {

inline constexpr const char* kDataFileName = "datap1.txt";
inline constexpr const char* kResultsFileName = "resp1.txt";

// The batch table holds row 0 and at most 10 rows after it.
inline constexpr int kRowCount = 11;

enum class RunEndKind { kNormal, kSearchFailed, kFatalError, kInterrupted };

struct RunEnd {
  RunEndKind kind = RunEndKind::kNormal;
  int status = 0;
  RunFault fault{0, Site::kNone, Operation::kAdd};
};

// What a run computed, for callers that look at more than the files.
struct RunOutcome {
  RunEnd end;
  ModelParams params;
  CellState state;
  int rows_printed = 0;  // rows of the trajectory table written in full, row 0 included
  LowSodiumRecord low_sodium;
  bool bad_initial_data = false;
  bool finished = false;  // the flux tables were written
  OsorRatio<Real> osor{false, 0.0};
  RowRecord last_row{};      // the state the last row written in full shows
  DataFileNotes data_notes;  // what reading the data file came across
};

struct RunOptions {
  // When set, hp is lowered to at most this value after reading (short runs
  // for fuzzing); the program itself never sets it.
  int hp_cap = -1;
  PotentialSearch search = PotentialSearch::kFast;
  // Sees the initial state (before the table's first row, with its potential
  // solved) and the state after every step, after the batch program's own
  // writer has done with it; the stepper is the model's (see
  // model/stepper.hpp for what it holds). Whatever it throws ends the run as
  // that exception would anywhere else, so an observer that solves a
  // potential the run would not solve itself must catch what that throws.
  std::function<void(EulerStepper&)> observer;
  // Ends the run as interrupted (status 255) at the next step, or when a
  // blocked open, read or write of its files is woken.
  StopToken stop;
};

// Runs one data file into one results file. Every ending of the run is in
// the outcome; only running out of memory throws (std::bad_alloc).
RunOutcome run_cell(const char* data_path, const char* results_path,
                    const RunOptions& options = {});

// The same run from a data text in memory into a results text in memory,
// byte for byte what the files would hold.
RunOutcome run_cell_in_memory(std::string_view data_text, std::string& results_text,
                              const RunOptions& options = {});

// The same run of values already read (a data file's values, each one the
// reader gives), with no data text in between: the outcome and the results
// text are those of the run of a data file holding them.
RunOutcome run_params_in_memory(const ModelParams& params, std::string& results_text,
                                const RunOptions& options = {});

// The same run without the results text: every value the file would show
// is still formed, so the outcome, its faults and its row count are those of
// the run that writes the file.
RunOutcome run_cell_unwritten(std::string_view data_text, const RunOptions& options = {});

// The console line of a fatal error, CR LF included.
std::string fault_report(const RunFault& fault);

}  // namespace cb
