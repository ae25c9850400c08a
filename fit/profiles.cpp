#include "fit/profiles.hpp"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fit/parallel.hpp"
#include "fit/wording.hpp"

namespace cb::fit {

namespace {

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

}  // namespace

bool profile_constants(const FitModel& model, const FitOptions& options, const Bounds& bounds,
                       const std::vector<double>& phi, const Eigen::MatrixXd& C,
                       FitResult& result) {
  const int n = model.constants();
  const double z95 = boost::math::quantile(boost::math::normal(), 0.975);
  // Both sides of every constant's profile, each its own task.
  std::vector<ProfileSide> sides(static_cast<std::size_t>(2 * n));
  PhaseProgress progress(options.progress, "profiles", 2 * n);
  parallel_for(2 * n, options.jobs, model.stop(), [&](int task) {
    const int i = task / 2, sign = task % 2 == 0 ? -1 : 1;
    std::vector<double> slope(static_cast<std::size_t>(n), 0.0);
    if (C(i, i) > 0.0)
      for (int j = 0; j < n; ++j)
        if (std::isfinite(C(j, i))) slope[static_cast<std::size_t>(j)] = C(j, i) / C(i, i);
    try {
      sides[static_cast<std::size_t>(task)] =
          ProfileWalk(model, options, bounds, phi, result.chi2, i, sign, result.parameters[i].se,
                      std::move(slope), result.threshold, result.parameters[i].name)
              .run();
    } catch (const RunInterrupted&) {
    }
    progress.task_done();
  });
  if (model.stop().requested()) return false;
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
  return true;
}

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
