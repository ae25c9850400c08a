#pragma once
// The balanced state of a cell, found directly: the concentrations at which
// every net flux is zero, the potential being the zero-current potential the
// batch program takes (the lowest sign change in its scan range), with the
// impermeant charge z of the data file's initial state. Along every
// trajectory z stays constant, so the steady states form a family, one for
// each z; this is the member the batch run would settle on.
//
// The answer comes with how it was found (iterations, steps of the time
// stepper used to approach it), how well it solves the equations, and its
// stability: the eigenvalues of the rates' Jacobian at the cell's own z.

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "model/cell.hpp"
#include "model/flux_law.hpp"
#include "model/stop_token.hpp"
#include "steady/equations.hpp"

namespace cb::steady {

// All limits are counts, never times, so that an input always gives the
// same answer, bit for bit.
struct SteadyOptions {
  int max_iterations = 100;           // of the nonlinear solver, per attempt
  int patient_iterations = 1000;      // of the solve of each further way in
  int max_rounds = 6;                 // attempts: from the start, then after steps
  long first_round_steps = 1000;      // time steps before the second attempt
  int steps_growth = 4;               // each further attempt steps this many times longer
  double tolerance = 1e-12;           // on the scaled residuals
  double potential_agreement = 1e-9;  // between the solved U and the batch search's
  // The eigenvalues and what follows from them (stable, slowest_time,
  // euler_stable): left empty and false where a caller needs only the state.
  bool stability = true;
  // Ends the search with RunInterrupted at its next time step.
  StopToken stop;
};

enum class DropReason {
  kAbsent,     // 0 in the cell and in the medium, and something would move it
  kWashout,    // no influx pathway: its steady value is 0
  kNoPathway,  // nothing moves it: its amount is kept
  kStranded,   // moved only with ions that wash out: its amount is what it keeps after them
};

struct DroppedIon {
  Ion ion;
  DropReason reason;
};

const char* drop_reason_text(DropReason reason);

enum class Outcome {
  kConverged,
  kNoSteadyState,  // none in the physical domain, or none found within the limits
  kUnusableData,   // the data do not describe a cell the model can balance
};

// The problem an answer solves: which ions drop out of it and, where it
// converged, the equations the state solves and their unknowns there (the
// log amounts and U), for its derivatives in the constants.
struct SteadyProblem {
  std::vector<DroppedIon> dropped;
  SteadyEquations equations;
  std::array<double, kSteadyUnknowns> unknowns{};
};

// How the solver came to the answer.
struct SteadySummary {
  std::string method;
  int iterations = 0;  // of the nonlinear solver, all attempts
  int attempts = 0;
  long steps = 0;                    // time steps taken before the attempt that converged
  double max_scaled_residual = 0.0;  // each net flux over its largest one-way flux
  double balance_residual = 0.0;     // the balance over the sum of its terms' magnitudes
};

struct SteadyState {
  Outcome outcome = Outcome::kNoSteadyState;
  std::string error;  // why there is none

  // The answer. The state: na, k, l, cl, U, AV, VA, z (the rest of the
  // record unused).
  BasicCellState<double> state{};
  NetFluxes<double> net{};
  FluxTables<double> tables{};
  OsorRatio<double> osor{false, 0.0};
  // The eigenvalues that decide stability (those of the conserved quantities,
  // exactly zero, left out), sorted by decreasing real part.
  std::vector<std::complex<double>> eigenvalues;
  bool stable = false;
  std::optional<double> slowest_time;  // -1 / the largest real part, where stable
  bool euler_stable = false;           // |1 + 0.1 lambda| < 1 for each

  SteadyProblem problem;
  SteadySummary summary;
};

SteadyState find_steady_state(const ModelParams& p, const SteadyOptions& options = {});

}  // namespace cb::steady
