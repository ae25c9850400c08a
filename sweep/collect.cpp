/*
 * Spreads the variants of a source over worker threads, turns each run or steady state into cells
 * and hands them to the sink on the worker's own thread. Workers claim index ranges from a shared
 * atomic counter until it passes the source's count or a stop is requested. The calling thread
 * meanwhile waits on a condition variable and calls the progress callback. One mutex guards the
 * number of workers left and the first error text, and the threads are joined before the report is
 * formed.
 */
#include "sweep/collect.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "model/stop_token.hpp"
#include "run/data_file.hpp"
#include "run/run.hpp"
#include "steady/steady_state.hpp"

namespace cb::sweep {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
// Short batch runs are claimed a few at a time, so that the workers do not
// queue on the counter; steady states one by one.
constexpr std::uint64_t kClaimSize = 16;

// The cells of one variant, its data as the simulator reads it; false
// when a stop ended it.
bool variant_cells(const Variant& variant, bool steady, StopToken stop, std::vector<Cell>& cells) {
  if (!steady) {
    RunOptions options;
    options.stop = stop;
    const RunOutcome outcome = run_cell_unwritten(variant.data_text, options);
    if (outcome.end.kind == RunEndKind::kInterrupted) return false;
    run_cells(outcome, cells);
    return true;
  }
  ModelParams params{};
  try {
    if (variant.params) {
      params = *variant.params;
    } else {
      DataFile file;
      file.open_text(variant.data_text);
      read_data_file(file, params);
    }
  } catch (const RunFault& fault) {
    // An unusable data file still makes a row, with this text in its last cell, so one bad variant
    // does not end the sweep.
    steady_cells(nullptr,
                 "the simulator stops on the data file with fault " + std::to_string(fault.code),
                 cells);
    return true;
  }
  try {
    steady::SteadyOptions options;
    options.stop = stop;
    const steady::SteadyState result = steady::find_steady_state(params, options);
    steady_cells(&result, "", cells);
    return true;
  } catch (const RunInterrupted&) {
    return false;
  }
}

}  // namespace

CollectReport collect_rows(const VariantSource& source, const CollectOptions& options,
                           const RowSink& sink) {
  CollectReport report;
  std::atomic<std::uint64_t> next{0}, ran{0};
  // A failure or the progress callback stops this sweep alone; the caller's
  // stop reaches it too.
  StopSource stop(options.stop);
  std::mutex mutex;
  std::condition_variable finished;
  std::string error;
  // Between one worker and one per variant: 8 jobs for 3 variants start 3 threads, and an empty
  // source still starts one.
  const unsigned jobs = static_cast<unsigned>(
      std::clamp<std::uint64_t>(options.jobs, 1, std::max<std::uint64_t>(1, source.count)));
  unsigned workers_left = jobs;
  const std::uint64_t claim = options.steady ? 1 : kClaimSize;

  auto worker = [&](unsigned number) {
    Variant variant;
    std::vector<Cell> cells;
    try {
      while (!stop.requested()) {
        // With 40 variants and claims of 16 the ranges are 0-15, 16-31 and 32-39; the next claim
        // starts at 48 and ends its worker.
        const std::uint64_t first = next.fetch_add(claim);
        if (first >= source.count) break;
        const std::uint64_t end = std::min(source.count, first + claim);
        for (std::uint64_t index = first; index < end && !stop.requested(); ++index) {
          source.make(index, variant, options.steady ? VariantForm::kNumbers : VariantForm::kText);
          if (!variant_cells(variant, options.steady, stop.token(), cells)) break;
          sink(number, index, cells);
          // Counted only after the sink has returned, so `ran` is the number of rows delivered.
          ++ran;
        }
      }
    } catch (const std::exception& e) {
      stop.request();
      std::lock_guard lock(mutex);
      if (error.empty()) error = e.what();
    }
    std::lock_guard lock(mutex);
    --workers_left;
    finished.notify_all();
  };

  std::vector<std::thread> threads;
  std::string start_error;
  for (unsigned i = 0; i < jobs; ++i) {
    try {
      threads.emplace_back(worker, i);
    } catch (const std::system_error& e) {
      // The workers already started go on and share out all the variants; this text is reported
      // only when none started.
      start_error = e.what();
      break;
    }
  }
  {
    std::unique_lock lock(mutex);
    // Threads that never started cannot count themselves off: with 5 of 8 started, 3 are taken off
    // here, or the wait below would never end.
    workers_left -= jobs - static_cast<unsigned>(threads.size());
    bool showing = static_cast<bool>(options.progress);
    while (true) {
      const bool done = finished.wait_for(lock, kTick, [&] { return workers_left == 0; });
      if (showing) {
        // Unlocked during the callback, so that a slow one does not hold up workers that are
        // finishing.
        lock.unlock();
        showing = options.progress(ran);
        if (!showing) stop.request();
        lock.lock();
      }
      if (done) break;
    }
  }
  for (std::thread& thread : threads)
    thread.join();

  report.ran = ran;
  if (threads.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = "cannot start a worker thread: " + start_error;
  } else if (!error.empty()) {
    report.status = SweepStatus::kFailed;
    report.error = error;
  } else if (report.ran < source.count) {
    // Judged by rows, not by the stop: a stop that comes after the last row leaves the sweep
    // complete.
    report.status = SweepStatus::kInterrupted;
  }
  return report;
}

}  // namespace cb::sweep
