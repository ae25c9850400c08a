#include "fit/solver.hpp"

#include <ceres/ceres.h>
#include <ceres/covariance.h>
#include <glog/logging.h>

#include <Eigen/SVD>
#include <algorithm>
#include <atomic>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "text/numbers.hpp"

namespace cb::fit {

namespace {

// Singular values of the weighted Jacobian below this share of the largest
// are zero to the precision of its derivatives; the covariance drops them
// (its pseudo-inverse) by the same rule.
constexpr double kRankTolerance = 1e-7;
// Starts whose chi-square is this close to the best one's found the same
// minimum, as far as any interval can tell.
constexpr double kSameMinimum = 0.01;
// A refit of a profile stops where a step changes chi-square or the
// constants by less than this share: far below what moves an interval's
// end, and it saves the slow last iterations in curved valleys.
constexpr double kRefitTolerance = 1e-10;
// A profile end is placed where chi-square is this close to the threshold.
constexpr double kCrossingTolerance = 1e-3;
// The covariance's interval end and the profile's disagree where their
// distances from the value, on the log scale, differ by more than this
// factor either way.
constexpr double kDisagreement = 1.5;

// All residuals in one block, (prediction - value) / sd, with one parameter
// block per fitted constant, its logarithm, so that a profile can hold one
// constant.
class FitCost final : public ceres::CostFunction {
 public:
  explicit FitCost(const FitModel& model) : model_(model) {
    set_num_residuals(model.measurements());
    for (int j = 0; j < model.constants(); ++j)
      mutable_parameter_block_sizes()->push_back(1);
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    if (model_.stop().requested()) return false;
    const int n = model_.constants();
    std::vector<double> constants(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
      constants[static_cast<std::size_t>(j)] = std::exp(parameters[j][0]);
    bool derivatives = false;
    for (int j = 0; jacobians != nullptr && j < n; ++j)
      derivatives |= jacobians[j] != nullptr;
    Evaluation e;
    try {
      e = model_.evaluate(constants, derivatives);
    } catch (const RunInterrupted&) {
      return false;
    } catch (const RunFault& fault) {
      why_ = "the model faults there (fault " + std::to_string(fault.code) + ")";
      return false;
    }
    if (!e.ok) {
      why_ = e.why;
      return false;
    }
    const Eigen::VectorXd& y = model_.measured();
    const Eigen::VectorXd& sd = model_.sd();
    for (int i = 0; i < model_.measurements(); ++i)
      residuals[i] = (e.values[i] - y[i]) / sd[i];
    if (derivatives)
      for (int j = 0; j < n; ++j)
        if (jacobians[j] != nullptr)
          for (int i = 0; i < model_.measurements(); ++i)
            jacobians[j][i] = e.jacobian(i, j) / sd[i];
    return true;
  }

  const std::string& why() const { return why_; }

 private:
  const FitModel& model_;
  mutable std::string why_;  // each solve has a cost of its own
};

class StopOnRequest final : public ceres::IterationCallback {
 public:
  explicit StopOnRequest(StopToken stop) : stop_(stop) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return stop_.requested() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }

 private:
  StopToken stop_;
};

struct Bounds {
  std::vector<double> low, high;  // of the logarithms
};

struct Solve {
  std::vector<double> phi;
  bool usable = false;
  bool converged = false;
  double chi2 = 0.0;
  int iterations = 0;
  std::string message;
};

std::vector<double> exp_of(const std::vector<double>& phi) {
  std::vector<double> out;
  for (double x : phi)
    out.push_back(std::exp(x));
  return out;
}

double chi2_at(const FitModel& model, const std::vector<double>& constants, bool& ok,
               std::string& why, Eigen::VectorXd* predictions = nullptr) {
  const Evaluation e = model.evaluate(constants, false);
  ok = e.ok;
  why = e.why;
  if (!ok) return 0.0;
  if (predictions != nullptr) *predictions = e.values;
  return ((e.values - model.measured()).array() / model.sd().array()).square().sum();
}

// Levenberg-Marquardt from phi within the bounds; `fixed` holds one
// constant where it is not -1.
Solve solve(const FitModel& model, std::vector<double> phi, const Bounds& bounds, int fixed,
            int max_iterations, double tolerance = 1e-12) {
  Solve out;
  const int n = model.constants();
  if (fixed >= 0 && n == 1) {
    // Nothing left free.
    try {
      out.chi2 = chi2_at(model, exp_of(phi), out.usable, out.message);
    } catch (const RunInterrupted&) {
      out.usable = false;
    }
    out.converged = out.usable;
    out.phi = phi;
    return out;
  }
  FitCost cost(model);
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  std::vector<double*> blocks;
  for (double& x : phi)
    blocks.push_back(&x);
  problem.AddResidualBlock(&cost, nullptr, blocks);
  for (int j = 0; j < n; ++j) {
    problem.SetParameterLowerBound(blocks[j], 0, bounds.low[j]);
    problem.SetParameterUpperBound(blocks[j], 0, bounds.high[j]);
  }
  if (fixed >= 0) problem.SetParameterBlockConstant(blocks[fixed]);

  ceres::Solver::Options options;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.linear_solver_type = ceres::DENSE_QR;
  options.num_threads = 1;
  options.max_num_iterations = max_iterations;
  options.max_num_consecutive_invalid_steps = 20;
  options.function_tolerance = tolerance;
  options.gradient_tolerance = 1e-12;
  options.parameter_tolerance = tolerance;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  StopOnRequest stop(model.stop());
  options.callbacks.push_back(&stop);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);

