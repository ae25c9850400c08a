#include "experiment/course.hpp"

#include <cmath>
#include <memory>

#include "experiment/stage_stepping.hpp"
#include "model/stepper.hpp"
#include "steady/steady_state.hpp"
#include "text/numbers.hpp"

namespace cb::experiment {

namespace {

std::string where(const Protocol& protocol, double t, std::size_t stage) {
  return "at t = " + significant_text(t) + " in stage \"" + protocol.stages[stage].name + "\"";
}

bool same_time(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// The first k in [lo, hi) where `holds` fails (hi where it never does), for
// a condition that holds up to some k and fails from there on.
template <class Condition>
double first_failing(double lo, double hi, Condition holds) {
  while (lo < hi) {
    const double mid = std::floor(lo + (hi - lo) / 2.0);
    if (holds(mid)) {
      lo = mid + 1.0;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

RowTimes::RowTimes(double start, double end, double sample)
    : start_(start), end_(end), sample_(sample), has_end_(!same_time(end, start)) {
  const double first = std::floor(start / sample) + 1.0;
  const double past = std::ceil(end / sample) + 1.0;
  begin_ = first;
  if (!(past < 0x1p53)) {
    // Beyond the integers a double holds: the multiples clear of both
    // boundaries, counted; a course with any is refused as too long.
    const double clear = (end - 1e-9 * std::max(1.0, std::fabs(end))) -
                         (start + 1e-9 * std::max(1.0, std::fabs(start)));
    interior_ = std::max(0.0, clear / sample);
    return;
  }
  const double stop = first_failing(first, std::max(first, past), [&](double k) {
    const double t = k * sample;
    return t < end && !same_time(t, end);
  });
  begin_ = first_failing(first, stop, [&](double k) { return same_time(k * sample, start); });
  interior_ = stop - begin_;
}

bool RowTimes::next(double& t) {
  switch (phase_) {
    case 0:
      phase_ = 1;
      t = start_;
      return true;
    case 1:
      if (made_ < interior_) {
        t = (begin_ + made_) * sample_;
        made_ += 1.0;
        return true;
      }
      phase_ = 2;
      [[fallthrough]];
    case 2:
      phase_ = 3;
      t = end_;
      return has_end_;
    default:
      return false;
  }
}

bool RowTimes::includes(double t) const {
  if (same_time(start_, t) || (has_end_ && same_time(end_, t))) return true;
  const double k = std::round(t / sample_);
  for (double candidate : {k - 1.0, k, k + 1.0})
    if (candidate >= begin_ && candidate < begin_ + interior_ && same_time(candidate * sample_, t))
      return true;
  return false;
}

double course_rows(const Protocol& protocol) {
  double rows = 0.0, start = 0.0;
  for (const Stage& stage : protocol.stages) {
    const double end = start + stage.duration;
    rows += RowTimes(start, end, protocol.sample).count();
    start = end;
  }
  return rows;
}

bool has_row_at(const Protocol& protocol, double t) {
  const double slack = 2e-9 * std::max(1.0, std::fabs(t));
  double start = 0.0;
  for (const Stage& stage : protocol.stages) {
    const double end = start + stage.duration;
    if (t >= start - slack && t <= end + slack && RowTimes(start, end, protocol.sample).includes(t))
      return true;
    start = end;
  }
  return false;
}

namespace {

// The stages in order, each entered with its constants, its rows handed to
// the observer as the stepping makes them.
class Course {
 public:
  Course(const Protocol& protocol, const std::function<bool(const CourseRow&)>& observer,
         const CourseOptions& options)
      : protocol_(protocol),
        observer_(observer),
        options_(options),
        base_(params_as<double>(protocol.base)),
        params_(base_) {}

  CourseResult run() {
    try {
      BasicCellState<double> start{};
      if (!starting_state(start)) return result_;
      const std::unique_ptr<detail::StageStepping> stepping =
          protocol_.integrator == Integrator::kEuler
              ? detail::euler_stepping(protocol_, start, options_.stop, result_)
              : detail::adaptive_stepping(protocol_, start, options_.max_steps, options_.stop,
                                          result_);
      result_.start = stepping->start_state(base_);
      for (stage_ = 0; stage_ < protocol_.stages.size(); ++stage_) {
        previous_ = params_;
        apply_changes(protocol_.stages[stage_], base_, params_);
        stepping->begin(stage_, previous_, params_, changes_at_start(stage_));
        double t = 0.0;
        BasicCellState<double> shown{};
        while (stepping->next_row(t, shown))
          emit(t, shown);
      }
    } catch (const detail::CourseFailure& failure) {
      result_.end = CourseEnd::kFailed;
      result_.message = where(protocol_, failure.t, stage_) + ": " + failure.message;
    } catch (const RunInterrupted&) {
      result_.end = CourseEnd::kInterrupted;
      result_.message = "interrupted";
    } catch (const Stop&) {
      result_.end = CourseEnd::kStopped;
    }
    return result_;
  }

 private:
  struct Stop {};

  // Every row passes here, and every step polls too: a stop ends the course
  // however its rows and steps fall.
  void emit(double t, const BasicCellState<double>& s) {
    options_.stop.poll();
    CourseRow row;
    row.t = t;
    row.stage = stage_;
    row.state = s;
    row.params = &params_;
    row.start = &*result_.start;
    ++result_.rows;
    if (!observer_(row)) throw Stop{};
  }

  // Where the cell changes when a stage begins: at every boundary, and at
  // t = 0 when the first stage changes constants of the start state's cell.
  bool changes_at_start(std::size_t stage) const {
    return stage > 0 || !protocol_.stages[0].changes.empty();
  }

  bool starting_state(BasicCellState<double>& start) {
    if (protocol_.start == Start::kSteady) {
      steady::SteadyOptions steady_options;
      steady_options.stop = options_.stop;
      steady_options.stability = false;  // the state alone
      const steady::SteadyState found = steady::find_steady_state(protocol_.base, steady_options);
      if (found.outcome != steady::Outcome::kConverged) {
        result_.end = CourseEnd::kNoSteadyStart;
        result_.message = "the base file's cell has no steady state to start from: " + found.error;
        return false;
      }
      start = found.state;
      return true;
    }
    CellState initial{};
    try {
      init_cell_state(protocol_.base, initial);
    } catch (const RunFault& fault) {
      result_.end = CourseEnd::kFailed;
      result_.message = "the base file's initial state cannot be formed (fault " +
                        std::to_string(fault.code) + ")";
      return false;
    }
    start = state_as<double>(initial);
    return true;
  }

  const Protocol& protocol_;
  const std::function<bool(const CourseRow&)>& observer_;
  const CourseOptions& options_;
  const BasicModelParams<double> base_;
  // The stage's constants, changed in place from stage to stage (linear in
  // the stages), and the ones before.
  BasicModelParams<double> params_;
  BasicModelParams<double> previous_;
  std::size_t stage_ = 0;
  CourseResult result_;
};

}  // namespace

CourseResult run_course(const Protocol& protocol,
                        const std::function<bool(const CourseRow&)>& observer,
                        const CourseOptions& options) {
  return Course(protocol, observer, options).run();
}

}  // namespace cb::experiment
