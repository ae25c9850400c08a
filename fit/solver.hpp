#pragma once
// Weighted least squares over the logarithms of the fitted constants within
// their bounds (Ceres Solver's Levenberg-Marquardt), from every point of a
// Latin-hypercube draw over the bounds, in parallel; then, from the best
// fit, the chi-square and its p-value, standard errors and 95% intervals
// from the covariance, the correlations, the directions the data do not
// determine, and on request profile-likelihood intervals.
//
// Every limit is a count and every start and profile is computed alone, so
// the results do not depend on the number of threads.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fit/model.hpp"

namespace cb::fit {

struct FitOptions {
  int starts = 32;
  std::uint64_t seed = 1;
  unsigned jobs = 0;  // 0: every core
  bool profile = false;
  int max_iterations = 200;          // of each solve
  int max_profile_steps = 60;        // outward from the best fit, per side
  int max_profile_refinements = 30;  // to place the threshold crossing
  // Called from the working threads, one at a time, after each start and
  // each profile side: the work done and the work there is.
  std::function<void(const char* what, int done, int total)> progress;
};

struct StartResult {
  std::vector<double> from, to;  // the constants
  bool usable = false;           // the model could be evaluated where it ended
  bool converged = false;        // a tolerance was met, not the iteration limit
  double chi2 = 0.0;
  int iterations = 0;
  std::string message;  // how the solve ended, or why it could not start
};

struct ParameterResult {
  std::string name;
  double value = 0.0;
  double low = 0.0, high = 0.0;  // the bounds
  bool at_bound = false;
  std::optional<double> se;  // of the logarithm; none where the data leave it free
  std::optional<std::pair<double, double>> ci95;
  // With --profile: each end, none where the profile never reaches it
  // within the bounds.
  bool profiled = false;
  std::optional<double> profile_low, profile_high;
};

// A combination of the constants' logarithms that the data hardly change.
struct Direction {
  std::vector<double> coefficients;  // unit vector over the fitted constants
  std::vector<int> involved;         // the constants it mainly moves
  double singular_value = 0.0;       // of the weighted Jacobian along it
  bool rank_deficient = false;       // zero to the Jacobian's precision
  std::string text;                  // in plain words
};

struct FitResult {
  bool ok = false;  // some start ended where the model has values
  bool interrupted = false;
  std::vector<StartResult> starts;
  int best = -1;
  int same_minimum = 0;  // starts that ended within 0.01 of the best chi-square
  std::vector<double> constants;
  double chi2 = 0.0;
  int dof = 0;
  std::optional<double> p_value;
  std::vector<ParameterResult> parameters;
  Eigen::MatrixXd correlation;  // NaN where undefined
  std::vector<Direction> unidentifiable;
  Eigen::VectorXd predictions;
  std::vector<std::string> notes;
};

FitResult run_fit(const FitModel& model, const FitOptions& options);

// The points of a Latin-hypercube draw in the unit cube, one row each:
// every axis cut into `points` equal strata, each hit once.
Eigen::MatrixXd latin_hypercube(int points, int dimensions, std::uint64_t seed);

}  // namespace cb::fit
