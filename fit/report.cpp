/*
 * Turns a finished fit into a fixed-width text report and an ordered JSON object. Both read the
 * same model, result and options, and neither changes them. The small helpers settle how a NaN, a
 * non-finite number or an absent optional is written. How far the fit got, told by result.ok, the
 * evaluated flag and the best start, decides which sections have content, because predictions and
 * parameter details are filled only after the model has succeeded at the reported constants. Both
 * outputs close with the sentence fit_method builds from the options.
 */
#include "fit/report.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::fit {

namespace {

using json = nlohmann::ordered_json;

// A NaN becomes "-" so that a missing value still fills its column; an infinity goes on to
// significant_text.
std::string g(double x, int digits = 6) {
  return std::isnan(x) ? "-" : significant_text(x, digits);
}

// Text as wide as its column or wider still gets one blank, so neighbours never run together: at
// width 10, three characters get seven blanks and ten get one. The test also keeps the unsigned
// subtraction from wrapping around.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Each end is written on its own, so an interval closed only below reads like "[1.5, none]".
std::string interval(const std::optional<double>& low, const std::optional<double>& high) {
  return "[" + (low ? g(*low, 5) : std::string("none")) + ", " +
         (high ? g(*high, 5) : std::string("none")) + "]";
}

json optional_number(const std::optional<double>& x) {
  return x ? json(*x) : json(nullptr);
}

// JSON has no NaN or infinity, so they become null in the object itself and not only when it is
// written out.
json number_or_null(double x) {
  return std::isfinite(x) ? json(x) : json(nullptr);
}

// Values are matched to names by position, so they must follow the order of the description's
// constants and not outnumber them. An empty vector gives an empty object.
json constants_object(const FitModel& model, const std::vector<double>& values) {
  json out = json::object();
  for (std::size_t j = 0; j < values.size(); ++j)
    out[model.description().constants[j].name] = values[j];
  return out;
}

bool any_protocol(const FitModel& model) {
  for (const DataSet& set : model.description().data)
    if (set.condition == Condition::kProtocol) return true;
  return false;
}

// The measurement's time is an index into its data set's times, not a time itself; a negative
// index marks a measurement without one. set_of() leads from the measurement to its data set.
std::string time_text(const FitModel& model, int i) {
  const Measurement& m = model.measurement(i);
  if (m.time < 0) return "-";
  return g(model.description().data[model.set_of()[i]].times[static_cast<std::size_t>(m.time)]);
}

}  // namespace

std::string short_number(double x, int digits) {
  return g(x, digits);
}

// Each optional piece starts with "; " and the full stop comes last, so whichever pieces apply
// still read as one sentence. The first test is the one run_fit uses to choose a plain evaluation,
// and the two must agree for the text to describe what was done.
std::string fit_method(const FitModel& model, const FitOptions& options) {
  if (options.evaluate || model.constants() == 0)
    return "the model at the base file's constants, nothing fitted; chi-square on as many degrees "
           "of freedom as there are measurements.";
  std::string text =
      "Levenberg-Marquardt (Ceres Solver) on the logarithms of the constants within their "
      "bounds, from " +
      std::to_string(options.starts) + " points of a Latin-hypercube draw (seed " +
      std::to_string(options.seed) +
      "); steady-state derivatives by implicit differentiation of the steady state through "
      "the flux law (jets)";
  if (any_protocol(model))
    text +=
        "; time-course derivatives by forward sensitivity equations integrated with the "
        "course's state (Dormand-Prince 5(4) under the protocol's tolerances, whichever adaptive "
        "method the course takes, or the Euler step)";
  // 3.84 is the 95% quantile of chi-square on one degree of freedom, which run_fit computes as
  // result.threshold. A change of level there has to be repeated in this text.
  if (options.profile)
    text +=
        "; 95% intervals from the profile likelihood, where chi-square minimised over the "
        "other constants rises 3.84 above its minimum (each profile warm-started from its "
        "neighbouring point)";
  // Since the error belongs to the logarithm, the interval is lopsided around the value: 2 with se
  // 0.1 gives 2 * exp(-0.196) = 1.64 to 2 * exp(0.196) = 2.43.
  text +=
      "; standard errors of the logarithms from the covariance (Ceres, DENSE_SVD, a "
      "pseudo-inverse where the Jacobian is rank-deficient), covariance intervals value * "
      "exp(+-1.96 se)";
  if (options.profile)
    text +=
        "; curve bands: the envelope of the model over the best fit and the profile points "
        "within the threshold";
  return text + ".";
}

