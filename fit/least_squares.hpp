#pragma once
// Bounded nonlinear least squares (Ceres Solver's Levenberg-Marquardt) and
// the covariance of its parameters, behind a plain C interface of records
// and function pointers. The fit program loads it as a plugin only when a
// fit runs, so that Ceres and the twenty libraries under it are not loaded
// at every start (fit/solver_plugin.cpp); every other user links it in
// (fit/solver_linked.cpp). The residuals come from the caller as a function,
// so no C++ object or exception crosses the interface.

#include <stdexcept>

extern "C" {

// The residuals r(phi) of `residuals` terms in `parameters` unknowns, and
// where `jacobians` is not null, each non-null jacobians[j] filled with the
// column dr/dphi_j. False where the residuals cannot be had there.
typedef bool (*cb_least_squares_residuals)(void* context, const double* phi, double* residuals,
                                           double* const* jacobians);
// True once the caller wants the solve to stop.
typedef bool (*cb_least_squares_stopped)(void* context);
// Receives how a solve ended, in the solver's words.
typedef void (*cb_least_squares_ended)(void* context, const char* message);

struct cb_least_squares_problem {
  int residuals;
  int parameters;
  void* context;
  cb_least_squares_residuals evaluate;
  cb_least_squares_stopped stopped;
};

struct cb_least_squares_request {
  const double* low;   // the bound of each parameter
  const double* high;  // (parameters of them)
  int fixed;           // the parameter held where it is, or -1
  int max_iterations;
  int max_consecutive_invalid_steps;
  double function_tolerance, gradient_tolerance, parameter_tolerance;
  void* context;
  cb_least_squares_ended ended;
};

struct cb_least_squares_outcome {
  bool usable;     // the solver's solution is usable and its cost finite
  bool converged;  // a tolerance was met
  double cost;     // half the sum of squared residuals at the end
  int iterations;  // steps taken, successful or not
};

// Each returns false only where it could not run (out of memory).
struct cb_least_squares {
  // From phi (changed in place to where the solve ended) within the bounds.
  bool (*solve)(const cb_least_squares_problem* problem, const cb_least_squares_request* request,
                double* phi, cb_least_squares_outcome* outcome);
  // The covariance of the parameters at phi, a pseudo-inverse of J'J with
  // the singular values below `min_reciprocal_condition` of the largest
  // (of J'J) dropped, into `covariance` (parameters x parameters, column
  // major); `computed` false where it cannot be.
  bool (*covariance)(const cb_least_squares_problem* problem, const double* phi,
                     double min_reciprocal_condition, double* covariance, bool* computed);
};

// The plugin's one entry point: its functions, or null where it was built
// for another version of this interface.
typedef const cb_least_squares* (*cb_least_squares_entry)(int version);
const cb_least_squares* cellbalance_least_squares(int version);
}

namespace cb::fit {

inline constexpr int kLeastSquaresVersion = 1;
inline constexpr const char* kLeastSquaresEntry = "cellbalance_least_squares";

// The solver cannot be loaded: its message says why.
class SolverUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The solver's functions, loaded on the first call where it is a plugin.
// Throws SolverUnavailable.
const cb_least_squares& least_squares();

}  // namespace cb::fit
