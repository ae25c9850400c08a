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
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "model/interrupt.hpp"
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
    if (interrupt_requested()) return false;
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

class StopOnInterrupt final : public ceres::IterationCallback {
 public:
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return interrupt_requested() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }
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

double chi2_at(const FitModel& model, const std::vector<double>& phi, bool& ok, std::string& why) {
  std::vector<double> constants;
  for (double x : phi)
    constants.push_back(std::exp(x));
  const Evaluation e = model.evaluate(constants, false);
  ok = e.ok;
  why = e.why;
  if (!ok) return 0.0;
  return ((e.values - model.measured()).array() / model.sd().array()).square().sum();
}

// Levenberg-Marquardt from phi within the bounds; `fixed` holds one
// constant where it is not -1.
Solve solve(const FitModel& model, std::vector<double> phi, const Bounds& bounds, int fixed,
            int max_iterations) {
  Solve out;
  const int n = model.constants();
  if (fixed >= 0 && n == 1) {
    // Nothing left free.
    try {
      out.chi2 = chi2_at(model, phi, out.usable, out.message);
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
  options.function_tolerance = 1e-12;
  options.gradient_tolerance = 1e-12;
  options.parameter_tolerance = 1e-12;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  StopOnInterrupt stop;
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

// Runs f(0) .. f(count - 1) on up to `jobs` threads; each result is the
// task's own, so the order they run in changes nothing.
template <class F>
void parallel_for(int count, unsigned jobs, F f) {
  unsigned threads = jobs > 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max(count, 1)));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i = next++; i < count; i = next++)
      if (!interrupt_requested()) f(i);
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
}

