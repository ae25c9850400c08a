#pragma once
// Running a protocol: the time course of the cell through its stages, each
// sampled state reported to an observer.
//
// A row is the state at its time with the potential solved for that state.
// At a stage boundary there are two rows at the same time: the last state of
// the old stage, then the state after the change. A change of the medium's
// osmolarity S0 moves water at once: the cell keeps its amounts, so every
// cell concentration and AV are multiplied by S0_new / S0_old and the volume
// by the inverse, z staying as it was.

#include <functional>
#include <string>

#include "experiment/protocol.hpp"
#include "model/cell.hpp"

namespace cb::experiment {

struct CourseRow {
  double t = 0.0;
  std::size_t stage = 0;
  BasicCellState<double> state{};  // na, k, l, cl, U, AV, VA, z
  // The stage's constants, valid while the observer is called.
  const BasicModelParams<double>* params = nullptr;
};

enum class CourseEnd {
  kComplete,
  kNoSteadyStart,  // start = "steady" and the base file's cell has none
  kFailed,         // the state left the domain, or the integrator failed
  kStopped,        // the observer asked to stop
  kInterrupted,
};

struct CourseResult {
  CourseEnd end = CourseEnd::kComplete;
  std::string message;  // why it ended early: naming the time and the stage
  long rows = 0;
  long steps = 0;              // accepted steps of the integrator
  double smallest_step = 0.0;  // of the adaptive integrator
};

// Runs the protocol; `observer` sees every row in order and returns false to
// stop (an output that cannot be written). A requested interrupt ends the
// run at the next step.
CourseResult run_course(const Protocol& protocol,
                        const std::function<bool(const CourseRow&)>& observer);

// The time of every row: the samples k * sample and the stage boundaries.
// Exposed for the tests.
std::vector<double> sample_times(const Protocol& protocol, std::size_t stage);

}  // namespace cb::experiment
