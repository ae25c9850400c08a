#pragma once
// Running a protocol: the time course of the cell through its stages, each
// sampled state reported to an observer.
//
// A row is the state at its time with the potential solved for that state.
// At a stage boundary there are two rows at the same time: the last state of
// the old stage, then the state after the change. The course starts from the
// start state with the base file's constants; a first stage that sets or
// scales constants changes that state's cell the same way, and t = 0 has one
// row, the state after the change (the start state itself is handed to the
// observer with every row, and is in the result). A change of the medium's
// osmolarity S0 moves water at once: the cell keeps its amounts, so every
// cell concentration and AV are multiplied by S0_new / S0_old and the volume
// by the inverse, z staying as it was.

#include <functional>
#include <optional>
#include <string>

#include "experiment/protocol.hpp"
#include "model/cell.hpp"
#include "model/stop_token.hpp"

namespace cb::experiment {

struct CourseRow {
  double t = 0.0;
  std::size_t stage = 0;
  BasicCellState<double> state{};  // na, k, l, cl, U, AV, VA, z
  // The stage's constants, valid while the observer is called.
  const BasicModelParams<double>* params = nullptr;
  // The start state, before the first stage's change (V_rel's reference),
  // valid while the observer is called.
  const BasicCellState<double>* start = nullptr;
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
  // The state the course started from, before the first stage's change;
  // none where it could not be formed.
  std::optional<BasicCellState<double>> start;
};

// The adaptive integrator's budget of steps for a whole course.
constexpr long kMaxCourseSteps = 20'000'000;

// Below this rtol the automatic choice (integrator = "adaptive") takes the
// higher-order method: there it reaches the same accuracy sooner
// (bench/peers/course_peer_bench.cpp measures both).
constexpr double kHigherOrderBelow = 1e-10;

// The adaptive method a course runs: the protocol's own, or for "adaptive"
// the one its rtol favours. Euler for an Euler protocol.
Integrator adaptive_method(const Protocol& protocol);

struct CourseOptions {
  long max_steps = kMaxCourseSteps;
  // Ends the course as interrupted at its next step or row.
  StopToken stop;
};

// Runs the protocol; `observer` sees every row in order and returns false to
// stop (an output that cannot be written).
CourseResult run_course(const Protocol& protocol,
                        const std::function<bool(const CourseRow&)>& observer,
                        const CourseOptions& options = {});

// The times of one stage's rows, made one at a time as they are written: the
// stage's start, every multiple k * sample strictly inside it, and its end
// (the start alone when the stage has no duration). A multiple within 1e-9
// (relative) of a boundary is that boundary's row.
class RowTimes {
 public:
  RowTimes(double start, double end, double sample);
  // The next time; false after the last.
  bool next(double& t);
  // How many times there are, without making them.
  double count() const { return 1.0 + interior_ + (has_end_ ? 1.0 : 0.0); }
  // Whether t is one of them.
  bool includes(double t) const;

 private:
  double start_, end_, sample_;
  bool has_end_;
  double begin_ = 0.0;     // the first multiple inside
  double interior_ = 0.0;  // how many multiples are inside
  double made_ = 0.0;      // of them, how many next() made
  int phase_ = 0;          // the start, the multiples, the end, done
};

// The largest step an explicit integrator takes from the state `s` (its
// concentrations, AV, VA and z) so that it stays damped near rest: at most
// 2 / |lambda| of the cell's fastest relaxation there, and at most `span`.
double largest_damped_step(const BasicModelParams<double>& p, BasicCellState<double> s,
                           double span);

// The number of rows of the protocol's course, from its numbers alone.
double course_rows(const Protocol& protocol);

// Whether the course has a row at time t.
bool has_row_at(const Protocol& protocol, double t);

}  // namespace cb::experiment