// Appends the sections from top to bottom into one stream. Some sections drop out by outcome, so
// each one has to leave the blank lines right for whichever follows.
std::string fit_report(const FitModel& model, const FitResult& result, const FitOptions& options) {
  const FitDescription& fit = model.description();
  std::ostringstream out;
  const int n = model.constants();
  out << (result.summary.evaluated ? "Evaluation of " : "Fit of ")
      << escape_control_bytes(fit.source) << ": " << n
      << (n == 1 ? " constant to " : " constants to ") << model.measurements()
      << (model.measurements() == 1 ? " measurement in " : " measurements in ") << fit.data.size()
      << (fit.data.size() == 1 ? " data set" : " data sets") << " (base "
      << escape_control_bytes(fit.base_path.string()) << ")\n\n";

  // The evaluated case has to come first: an evaluation runs no starts, so summary.best says
  // nothing about it. After that a negative best means no usable start, and a valid best without
  // result.ok means the derivatives failed at that point.
  if (result.summary.evaluated) {
    if (result.ok) {
      out << "At the base file's constants (nothing fitted): chi-square " << g(result.chi2)
          << " on " << result.dof << " degrees of freedom";
      if (result.p_value) out << ", p = " << g(*result.p_value, 4);
      out << "\n";
    } else {
      out << "The model has no values at the base file's constants (see the notes).\n";
    }
  } else if (result.summary.best < 0) {
    out << "No start ended where the model has values.\n";
  } else if (!result.ok) {
    // This chi-square is the start's own, which run_fit copies before it asks for derivatives.
    // Starts are numbered from 0, so the last of 20 is start 19.
    out << "Best start: " << result.summary.best << " of " << result.summary.starts.size()
        << ", chi-square " << g(result.chi2)
        << "; the model has no derivatives there (see the notes).\n";
  } else {
    out << "Best fit: start " << result.summary.best << " of " << result.summary.starts.size()
        << " (seed " << options.seed << "), chi-square " << g(result.chi2) << " on " << result.dof
        << " degrees of freedom";
    // With no degrees of freedom left there is no p-value, and degrees_of_freedom adds a warning
    // instead.
    if (result.p_value) out << ", p = " << g(*result.p_value, 4);
    out << "\n"
        << result.summary.same_minimum << " of " << result.summary.starts.size()
        << " starts ended within 0.01 of this chi-square.\n";
  }
  for (const std::string& warning : result.warnings)
    out << "Warning: " << warning << "\n";
  out << "\n";

  // An evaluation fills only name, value and bounds, so this table has no interval or error
  // columns. Without constants even the heading is left out.
  if (result.ok && result.summary.evaluated && n > 0) {
    out << padded("constant", 10) << "value (the base file's)\n";
    for (const ParameterResult& p : result.parameters)
      out << padded(p.name, 10) << g(p.value, 8) << "\n";
    out << "\n";
  } else if (result.ok && !result.summary.evaluated) {
    const bool profiled = options.profile;
    // The heading and the rows below must keep the same widths and the same test on profiled, or
    // the columns drift apart. The 27 leaves two blanks after the longer interval title of 25
    // characters.
    out << padded("constant", 10) << padded("value", 14)
        << padded(profiled ? "95% interval (profile)" : "95% interval (covariance)", 27)
        << (profiled ? padded("identifiability", 20) : "") << padded("se (log)", 11)
        << (profiled ? padded("covariance 95%", 26) : "") << "bounds\n";
    for (const ParameterResult& p : result.parameters) {
      // The covariance interval is the main one when no profiles were asked for; with profiles it
      // moves to a column of its own after the standard error.
      const std::string covariance =
          p.covariance_ci95 ? interval(p.covariance_ci95->first, p.covariance_ci95->second)
                            : "none";
      out << padded(p.name, 10) << padded(g(p.value, 8), 14);
      if (profiled) {
        out << padded(interval(p.profile_low, p.profile_high), 27)
            << padded(p.verdict ? identifiability_key(*p.verdict) : "-", 20);
      } else {
        out << padded(covariance, 27);
      }
      out << padded(p.se ? g(*p.se, 3) : "free", 11);
      if (profiled) out << padded(covariance, 26);
      out << "[" << g(p.low) << ", " << g(p.high) << "]" << (p.at_bound ? "  at a bound" : "")
          << "\n";
    }
    // The heading waits for the first note, so the section vanishes when no constant has one.
    bool any_note = false;
    for (const ParameterResult& p : result.parameters)
      for (const std::string& note : p.interval_notes) {
        if (!any_note) out << "\nProfile against covariance\n";
        any_note = true;
        out << "  " << note << "\n";
      }

    out << "\nCorrelations (from the covariance)\n" << padded("", 10);
    for (const ParameterResult& p : result.parameters)
      out << padded(p.name, 9);
    out << "\n";
    // The matrix is symmetric, so row i stops at its diagonal and has i + 1 cells. The report
    // omits the upper half, while the JSON carries the full square.
    for (int i = 0; i < n; ++i) {
      out << padded(result.parameters[i].name, 10);
      for (int k = 0; k <= i; ++k) {
        const double c = result.correlation(i, k);
        char cell[16];
        std::snprintf(cell, sizeof cell, "%.3f", c);
        // NaN is tested on the number because its printed form differs between platforms.
        out << padded(std::isnan(c) ? "-" : cell, 9);
      }
      out << "\n";
    }

    out << "\nNot determined by the data\n";
    // "Nothing" needs both lists empty. Without profiles the claim is limited to the Jacobian,
    // which speaks only for the neighbourhood of the best fit.
    if (result.open_profiles.empty() && result.unidentifiable.empty())
      out << (profiled ? "  nothing: every profile is closed and every direction is determined\n"
                       : "  nothing: every direction of the Jacobian is determined (profiles "
                         "not computed)\n");
    for (const std::string& text : result.open_profiles)
      out << "  " << text << "\n";
    // The subheading is needed only when both lists are printed, to part the profiles' findings
    // from the local ones.
    if (!result.unidentifiable.empty() && !result.open_profiles.empty())
      out << "  At the best fit, by the Jacobian:\n";
    for (const Direction& d : result.unidentifiable)
      out << "  " << d.text << "\n";
    out << "\n";
  }

  // Predictions are filled only when result.ok is set, and they are in the order of the
  // measurements. A positive residual means the model lies above the data: measured 10, sd 2 and
  // fitted 13 give 1.5.
  if (result.ok) {
    out << (result.summary.evaluated ? "Residuals, (model - measured) / sd\n"
                                     : "Residuals, (fitted - measured) / sd\n")
        << "  " << padded("data set", 16) << padded("observable", 14) << padded("t", 8)
        << padded("measured", 12) << padded("sd", 10)
        << padded(result.summary.evaluated ? "model" : "fitted", 13) << "residual\n";
    for (int i = 0; i < model.measurements(); ++i) {
      const Measurement& m = model.measurement(i);
      const double fitted = result.predictions[i];
      out << "  " << padded(escape_control_bytes(fit.data[model.set_of()[i]].name), 16)
          << padded(m.observable.name, 14) << padded(time_text(model, i), 8)
          << padded(g(m.value), 12) << padded(g(m.sd), 10) << padded(g(fitted), 13)
          << g((fitted - m.value) / m.sd, 3) << "\n";
    }
  }

  // Starts are listed even when the fit has no result, since their messages then tell why each one
  // failed. The extra newline follows the residual table only; without that table a blank line has
  // already been written.
  if (!result.summary.evaluated) {
    out << (result.ok ? "\n" : "") << "Starts (the constants where each ended)\n  "
        << padded("start", 7) << padded("chi-square", 14) << padded("iterations", 12);
    for (const FittedConstant& c : fit.constants)
      out << padded(c.name, 13);
    out << "end\n";
    for (std::size_t k = 0; k < result.summary.starts.size(); ++k) {
      const StartResult& s = result.summary.starts[k];
      out << "  " << padded(std::to_string(k), 7)
          << padded(s.usable ? g(s.chi2) : std::string("-"), 14)
          << padded(std::to_string(s.iterations), 12);
      for (double x : s.to)
        out << padded(g(x, 5), 13);
      // The order of the tests matters: a usable start that did not converge is reported as having
      // reached its iteration limit, and only an unusable one shows its message. The text varies
      // in length, so it is the last column.
      out << (s.converged ? "converged"
              : s.usable  ? "iteration limit"
                          : "failed: " + s.message)
          << "\n";
    }
  }

  if (!fit.base_warning.empty() || !result.notes.empty()) {
    out << "\nNotes\n";
    if (!fit.base_warning.empty()) out << "  " << fit.base_warning << "\n";
    for (const std::string& note : result.notes)
      out << "  " << note << "\n";
  }
  out << "\nHow: " << fit_method(model, options) << "\n";
  return out.str();
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// the keys. Top-level keys are written for every outcome, with null or an empty container where
// there is nothing to give; a few keys inside data and curves are optional.
nlohmann::ordered_json fit_json(const FitModel& model, const FitResult& result,
                                const FitOptions& options, const std::vector<Curve>& curves) {
  const FitDescription& fit = model.description();
  json out;
  out["fit"] = fit.source;
  out["base"] = fit.base_path.string();
  out["seed"] = options.seed;
  // This is result.ok: the model had values at the reported constants and, for a fit, derivatives
  // too. Whether a single start converged is told in its entry under "starts".
  out["converged"] = result.ok;
  out["warnings"] = result.warnings;

  json parameters = json::object();
  for (const ParameterResult& p : result.parameters) {
    json entry;
    entry["value"] = p.value;
    const auto [low, high] = p.ci95();
    // One known end is enough for a pair, with null for the open end: a lower end of 0.5 alone
    // gives [0.5, null]. Only when both are absent is the whole interval null.
    entry["ci95"] =
        low || high ? json::array({optional_number(low), optional_number(high)}) : json(nullptr);
    // A computed profile takes precedence here even where a covariance interval exists as well.
    entry["interval"] = p.profiled          ? json("profile")
                        : p.covariance_ci95 ? json("covariance")
                                            : json(nullptr);
    entry["identifiability"] = p.verdict ? json(identifiability_key(*p.verdict)) : json(nullptr);
    entry["se"] = optional_number(p.se);
    entry["covariance_ci95"] =
        p.covariance_ci95 ? json::array({p.covariance_ci95->first, p.covariance_ci95->second})
                          : json(nullptr);
    entry["profile_ci95"] =
        p.profiled ? json::array({optional_number(p.profile_low), optional_number(p.profile_high)})
                   : json(nullptr);
    json profile = json::array();
    for (const ProfilePoint& point : p.profile)
      profile.push_back(json::array({point.value, point.chi2}));
    // Null says that no profile was computed, which an empty array would not make clear.
    entry["profile"] = p.profiled ? profile : json(nullptr);
    entry["interval_notes"] = p.interval_notes;
    entry["bounds"] = json::array({p.low, p.high});
    entry["at_bound"] = p.at_bound;
    parameters[p.name] = entry;
  }
  out["evaluated"] = result.summary.evaluated;
  out["parameters"] = parameters;
  out["chi2"] = result.ok ? json(result.chi2) : json(nullptr);
  out["dof"] = result.ok ? json(result.dof) : json(nullptr);
  out["p_value"] = optional_number(result.p_value);
  // run_fit sets the threshold only once the best fit has derivatives.
  out["threshold"] = result.threshold > 0.0 ? json(result.threshold) : json(nullptr);

  json correlation = json::object();
  for (std::size_t i = 0; i < result.parameters.size(); ++i) {
    json row = json::object();
    for (std::size_t k = 0; k < result.parameters.size(); ++k)
      row[result.parameters[k].name] = number_or_null(
          result.correlation(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)));
    correlation[result.parameters[i].name] = row;
  }
  out["correlation"] = correlation;

  json unidentifiable = json::array();
  for (const Direction& d : result.unidentifiable) {
    json entry;
    json names = json::array();
    // The involved entries are indices into fit.constants, whereas the coefficients are matched to
    // the constants by position.
    for (int i : d.involved)
      names.push_back(fit.constants[static_cast<std::size_t>(i)].name);
    entry["parameters"] = names;
    entry["direction"] = constants_object(model, d.coefficients);
    entry["singular_value"] = d.singular_value;
    entry["rank_deficient"] = d.rank_deficient;
    entry["text"] = d.text;
    unidentifiable.push_back(entry);
  }
  out["unidentifiable"] = unidentifiable;
  out["open_profiles"] = result.open_profiles;

  json starts = json::array();
  for (std::size_t k = 0; k < result.summary.starts.size(); ++k) {
    const StartResult& s = result.summary.starts[k];
    json entry;
    // The index is the number that best_start refers to.
    entry["index"] = k;
    entry["from"] = constants_object(model, s.from);
    entry["to"] = constants_object(model, s.to);
    entry["chi2"] = s.usable ? json(s.chi2) : json(nullptr);
    entry["iterations"] = s.iterations;
    entry["converged"] = s.converged;
    entry["message"] = s.message;
    starts.push_back(entry);
  }
  out["starts"] = starts;
  out["best_start"] = result.summary.best >= 0 ? json(result.summary.best) : json(nullptr);
  out["same_minimum"] = result.summary.same_minimum;

  json residuals = json::array();
  // Having result.ok in the loop condition leaves an empty array when there are no predictions to
  // index.
  for (int i = 0; result.ok && i < model.measurements(); ++i) {
    const Measurement& m = model.measurement(i);
    const std::size_t set = model.set_of()[i];
    json entry;
    // The set is given as its position in the "data" array below, which is written in the same
    // order.
    entry["data"] = set;
    entry["observable"] = m.observable.name;
    entry["t"] =
        m.time < 0 ? json(nullptr) : json(fit.data[set].times[static_cast<std::size_t>(m.time)]);
    entry["measured"] = m.value;
    entry["sd"] = m.sd;
    entry["fitted"] = result.predictions[i];
    entry["residual"] = (result.predictions[i] - m.value) / m.sd;
    entry["line"] = m.line;
    residuals.push_back(entry);
  }
  out["residuals"] = residuals;

  json data = json::array();
  for (const DataSet& set : fit.data) {
    json entry;
    entry["name"] = set.name;
    entry["condition"] = set.condition == Condition::kSteady ? "steady" : "protocol";
    entry["line"] = set.line;
    if (!set.table.empty()) entry["table"] = set.table;
    if (set.condition == Condition::kProtocol) {
      entry["protocol"] = set.protocol_name;
      entry["times"] = set.times;
      json stages = json::array();
      // starts[k] belongs to stages[k], so both are read with one index.
      const std::vector<double> starts = experiment::stage_starts(set.protocol);
      for (std::size_t k = 0; k < set.protocol.stages.size(); ++k)
        stages.push_back({{"name", set.protocol.stages[k].name},
                          {"start", starts[k]},
                          {"duration", set.protocol.stages[k].duration}});
      entry["stages"] = stages;
    }
    data.push_back(entry);
  }
  out["data"] = data;

  json fitted_curves = json::array();
  for (const Curve& c : curves) {
    json entry;
    entry["data"] = c.set;
    entry["t"] = c.t;
    entry["stage"] = c.stage;
    // Turns a table held as one column per observable into an object keyed by observable. It stops
    // at the shorter of the two lists, so a table with fewer columns is not read past its end.
    // Non-finite points become null and keep their place, so the later points are not shifted.
    auto columns = [&](const std::vector<std::vector<double>>& table) {
      json object = json::object();
      for (std::size_t k = 0; k < c.observables.size() && k < table.size(); ++k) {
        json column = json::array();
        for (double x : table[k])
          column.push_back(number_or_null(x));
        object[c.observables[k]] = column;
      }
      return object;
    };
    entry["values"] = columns(c.values);
    // The lower band decides for both, so low and high appear together or not at all.
    if (!c.low.empty()) {
      entry["low"] = columns(c.low);
      entry["high"] = columns(c.high);
    }
    if (!c.why.empty()) entry["ended_early"] = c.why;
    fitted_curves.push_back(entry);
  }
  out["curves"] = fitted_curves;
  json notes = json::array();
  // Warnings appear under "warnings" and again here, ahead of the base file's warning and the
  // result's notes.
  for (const std::string& warning : result.warnings)
    notes.push_back(warning);
  if (!fit.base_warning.empty()) notes.push_back(fit.base_warning);
  for (const std::string& note : result.notes)
    notes.push_back(note);
  out["notes"] = notes;
  out["method"] = fit_method(model, options);
  return out;
}

}  // namespace cb::fit
