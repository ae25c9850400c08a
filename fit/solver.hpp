#pragma once
// Weighted least squares over the logarithms of the fitted constants within
// their bounds (Ceres Solver's Levenberg-Marquardt), from every point of a
// Latin-hypercube draw over the bounds, in parallel; then, from the best
// fit, the chi-square and its p-value, the profile likelihood of every
// constant (its 95% interval and whether the data bound it on each side),
// standard errors and 95% intervals from the covariance as an approximation
// checked against the profiles, the correlations and the directions the
// data do not determine.
//
// Every limit is a count and every start and profile is computed alone, so
// the results do not depend on the number of threads.
//
// The problem is the model and the options; run_fit gives the answer with
// a summary of how the search went beside it. The phases are units of their
// own: multistart.hpp, covariance.hpp, profiles.hpp (on one solve, solve.hpp).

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
  bool profile = true;
  // Chi-square, residuals and curves at the base file's constants, nothing
  // fitted (also where the fit names no constant).
  bool evaluate = false;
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

// What the profile of one constant says about it.
enum class Identifiability {
  kDetermined,        // both ends of the profile interval within the bounds
  kBoundedBelowOnly,  // chi-square stays within the threshold up to the high bound
  kBoundedAboveOnly,  // ... down to the low bound
  kNotDetermined,     // ... across the bounds
};
// In words, as the report and the JSON give it.
const char* identifiability_key(Identifiability verdict);

// Why one side of a profile has no end.
enum class OpenEnd {
  kNone,       // it has one
  kBound,      // chi-square stays within the threshold up to the bound
  kNoValues,   // the model has no values beyond where it stopped
  kStepLimit,  // the steps ran out first
};

// A point of a constant's profile: its value, the other constants fitted
// again, and the chi-square there.
struct ProfilePoint {
  double value = 0.0;
  double chi2 = 0.0;
};

struct ParameterResult {
  std::string name;
  double value = 0.0;
  double low = 0.0, high = 0.0;  // the bounds
  bool at_bound = false;
  std::optional<double> se;  // of the logarithm; none where the data leave it free
  std::optional<std::pair<double, double>> covariance_ci95;
  // The profile: each end, none where the profile never reaches it.
  bool profiled = false;
  std::optional<double> profile_low, profile_high;
  OpenEnd open_low = OpenEnd::kNone, open_high = OpenEnd::kNone;
  double reached_low = 0.0, reached_high = 0.0;  // how far each side went
  std::optional<Identifiability> verdict;        // with the profile
  std::vector<ProfilePoint> profile;             // in increasing value
  // Where the covariance's interval and the profile's disagree, in words.
  std::vector<std::string> interval_notes;

  // The interval to show: the profile's where there is one, else the
  // covariance's; an end is none where it is not bounded.
  std::pair<std::optional<double>, std::optional<double>> ci95() const;
};

// A combination of the constants' logarithms that the data hardly change.
struct Direction {
  std::vector<double> coefficients;  // unit vector over the fitted constants
  std::vector<int> involved;         // the constants it mainly moves
  double singular_value = 0.0;       // of the weighted Jacobian along it
  bool rank_deficient = false;       // zero to the Jacobian's precision
  std::string text;                  // in plain words
};

// How the search went, apart from the problem and the answer.
struct FitSummary {
  bool interrupted = false;
  bool evaluated = false;  // at the base file's constants, nothing fitted
  std::vector<StartResult> starts;
  int best = -1;
  int same_minimum = 0;  // starts that ended within 0.01 of the best chi-square
};

struct FitResult {
  bool ok = false;  // some start ended where the model has values
  std::vector<double> constants;
  double chi2 = 0.0;
  int dof = 0;
  std::optional<double> p_value;
  double threshold = 0.0;  // of the profiles: chi-square's rise for 95%
  std::vector<ParameterResult> parameters;
  Eigen::MatrixXd correlation;  // NaN where undefined
  std::vector<Direction> unidentifiable;
  // What the profiles say the data leave open, in words, one per constant.
  std::vector<std::string> open_profiles;
  Eigen::VectorXd predictions;
  // The constants of the best fit and of every profile point whose
  // chi-square lies within the threshold: a likelihood-based confidence
  // set, for bands on the fitted curves.
  std::vector<std::vector<double>> confidence_set;
  std::vector<std::string> warnings;  // the fit ran, but read it with care
  std::vector<std::string> notes;
  FitSummary summary;
};

FitResult run_fit(const FitModel& model, const FitOptions& options);

// The courses of the protocol data sets at the fit, with bands: the
// envelope of the model over the result's confidence set (none where it
// holds the best fit alone). Computed on up to `jobs` threads.
std::vector<Curve> fitted_curves(const FitModel& model, const FitResult& result, unsigned jobs);

}  // namespace cb::fit