std::vector<double> exp_of(const std::vector<double>& phi) {
  std::vector<double> out;
  for (double x : phi)
    out.push_back(std::exp(x));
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

// One side of a constant's profile: where chi-square, minimised over the
// other constants, rises by `threshold` above the best fit's.
struct ProfileSide {
  std::optional<double> end;  // of the logarithm
  std::string note;
};

ProfileSide profile_side(const FitModel& model, const FitOptions& options, const Bounds& bounds,
                         const std::vector<double>& best, double chi2_min, int i, int sign,
                         std::optional<double> se, double threshold, const std::string& name) {
  ProfileSide out;
  const double width = bounds.high[i] - bounds.low[i];
  const double limit = sign > 0 ? bounds.high[i] : bounds.low[i];
  double h = se ? std::clamp(*se, width / 200.0, width / 10.0) : width / 20.0;
  std::vector<double> inner = best;  // the solution at x_in, below the threshold
  double x_in = best[i], delta_in = 0.0;
  auto at = [&](const std::vector<double>& from, double x) {
    std::vector<double> phi = from;
    phi[i] = x;
    return solve(model, phi, bounds, i, options.max_iterations);
  };
  auto lower = [&](double delta) {
    if (delta < -1e-6 * std::max(1.0, chi2_min) && out.note.empty())
      out.note = "the profile of " + name + " found a chi-square " + significant_text(-delta, 3) +
                 " below the best fit's: the best fit is not the global minimum (try more "
                 "--starts)";
  };
  for (int step = 0; step < options.max_profile_steps; ++step) {
    if (x_in == limit) return out;  // the bound, never reached
    const double x = sign > 0 ? std::min(x_in + h, limit) : std::max(x_in - h, limit);
    const Solve r = at(inner, x);
    if (!r.usable) {
      out.note = "the profile of " + name + " stops at " + significant_text(std::exp(x_in), 4) +
                 ": the model has no values beyond (" + r.message + ")";
      return out;
    }
    const double delta = r.chi2 - chi2_min;
    lower(delta);
    if (delta >= threshold) {
      // Illinois' false position between the two sides of the threshold.
      double a = x_in, fa = delta_in - threshold, b = x, fb = delta - threshold;
      std::vector<double> phi_a = inner, phi_b = r.phi;
      int kept_side = 0;
      for (int k = 0; k < options.max_profile_refinements; ++k) {
        if (std::fabs(fb) < 1e-3 || std::fabs(b - a) < 1e-9 * std::max(1.0, std::fabs(b))) break;
        const double c = b - fb * (b - a) / (fb - fa);
        const Solve rc = at(std::fabs(c - a) < std::fabs(c - b) ? phi_a : phi_b, c);
        if (!rc.usable) break;
        const double fc = rc.chi2 - chi2_min - threshold;
        lower(fc + threshold);
        if ((fc < 0.0) == (fa < 0.0)) {
          a = c, fa = fc, phi_a = rc.phi;
          if (kept_side == -1) fb /= 2.0;
          kept_side = -1;
        } else {
          b = c, fb = fc, phi_b = rc.phi;
          if (kept_side == 1) fa /= 2.0;
          kept_side = 1;
        }
      }
      out.end = std::fabs(fa) < std::fabs(fb) ? a : b;
      return out;
    }
    // Flat stretches are crossed in longer steps.
    if (delta - delta_in < 0.25 * threshold) h = std::min(2.0 * h, width / 2.0);
    x_in = x, delta_in = delta, inner = r.phi;
  }
  out.note = "the profile of " + name + " did not reach the threshold within " +
             std::to_string(options.max_profile_steps) + " steps";
  return out;
}

}  // namespace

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
  FitResult result;
  const FitDescription& fit = model.description();
  const int n = model.constants();
  const int N = model.measurements();
  Bounds bounds;
  std::vector<std::string> names;
  for (const FittedConstant& c : fit.constants) {
    bounds.low.push_back(std::log(c.low));
    bounds.high.push_back(std::log(c.high));
    names.push_back(c.name);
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
  parallel_for(starts, options.jobs, [&](int k) {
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
    start.message = s.message;
    report("starts", starts);
  });
  if (interrupt_requested()) {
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
    result.notes.push_back("the model has no derivatives at the best fit: " + e.why);
    return result;
  }
  result.ok = true;
  result.predictions = e.values;
  const Eigen::VectorXd r = (e.values - model.measured()).cwiseQuotient(model.sd());
  const Eigen::MatrixXd J = model.sd().cwiseInverse().asDiagonal() * e.jacobian;
  result.chi2 = r.squaredNorm();
  result.dof = N - n;
  if (result.dof > 0)
    result.p_value = boost::math::cdf(
        boost::math::complement(boost::math::chi_squared(result.dof), result.chi2));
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
      result.notes.push_back(p.name + " is at a bound: its intervals do not account for it");
    if (!free[i] && C(i, i) >= 0.0) {
      p.se = std::sqrt(C(i, i));
      p.ci95 = std::pair{p.value * std::exp(-z95 * *p.se), p.value * std::exp(z95 * *p.se)};
    }
    result.parameters.push_back(std::move(p));
  }
  result.correlation = Eigen::MatrixXd::Constant(n, n, NAN);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      if (result.parameters[i].se && result.parameters[k].se)
        result.correlation(i, k) =
            i == k ? 1.0 : C(i, k) / (*result.parameters[i].se * *result.parameters[k].se);

  if (options.profile) {
    const double threshold = boost::math::quantile(boost::math::chi_squared(1), 0.95);
    std::vector<ProfileSide> sides(static_cast<std::size_t>(2 * n));
    done = 0;
    parallel_for(2 * n, options.jobs, [&](int task) {
      const int i = task / 2, sign = task % 2 == 0 ? -1 : 1;
      sides[static_cast<std::size_t>(task)] =
          profile_side(model, options, bounds, phi, result.chi2, i, sign, result.parameters[i].se,
                       threshold, names[i]);
      report("profiles", 2 * n);
    });
    if (interrupt_requested()) {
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
      for (const ProfileSide* side : {&low, &high})
        if (!side->note.empty()) result.notes.push_back(side->note);
    }
  }
  return result;
}

}  // namespace cb::fit
