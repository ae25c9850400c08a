#pragma once
// The two ways a course steps through a stage, behind one interface, so that
// the course walks its stages and rows in one loop whichever integrator the
// protocol names. Internal to the course.

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>

#include "experiment/course.hpp"
#include "model/cell.hpp"
#include "model/stop_token.hpp"

namespace cb::experiment::detail {

// Why a course ends early, and when.
struct CourseFailure {
  double t;
  std::string message;
};

// A stage's rows, one at a time. Failures throw CourseFailure; a stop throws
// RunInterrupted.
class StageStepping {
 public:
  virtual ~StageStepping() = default;
  // Enters a stage with constants `p`, `previous` being the constants before
  // it (the base file's before the first); `changes` when the cell changes
  // as it begins.
  virtual void begin(std::size_t stage, const BasicModelParams<double>& previous,
                     const BasicModelParams<double>& p, bool changes) = 0;
  // The stage's next row (its start, its samples, its end); false after its
  // last.
  virtual bool next_row(double& t, BasicCellState<double>& shown) = 0;
  // Before the first stage: the start state as a row with the base file's
  // constants `base` shows it (AV, VA and z formed as the rows form them,
  // the potential the start state's).
  virtual BasicCellState<double> start_state(const BasicModelParams<double>& base) const = 0;
};

// The batch program's own step in its checked reals.
std::unique_ptr<StageStepping> euler_stepping(const Protocol& protocol,
                                              const BasicCellState<double>& start, StopToken stop,
                                              CourseResult& result);

// The protocol's adaptive method (adaptive_method), within `max_steps`
// accepted steps.
std::unique_ptr<StageStepping> adaptive_stepping(const Protocol& protocol,
                                                 const BasicCellState<double>& start,
                                                 long max_steps, StopToken stop,
                                                 CourseResult& result);

// The state's concentrations with AV, VA and z formed from them.
BasicCellState<double> with_concentrations(const BasicModelParams<double>& p, double na, double k,
                                           double l, double cl);

// Changes the state by a change of the medium's osmolarity (the cell keeps
// its amounts).
template <class T>
void move_water(const BasicModelParams<T>& old_p, const BasicModelParams<T>& new_p,
                BasicCellState<T>& s) {
  const T s0_old = external_osmolarity(old_p);
  const T s0_new = external_osmolarity(new_p);
  if (s0_old == s0_new) return;
  const T factor = s0_new / s0_old;
  s.na = s.na * factor;
  s.k = s.k * factor;
  s.l = s.l * factor;
  s.cl = s.cl * factor;
  s.AV = s.AV * factor;
  s.VA = s.VA / factor;
}

// Where the state leaves the physical domain (a concentration below
// -slack, AV not positive), and how to say it.
bool left_domain(const BasicCellState<double>& s, double slack);
std::string domain_message(const BasicCellState<double>& s);

// The largest magnitude of the eigenvalues of J; in a unit of its own
// (eigenvalues.cpp), for the cost of compiling the solver.
double largest_eigenvalue_magnitude(const Eigen::Matrix4d& J);

}  // namespace cb::experiment::detail
