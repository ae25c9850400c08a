#pragma once
// Runs the variants of a grid in threads and hands every row over as cell
// values, for a caller that keeps the rows in memory: no file, no text, rows
// in no particular order. A grid's variants are data in memory, so no worker
// ever waits on a file and none needs a signal to wake it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sweep/csv.hpp"
#include "sweep/runner.hpp"

namespace cb::sweep {

struct CollectOptions {
  unsigned jobs = 1;
  bool steady = false;  // a steady state per variant instead of a batch run
  // Called on the calling thread about ten times a second and once at the
  // end, with the variants run so far; returning false stops the sweep.
  std::function<bool(std::uint64_t ran)> progress;
  // Ends the sweep as interrupted; runs in progress stop at their next step.
  StopToken stop;
};

// Called from the worker threads, for different variants at once: the cells
// of `run_columns()` (or `steady_columns()`) of variant `index`, from worker
// `worker` (0 to jobs - 1, so that a sink can keep what it needs per worker
// without a lock).
using RowSink =
    std::function<void(unsigned worker, std::uint64_t index, const std::vector<Cell>& cells)>;

struct CollectReport {
  // kInterrupted for an interrupt and for a stop asked by `progress`;
  // kFailed when a worker could not start or run (`error` says why).
  SweepStatus status = SweepStatus::kComplete;
  std::string error;
  std::uint64_t ran = 0;
};

CollectReport collect_rows(const VariantSource& source, const CollectOptions& options,
                           const RowSink& sink);

}  // namespace cb::sweep