  out.phi = phi;
  out.iterations = summary.num_successful_steps + summary.num_unsuccessful_steps;
  out.usable = summary.IsSolutionUsable() && std::isfinite(summary.final_cost) &&
               summary.termination_type != ceres::USER_FAILURE;
  out.converged = summary.termination_type == ceres::CONVERGENCE;
  out.chi2 = 2.0 * summary.final_cost;
  out.message = summary.message;
  if (!out.usable && !cost.why().empty()) out.message = cost.why();
  return out;
}

// The longest a segment along the unit vector v can be in the box of the
// bounds.
double extent_along(const Eigen::VectorXd& v, const Bounds& bounds) {
  double extent = INFINITY;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double width =
        bounds.high[static_cast<std::size_t>(i)] - bounds.low[static_cast<std::size_t>(i)];
    if (std::fabs(v[i]) > 1e-12) extent = std::min(extent, width / std::fabs(v[i]));
  }
  return extent;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string constants_text(const std::vector<std::string>& names,
                           const std::vector<double>& values) {
  std::string text;
  for (std::size_t j = 0; j < names.size() && j < values.size(); ++j)
    text += (j > 0 ? ", " : "") + names[j] + " = " + significant_text(values[j], 5);
  return text;
}

// The directions of the weighted Jacobian the data do not determine: zero
// to its precision, or so weakly determined that their 95% interval is
// longer than the bounds allow along them.
std::vector<Direction> undetermined_directions(const Eigen::MatrixXd& J, const Bounds& bounds,
                                               const std::vector<std::string>& names, double z95) {
  const auto n = J.cols();
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeFullV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  const double largest = sigma.size() > 0 ? sigma[0] : 0.0;
  std::vector<Direction> out;
  for (Eigen::Index k = n - 1; k >= 0; --k) {
    const double s = k < sigma.size() ? sigma[k] : 0.0;
    Eigen::VectorXd v = svd.matrixV().col(k);
    Eigen::Index top = 0;
    v.cwiseAbs().maxCoeff(&top);
    if (v[top] < 0.0) v = -v;
    const bool deficient = !(s > kRankTolerance * largest);
    const bool weak = !deficient && 2.0 * z95 / s >= extent_along(v, bounds);
    if (!deficient && !weak) continue;
    Direction d;
    d.coefficients.assign(v.data(), v.data() + n);
    d.singular_value = s;
    d.rank_deficient = deficient;
    std::vector<std::string> involved;
    for (Eigen::Index i = 0; i < n; ++i)
      if (std::fabs(v[i]) >= 0.25 * std::fabs(v[top])) {
        d.involved.push_back(static_cast<int>(i));
        involved.push_back(names[static_cast<std::size_t>(i)]);
      }
    std::string along;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double c = v[i];
      if (std::fabs(c) < 0.05) continue;
      along += (along.empty() ? "" : " ") + std::string(c < 0.0 ? "-" : "+") +
               significant_text(std::fabs(c), 2) + " log " + names[static_cast<std::size_t>(i)];
    }
    const bool one = involved.size() == 1;
    d.text = one ? involved[0] + " is not determined by the data"
                 : joined(involved) + " are determined only together";
    if (deficient) {
      d.text += " (the data do not change along " + along + ")";
    } else {
      const double factor = std::exp(z95 / s);
      d.text +=
          " (along " + along + " the data fix " + (one ? "it" : "them") +
          (factor < 1e6 ? " only to a factor of " + significant_text(factor, 3) + " either way"
                        : " hardly at all") +
          ", less than the bounds do)";
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ------------------------------------------------------------ profiles

// A refit with one constant held: its logarithm, the chi-square, and the
// other constants where the refit ended.
struct Refit {
  double x = 0.0;
  double delta = 0.0;  // chi-square above the best fit's
  std::vector<double> phi;
};

// One side of a constant's profile: where chi-square, minimised over the
// other constants, rises by `threshold` above the best fit's.
struct ProfileSide {
  std::optional<double> end;  // of the logarithm
  OpenEnd open = OpenEnd::kNone;
  double reached = 0.0;       // the farthest logarithm refitted within the threshold
  std::vector<Refit> points;  // every refit, in the order made
  std::string note;
};

class ProfileWalk {
 public:
  // `slope`: how the other logarithms follow this one at the best fit (the
  // covariance's regression), the first step's predictor.
  ProfileWalk(const FitModel& model, const FitOptions& options, const Bounds& bounds,
              const std::vector<double>& best, double chi2_min, int i, int sign,
              std::optional<double> se, std::vector<double> slope, double threshold,
              const std::string& name)
      : model_(model),
        options_(options),
        bounds_(bounds),
        best_(best),
        chi2_min_(chi2_min),
        i_(static_cast<std::size_t>(i)),
        sign_(sign),
        se_(se),
        slope_(std::move(slope)),
        threshold_(threshold),
        name_(name) {}

  ProfileSide run() {
    const double width = bounds_.high[i_] - bounds_.low[i_];
    const double limit = sign_ > 0 ? bounds_.high[i_] : bounds_.low[i_];
    // The first step goes halfway to where the covariance puts the
    // crossing: where the covariance is right the secant then lands close
    // to it, where it is far too wide no refit starts far from the valley.
    double h = se_ ? std::clamp(0.5 * *se_ * std::sqrt(threshold_), width / 1000.0, width / 4.0)
                   : width / 20.0;
    Refit inner{best_[i_], 0.0, best_};
    out_.reached = inner.x;
    int failures = 0;
    for (int step = 0; step < options_.max_profile_steps; ++step) {
      if (inner.x == limit) {
        out_.open = OpenEnd::kBound;
        return out_;
      }
      const double x = sign_ > 0 ? std::min(inner.x + h, limit) : std::max(inner.x - h, limit);
      std::string why;
      const std::optional<Refit> r = refit(predicted(inner, x), x, why);
      if (!r) {
        // Closer in first: a long step may leave the region where the
        // model has values while a shorter one stays inside.
        if (++failures <= 4) {
          h /= 4.0;
          continue;
        }
        out_.open = OpenEnd::kNoValues;
        out_.note = "the profile of " + name_ + " stops at " +
                    significant_text(std::exp(inner.x), 4) + ": the model has no values beyond (" +
                    why + ")";
        return out_;
      }
      if (r->delta >= threshold_) {
        out_.end = crossing(inner, *r);
        return out_;
      }
      out_.reached = r->x;
      // The root of chi-square's rise is close to linear in the constant
      // near the minimum: a secant on it predicts the crossing. Flat
      // stretches are crossed in longer steps, at most four times the last.
      const double last = std::fabs(r->x - inner.x);
      const double rise =
          std::sqrt(std::max(r->delta, 0.0)) - std::sqrt(std::max(inner.delta, 0.0));
      double next = 2.0 * last;
      if (rise > 0.0) {
        const double remaining = std::sqrt(threshold_) - std::sqrt(std::max(r->delta, 0.0));
        next = 1.1 * remaining * last / rise;
      }
      h = std::clamp(next, 0.25 * last, 4.0 * last);
      h = std::min(h, width / 2.0);
      // The path's own direction from here on.
      for (std::size_t j = 0; j < slope_.size(); ++j)
        slope_[j] = (r->phi[j] - inner.phi[j]) / (r->x - inner.x);
      inner = *r;
    }
    out_.open = OpenEnd::kStepLimit;
    out_.note = "the profile of " + name_ + " did not reach the threshold within " +
                std::to_string(options_.max_profile_steps) + " steps";
    return out_;
  }

 private:
  // Where the other constants start at x: along the predicted path, within
  // the bounds.
  std::vector<double> predicted(const Refit& from, double x) const {
    std::vector<double> phi = from.phi;
    for (std::size_t j = 0; j < phi.size(); ++j) {
      if (j == i_) continue;
      const double guess = phi[j] + (x - from.x) * slope_[j];
      if (std::isfinite(guess)) phi[j] = std::clamp(guess, bounds_.low[j], bounds_.high[j]);
    }
    phi[i_] = x;
    return phi;
  }

  std::optional<Refit> refit(std::vector<double> phi, double x, std::string& why) {
    phi[i_] = x;
    const Solve s =
        solve(model_, phi, bounds_, static_cast<int>(i_), options_.max_iterations, kRefitTolerance);
    if (!s.usable) {
      why = s.message;
      return std::nullopt;
    }
    Refit r{x, s.chi2 - chi2_min_, s.phi};
    if (r.delta < -1e-6 * std::max(1.0, chi2_min_) && out_.note.empty())
      out_.note = "the profile of " + name_ + " found a chi-square " +
                  significant_text(-r.delta, 3) +
                  " below the best fit's: the best fit is not the global minimum (try more "
                  "--starts)";
    out_.points.push_back(r);
    return r;
  }

  // Illinois' false position on the root of chi-square's rise, between a
  // refit inside the threshold and one beyond it, each refit starting
  // between the two sides' solutions (or from either side's where that
  // has no values). Where none has values the point counts as beyond and
  // the bracket is halved from then on. Done where chi-square is within
  // the tolerance of the threshold, or where the bracket is a thousandth
  // of the end's distance from the best fit.
  double crossing(Refit a, Refit b) {
    const double root = std::sqrt(threshold_);
    auto f = [&](const Refit& r) { return std::sqrt(std::max(r.delta, 0.0)) - root; };
    const double x_tolerance = 1e-3 * std::fabs(b.x - best_[i_]);
    double fa = f(a), fb = f(b);
    bool halving = false, b_has_values = true;
    int kept_side = 0;
    for (int k = 0; k < options_.max_profile_refinements; ++k) {
      if ((b_has_values && std::fabs(b.delta - threshold_) < kCrossingTolerance) ||
          std::fabs(a.delta - threshold_) < kCrossingTolerance ||
          std::fabs(b.x - a.x) < x_tolerance)
        break;
      const double c = halving ? 0.5 * (a.x + b.x) : b.x - fb * (b.x - a.x) / (fb - fa);
      std::vector<double> start = a.phi;
      const double share = (c - a.x) / (b.x - a.x);
      for (std::size_t j = 0; j < start.size(); ++j)
        start[j] = a.phi[j] + share * (b.phi[j] - a.phi[j]);
      std::string why;
      std::optional<Refit> rc = refit(start, c, why);
      if (!rc) rc = refit(a.phi, c, why);
      if (!rc && b_has_values) rc = refit(b.phi, c, why);
      if (!rc) {
        b = Refit{c, INFINITY, b.phi};
        b_has_values = false;
        halving = true;
        continue;
      }
      const double fc = f(*rc);
      if ((fc < 0.0) == (fa < 0.0)) {
        a = *rc, fa = fc;
        out_.reached = a.x;
        if (kept_side == -1) fb /= 2.0;
        kept_side = -1;
      } else {
        b = *rc, fb = fc;
        b_has_values = true;
        if (kept_side == 1) fa /= 2.0;
        kept_side = 1;
      }
    }
    // Beyond the bracket's outer end the model may have no values: that
    // end, the wider, stands for the crossing.
    if (!b_has_values) return b.x;
    return std::fabs(a.delta - threshold_) < std::fabs(b.delta - threshold_) ? a.x : b.x;
  }

  const FitModel& model_;
  const FitOptions& options_;
  const Bounds& bounds_;
  const std::vector<double>& best_;
  double chi2_min_;
  std::size_t i_;
  int sign_;
  std::optional<double> se_;
  std::vector<double> slope_;
  double threshold_;
  const std::string& name_;
  ProfileSide out_;
};

Identifiability verdict_of(bool low, bool high) {
  if (low && high) return Identifiability::kDetermined;
  if (low) return Identifiability::kBoundedBelowOnly;
  if (high) return Identifiability::kBoundedAboveOnly;
  return Identifiability::kNotDetermined;
}

// How far the open side of a profile reaches, in words.
std::string open_side_text(const ParameterResult& p, bool upwards) {
  const OpenEnd open = upwards ? p.open_high : p.open_low;
  const double reached = upwards ? p.reached_high : p.reached_low;
  const double bound = upwards ? p.high : p.low;
  switch (open) {
    case OpenEnd::kBound:
      return (upwards ? "up to its high bound " : "down to its low bound ") +
             significant_text(bound, 5);
    case OpenEnd::kNoValues:
      return (upwards ? "up to " : "down to ") + significant_text(reached, 5) +
             ", beyond which the model has no values";
    case OpenEnd::kStepLimit:
      return (upwards ? "up to " : "down to ") + significant_text(reached, 5) +
             " at least (the profile's steps ran out)";
    case OpenEnd::kNone:
      break;
  }
  return "";
}

// The profile's verdict on a constant in a sentence, where it is open.
std::string open_profile_text(const ParameterResult& p, double threshold) {
  const std::string within =
      "chi-square stays within " + significant_text(threshold, 3) + " of its minimum ";
  switch (*p.verdict) {
    case Identifiability::kBoundedBelowOnly:
      return p.name + " is bounded below only (at " + significant_text(*p.profile_low, 5) +
             "): " + within + open_side_text(p, true);
    case Identifiability::kBoundedAboveOnly:
      return p.name + " is bounded above only (at " + significant_text(*p.profile_high, 5) +
             "): " + within + open_side_text(p, false);
    case Identifiability::kNotDetermined:
      return p.name + " is not determined by the data: " + within + open_side_text(p, false) +
             " and " + open_side_text(p, true);
    case Identifiability::kDetermined:
      break;
  }
  return "";
}

// Where the covariance's interval and the profile's disagree: each end's
// distance from the value on the log scale, compared, in one sentence per
// constant.
void compare_intervals(ParameterResult& p, double z95) {
  if (!p.profiled) return;
  if (!p.se) {
    if (p.profile_low || p.profile_high)
      p.interval_notes.push_back("the covariance gives " + p.name +
                                 " no interval (the Jacobian does not see it), the profile does");
    return;
  }
  const double covariance = z95 * *p.se;
  enum class Side { kAgrees, kLooser, kTighter, kOpen };
  Side sides[2];
  for (int up = 0; up < 2; ++up) {
    const std::optional<double>& end = up == 1 ? p.profile_high : p.profile_low;
    const double profile = end ? std::fabs(std::log(*end) - std::log(p.value)) : INFINITY;
    sides[up] = !end                                   ? Side::kOpen
                : profile > kDisagreement * covariance ? Side::kLooser
                : kDisagreement * profile < covariance ? Side::kTighter
                                                       : Side::kAgrees;
  }
  auto clause = [&](Side side, const std::string& who, const char* way) -> std::string {
    switch (side) {
      case Side::kOpen:
        return "do not bound " + who + " " + way + " within its bounds";
      case Side::kLooser:
        return "fix " + who + " less tightly " + way;
      case Side::kTighter:
        return "fix " + who + " more tightly " + way;
      case Side::kAgrees:
        break;
    }
    return "";
  };
  std::vector<std::string> clauses;
  bool all_fix = true;
  if (sides[0] == sides[1] && sides[0] != Side::kAgrees) {
    clauses.push_back(sides[0] == Side::kOpen ? "bound " + p.name + " neither way within its bounds"
                                              : clause(sides[0], p.name, "both ways"));
    all_fix = sides[0] != Side::kOpen;
  } else {
    const char* ways[2] = {"downwards", "upwards"};
    for (int up = 0; up < 2; ++up) {
      if (sides[up] == Side::kAgrees) continue;
      clauses.push_back(clause(sides[up], clauses.empty() ? p.name : "it", ways[up]));
      all_fix &= sides[up] != Side::kOpen;
    }
  }
  if (clauses.empty()) return;
  std::string text = "the data " + clauses[0];
  if (clauses.size() > 1) text += " and " + clauses[1];
  text += all_fix ? " than the covariance suggests" : ", unlike what the covariance suggests";
  p.interval_notes.push_back(text);
}

std::vector<std::string> names_of(const FitDescription& fit) {
  std::vector<std::string> names;
  for (const FittedConstant& c : fit.constants)
    names.push_back(c.name);
  return names;
}

void degrees_of_freedom(const FitModel& model, FitResult& result) {
  result.dof = model.measurements() - (result.evaluated ? 0 : model.constants());
  if (result.dof > 0) {
    result.p_value = boost::math::cdf(
        boost::math::complement(boost::math::chi_squared(result.dof), result.chi2));
    return;
  }
  result.warnings.push_back(
      std::to_string(model.measurements()) +
      (model.measurements() == 1 ? " measurement" : " measurements") + " for " +
      std::to_string(model.constants()) + (model.constants() == 1 ? " constant" : " constants") +
      " leave " + std::to_string(result.dof) +
      " degrees of freedom: chi-square cannot test the fit (no p-value), and the data may "
      "not fix every constant; the profiles show which they bound");
}

// Chi-square and residuals at the base file's constants.
FitResult evaluate_base(const FitModel& model) {
  FitResult result;
  result.evaluated = true;
  const FitDescription& fit = model.description();
  for (const FittedConstant& c : fit.constants)
    result.constants.push_back(to_double(fit.base.params.*kParamFields<Real>[c.field].field));
  std::string why;
  bool ok = false;
  try {
    result.chi2 = chi2_at(model, result.constants, ok, why, &result.predictions);
  } catch (const RunInterrupted&) {
    result.interrupted = true;
    return result;
  }
  if (!ok) {
    result.notes.push_back("the model has no values at the base file's constants: " + why);
    return result;
  }
  result.ok = true;
  degrees_of_freedom(model, result);
  for (std::size_t j = 0; j < fit.constants.size(); ++j) {
    ParameterResult p;
    p.name = fit.constants[j].name;
    p.value = result.constants[j];
    p.low = fit.constants[j].low;
    p.high = fit.constants[j].high;
    result.parameters.push_back(std::move(p));
  }
  result.correlation = Eigen::MatrixXd::Constant(model.constants(), model.constants(), NAN);
  return result;
}

}  // namespace

const char* identifiability_key(Identifiability verdict) {
  switch (verdict) {
    case Identifiability::kDetermined:
      return "determined";
    case Identifiability::kBoundedBelowOnly:
      return "bounded below only";
    case Identifiability::kBoundedAboveOnly:
      return "bounded above only";
    case Identifiability::kNotDetermined:
      break;
  }
  return "not determined";
}

std::pair<std::optional<double>, std::optional<double>> ParameterResult::ci95() const {
  if (profiled) return {profile_low, profile_high};
  if (covariance_ci95) return {covariance_ci95->first, covariance_ci95->second};
  return {std::nullopt, std::nullopt};
}

void parallel_for(int count, unsigned jobs, StopToken stop, const std::function<void(int)>& f) {
  unsigned threads = jobs > 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max(count, 1)));
  std::atomic<int> next{0};
  // An exception must not end a thread: the first is raised once all have
  // stopped.
  std::mutex lock;
  std::exception_ptr first;
  auto work = [&] {
    for (int i = next++; i < count; i = next++) {
      if (stop.requested()) continue;
      try {
        f(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        if (!first) first = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads that started share the work
    }
  }
  work();
  for (std::thread& thread : pool)
    thread.join();
  if (first) std::rethrow_exception(first);
}

Eigen::MatrixXd latin_hypercube(int points, int dimensions, std::uint64_t seed) {
  // mt19937_64's sequence is fixed by the standard; the uniform doubles and
  // the shuffle are formed here so that no library's distribution enters.
  std::mt19937_64 random(seed);
  auto uniform = [&] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
  Eigen::MatrixXd u(points, dimensions);
  std::vector<int> strata(static_cast<std::size_t>(points));
  for (int d = 0; d < dimensions; ++d) {
    for (int k = 0; k < points; ++k)
      strata[static_cast<std::size_t>(k)] = k;
    for (int k = points - 1; k > 0; --k)
      std::swap(strata[static_cast<std::size_t>(k)],
                strata[static_cast<std::size_t>(random() % static_cast<std::uint64_t>(k + 1))]);
    for (int k = 0; k < points; ++k)
      u(k, d) = (strata[static_cast<std::size_t>(k)] + uniform()) / points;
  }
  return u;
}

FitResult run_fit(const FitModel& model, const FitOptions& options) {
  // A start that cannot begin is in the report; Ceres need not log it too.
  static std::once_flag quiet_logging;
  std::call_once(quiet_logging, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
  if (options.evaluate || model.constants() == 0) return evaluate_base(model);
  FitResult result;
  const FitDescription& fit = model.description();
  const int n = model.constants();
  Bounds bounds;
  const std::vector<std::string> names = names_of(fit);
  for (const FittedConstant& c : fit.constants) {
    bounds.low.push_back(std::log(c.low));
    bounds.high.push_back(std::log(c.high));
  }
  std::mutex progress_lock;
  std::atomic<int> done{0};
  auto report = [&](const char* what, int total) {
    const int now = ++done;
    if (!options.progress) return;
    const std::lock_guard<std::mutex> lock(progress_lock);
    options.progress(what, now, total);
  };

  // Every start from its point of the draw.
  const int starts = std::max(1, options.starts);
  const Eigen::MatrixXd u = latin_hypercube(starts, n, options.seed);
  result.starts.resize(static_cast<std::size_t>(starts));
  parallel_for(starts, options.jobs, model.stop(), [&](int k) {
    std::vector<double> phi(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
      phi[j] = bounds.low[j] + u(k, j) * (bounds.high[j] - bounds.low[j]);
    StartResult& start = result.starts[static_cast<std::size_t>(k)];
    start.from = exp_of(phi);
    const Solve s = solve(model, phi, bounds, -1, options.max_iterations);
    start.to = exp_of(s.phi);
    start.usable = s.usable;
    start.converged = s.converged;
    start.chi2 = s.chi2;
    start.iterations = s.iterations;
    // A solve that cannot use its result could not evaluate its start.
    start.message = s.usable ? s.message : "at this start's constants " + s.message;
    report("starts", starts);
  });
  if (model.stop().requested()) {
    result.interrupted = true;
    return result;
  }
  for (int k = 0; k < starts; ++k) {
    const StartResult& s = result.starts[static_cast<std::size_t>(k)];
    if (s.usable && (result.best < 0 || s.chi2 < result.starts[result.best].chi2)) result.best = k;
  }
  if (result.best < 0) return result;
  const StartResult& best = result.starts[static_cast<std::size_t>(result.best)];
  for (const StartResult& s : result.starts)
    result.same_minimum += s.usable && s.chi2 <= best.chi2 + kSameMinimum;
  if (!best.converged)
    result.notes.push_back("the best start stopped at its iteration limit: " + best.message);

  result.constants = best.to;
  result.chi2 = best.chi2;
  std::vector<double> phi;
  for (double c : best.to)
    phi.push_back(std::log(c));
  Evaluation e;
  try {
    e = model.evaluate(result.constants, true);
  } catch (const RunInterrupted&) {
    result.interrupted = true;
    return result;
  }
  if (!e.ok) {
    result.notes.push_back("the model has no derivatives at the best fit (" +
                           constants_text(names, result.constants) + "): " + e.why);
    return result;
  }
  result.ok = true;
  result.predictions = e.values;
  const Eigen::VectorXd r = (e.values - model.measured()).cwiseQuotient(model.sd());
  const Eigen::MatrixXd J = model.sd().cwiseInverse().asDiagonal() * e.jacobian;
  result.chi2 = r.squaredNorm();
  degrees_of_freedom(model, result);
  const double z95 = boost::math::quantile(boost::math::normal(), 0.975);

  // The covariance of the logarithms, a pseudo-inverse where the Jacobian
  // is rank-deficient.
  Eigen::MatrixXd C = Eigen::MatrixXd::Constant(n, n, NAN);
  {
    FitCost cost(model);
    ceres::Problem::Options problem_options;
    problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problem_options);
    std::vector<double> at = phi;
    std::vector<double*> blocks;
    std::vector<const double*> const_blocks;
    for (double& x : at) {
      blocks.push_back(&x);
      const_blocks.push_back(&x);
    }
    problem.AddResidualBlock(&cost, nullptr, blocks);
    ceres::Covariance::Options covariance_options;
    covariance_options.algorithm_type = ceres::DENSE_SVD;
    covariance_options.null_space_rank = -1;
    covariance_options.min_reciprocal_condition_number = kRankTolerance * kRankTolerance;
    ceres::Covariance covariance(covariance_options);
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> row_major(n, n);
    if (covariance.Compute(const_blocks, &problem) &&
        covariance.GetCovarianceMatrix(const_blocks, row_major.data())) {
      C = row_major;
    } else {
      result.notes.push_back("the covariance could not be computed at the best fit");
    }
  }

  result.unidentifiable = undetermined_directions(J, bounds, names, z95);
  std::vector<bool> free(static_cast<std::size_t>(n), false);
  for (const Direction& d : result.unidentifiable)
    if (d.rank_deficient)
      for (int i = 0; i < n; ++i)
        if (std::fabs(d.coefficients[static_cast<std::size_t>(i)]) > 1e-3) free[i] = true;

  for (int i = 0; i < n; ++i) {
    ParameterResult p;
    p.name = names[i];
    p.value = result.constants[i];
    p.low = fit.constants[i].low;
    p.high = fit.constants[i].high;
    const double width = bounds.high[i] - bounds.low[i];
    p.at_bound = phi[i] - bounds.low[i] <= 1e-6 * width || bounds.high[i] - phi[i] <= 1e-6 * width;
    if (p.at_bound)
      result.notes.push_back(p.name +
                             " is at a bound: its covariance interval does not account "
                             "for it");
    if (!free[i] && C(i, i) >= 0.0) {
      p.se = std::sqrt(C(i, i));
      p.covariance_ci95 =
          std::pair{p.value * std::exp(-z95 * *p.se), p.value * std::exp(z95 * *p.se)};
    }
    result.parameters.push_back(std::move(p));
  }
  result.correlation = Eigen::MatrixXd::Constant(n, n, NAN);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      if (result.parameters[i].se && result.parameters[k].se)
        result.correlation(i, k) =
            i == k ? 1.0 : C(i, k) / (*result.parameters[i].se * *result.parameters[k].se);

  result.threshold = boost::math::quantile(boost::math::chi_squared(1), 0.95);
  result.confidence_set.push_back(result.constants);
  if (!options.profile) return result;

  // Both sides of every constant's profile, each its own task.
  std::vector<ProfileSide> sides(static_cast<std::size_t>(2 * n));
  done = 0;
  parallel_for(2 * n, options.jobs, model.stop(), [&](int task) {
    const int i = task / 2, sign = task % 2 == 0 ? -1 : 1;
    std::vector<double> slope(static_cast<std::size_t>(n), 0.0);
    if (C(i, i) > 0.0)
      for (int j = 0; j < n; ++j)
        if (std::isfinite(C(j, i))) slope[static_cast<std::size_t>(j)] = C(j, i) / C(i, i);
    try {
      sides[static_cast<std::size_t>(task)] =
          ProfileWalk(model, options, bounds, phi, result.chi2, i, sign, result.parameters[i].se,
                      std::move(slope), result.threshold, names[i])
              .run();
    } catch (const RunInterrupted&) {
    }
    report("profiles", 2 * n);
  });
  if (model.stop().requested()) {
    result.interrupted = true;
    return result;
  }
  for (int i = 0; i < n; ++i) {
    ParameterResult& p = result.parameters[i];
    p.profiled = true;
    const ProfileSide& low = sides[static_cast<std::size_t>(2 * i)];
    const ProfileSide& high = sides[static_cast<std::size_t>(2 * i + 1)];
    if (low.end) p.profile_low = std::exp(*low.end);
    if (high.end) p.profile_high = std::exp(*high.end);
    p.open_low = low.open;
    p.open_high = high.open;
    p.reached_low = std::exp(low.reached);
    p.reached_high = std::exp(high.reached);
    p.verdict = verdict_of(p.profile_low.has_value(), p.profile_high.has_value());
    for (auto side = low.points.rbegin(); side != low.points.rend(); ++side)
      p.profile.push_back({std::exp(side->x), side->delta + result.chi2});
    p.profile.push_back({p.value, result.chi2});
    for (const Refit& point : high.points)
      p.profile.push_back({std::exp(point.x), point.delta + result.chi2});
    std::stable_sort(
        p.profile.begin(), p.profile.end(),
        [](const ProfilePoint& a, const ProfilePoint& b) { return a.value < b.value; });
    compare_intervals(p, z95);
    if (*p.verdict != Identifiability::kDetermined)
      result.open_profiles.push_back(open_profile_text(p, result.threshold));
    for (const ProfileSide* side : {&low, &high}) {
      if (!side->note.empty()) result.notes.push_back(side->note);
      for (const Refit& point : side->points)
        // The ends are placed to within the crossing's tolerance.
        if (point.delta <= result.threshold + kCrossingTolerance)
          result.confidence_set.push_back(exp_of(point.phi));
    }
  }
  return result;
}

std::vector<Curve> fitted_curves(const FitModel& model, const FitResult& result, unsigned jobs) {
  if (result.constants.empty() && model.constants() > 0) return {};
  std::vector<Curve> curves = model.curves(result.constants, true);
  if (result.confidence_set.size() > 1) {
    for (Curve& c : curves) {
      c.low = c.values;
      c.high = c.values;
    }
    // Least and greatest are exact whatever the order, so the envelope is
    // the same on any number of threads.
    std::mutex lock;
    parallel_for(static_cast<int>(result.confidence_set.size()) - 1, jobs, model.stop(),
                 [&](int k) {
                   const std::vector<Curve> other =
                       model.curves(result.confidence_set[static_cast<std::size_t>(k) + 1], true);
                   const std::lock_guard<std::mutex> guard(lock);
                   for (std::size_t s = 0; s < curves.size() && s < other.size(); ++s) {
                     Curve& c = curves[s];
                     const Curve& o = other[s];
                     for (std::size_t r = 0; r < c.t.size() && r < o.t.size(); ++r) {
                       if (c.t[r] != o.t[r]) break;
                       for (std::size_t k = 0; k < c.observables.size(); ++k) {
                         const double x = o.values[k][r];
                         if (!std::isfinite(x)) continue;
                         double& low = c.low[k][r];
                         double& high = c.high[k][r];
                         if (!(x >= low)) low = x;
                         if (!(x <= high)) high = x;
                       }
                     }
                   }
                 });
  }
  model.stop().poll();
  for (Curve& c : curves)
    thin(c);
  return curves;
}

}  // namespace cb::fit
