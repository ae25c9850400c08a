// A course's stages stepped by the batch program's own Euler step, in its
// checked reals: with one stage and the data file's start, the states every
// hp steps are the very doubles of its rows. Time is the step count times
// 0.1.

#include <cmath>
#include <optional>

#include "experiment/stage_stepping.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"

namespace cb::experiment::detail {

namespace {

class EulerStepping final : public StageStepping {
 public:
  EulerStepping(const Protocol& protocol, const BasicCellState<double>& start, StopToken stop,
                CourseResult& result)
      : protocol_(protocol),
        stop_(stop),
        result_(result),
        s_(state_as<Real>(start)),
        previous_(protocol.base),
        // The protocol is checked to count at most kMaxEulerSteps in all.
        sample_steps_(std::lround(protocol.sample / dt.value())) {
    if (protocol.start == Start::kSteady) {
      s_.AV = impermeant_concentration(protocol.base, s_, SubtractionOrder::kLiThenCl);
      s_.VA = A / s_.AV;
    }
  }

  void begin(std::size_t stage, const BasicModelParams<double>& /*previous*/,
             const BasicModelParams<double>& p, bool changes) override {
    if (stepper_) previous_ = p_;
    p_ = params_as<Real>(p);
    stage_steps_ = std::lround(protocol_.stages[stage].duration / dt.value());
    k_ = 0;
    guarded([&] {
      if (changes) {
        SiteScope site(Site::kStepping);
        move_water(previous_, p_, s_);
      }
      stepper_.emplace(p_, s_, low_, PotentialSearch::kFast);
    });
    first_ = true;
  }

  bool next_row(double& t, BasicCellState<double>& shown) override {
    return guarded([&] {
      if (first_) {
        first_ = false;
        t = time();
        shown = shown_state();
        return true;
      }
      while (k_ < stage_steps_) {
        ++k_;
        stop_.poll();
        stepper_->step();
        ++steps_;
        ++result_.steps;
        const BasicCellState<double> now = state_as<double>(s_);
        if (left_domain(now, 0.0)) throw CourseFailure{time(), domain_message(now)};
        if (k_ == stage_steps_ || steps_ % sample_steps_ == 0) {
          t = time();
          shown = shown_state();
          return true;
        }
      }
      return false;
    });
  }

  BasicCellState<double> start_state(const BasicModelParams<double>& /*base*/) const override {
    BasicCellState<double> state = state_as<double>(s_);
    state.z = impermeant_charge(state, state.VA);
    return state;
  }

 private:
  double time() const { return static_cast<double>(steps_) * dt.value(); }

  BasicCellState<double> shown_state() {
    BasicCellState<double> state = state_as<double>(s_);
    state.U = stepper_->potential().value();
    state.z = impermeant_charge(state, state.VA);
    return state;
  }

  // The faults of the checked reals and a failed search, as the course's
  // failures at the time they came.
  template <class Work>
  auto guarded(Work work) -> decltype(work()) {
    try {
      return work();
    } catch (const PotentialRangeNotFound&) {
      throw CourseFailure{time(), no_sign_change_text()};
    } catch (const RunFault& fault) {
      throw CourseFailure{time(),
                          "the time step faults (fault " + std::to_string(fault.code) + ")"};
    }
  }

  const Protocol& protocol_;
  const StopToken stop_;
  CourseResult& result_;
  CellState s_;
  LowSodiumRecord low_;
  ModelParams previous_;  // the stage's before, or the base file's
  ModelParams p_{};
  std::optional<EulerStepper> stepper_;
  const long sample_steps_;
  long stage_steps_ = 0;
  long k_ = 0;      // steps of the stage so far
  long steps_ = 0;  // of the course
  bool first_ = true;
};

}  // namespace

std::unique_ptr<StageStepping> euler_stepping(const Protocol& protocol,
                                              const BasicCellState<double>& start, StopToken stop,
                                              CourseResult& result) {
  return std::make_unique<EulerStepping>(protocol, start, stop, result);
}

}  // namespace cb::experiment::detail
