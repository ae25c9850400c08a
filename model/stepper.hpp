#pragma once
// The cell's initial state and its time stepping with the batch program's
// explicit Euler rule, dt = 0.1.
//
// A step, in this order: the potential is solved for the current
// concentrations, the rates are formed at it, and the four concentrations are
// advanced by dt times their rates (Na first, then K, Li, Cl), after which AV,
// VA and t follow. The stepper reports every step to an observer, which
// decides whether to go on:
//
//   An observer sees the state after n steps: `stepper.state()` holds its
//   concentrations, AV, VA and t, and `stepper.potential()` the potential
//   solved for that state (solved once and kept for the next step, so asking
//   for it changes neither the cost nor any bit of the run). Its U, z and
//   rates fields are still those formed at the start of the step that led to
//   it; observers that print the batch program's table use that pairing.

#include "model/cell.hpp"
#include "model/plain_parts.hpp"
#include "model/potential.hpp"
#include "model/stop_token.hpp"

namespace cb {

inline constexpr Real kLowSodiumThreshold = 0.01;
// The batch program stops stepping when (|prna| + |prk|) + |prcl| falls
// below this after a printed row; Li takes no part.
inline constexpr Real kSteadyStateThreshold = 1e-8;

// The first time the cell Na fell to the threshold or below: the time at the
// start of that step and the Na after it.
struct LowSodiumRecord {
  bool low_na_seen = false;
  Real t_low;
  Real na_low;
};

// The concentrations of the data file scaled by kv, and AV and VA from them.
void init_cell_state(const ModelParams& p, CellState& s);

// An initial state whose concentrations or volume are not all positive.
bool initial_state_is_bad(const CellState& s);

// Whether the rates of Na, K and Cl are below the batch program's
// steady-state threshold.
bool near_steady_state(const CellState& s);

class EulerStepper {
 public:
  // Steps `s` in place and keeps the low-sodium record in `low`, both the
  // caller's, so that they hold the latest values however a step ends.
  // `potential_solved` says that s.U already is the potential of s.
  EulerStepper(const ModelParams& p, CellState& s, LowSodiumRecord& low, PotentialSearch search,
               bool potential_solved = false);

  const ModelParams& params() const { return p_; }
  const CellState& state() const { return s_; }
  long steps() const { return steps_; }
  const LowSodiumRecord& low_sodium() const { return low_; }

  // The potential solved for the current state. Throws what the search
  // throws (no bracket, or a fault of the checked reals).
  Real potential();

  // One step from the current state.
  void step();

 private:
  // The constants, read when the stepper is made: a stepper steps one set.
  const ModelParams p_;
  const BasicModelParams<double> plain_p_;
  CellState& s_;
  PotentialSearch search_;
  LowSodiumRecord& low_;
  long steps_ = 0;
  Real current_U_;
  bool current_U_known_ = false;
  // For the fast search: what each search leaves for the next and for the
  // flux law.
  SearchMemory memory_;
  PlainPartsBox box_;
};

// Steps until the observer returns false. `observer(stepper)` is called after
// every step; a stop of `stop` is noticed before every step (RunInterrupted).
template <class Observer>
void step_until(EulerStepper& stepper, StopToken stop, Observer&& observer) {
  do {
    stop.poll();
    stepper.step();
  } while (observer(stepper));
}

}  // namespace cb
