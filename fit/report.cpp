#include "fit/report.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::fit {

namespace {

using json = nlohmann::ordered_json;

std::string g(double x, int digits = 6) {
  return std::isnan(x) ? "-" : significant_text(x, digits);
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string interval(const std::optional<double>& low, const std::optional<double>& high) {
  return "[" + (low ? g(*low, 5) : std::string("none")) + ", " +
         (high ? g(*high, 5) : std::string("none")) + "]";
}

json optional_number(const std::optional<double>& x) {
  return x ? json(*x) : json(nullptr);
}

json number_or_null(double x) {
  return std::isfinite(x) ? json(x) : json(nullptr);
}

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

std::string time_text(const FitModel& model, int i) {
  const Measurement& m = model.measurement(i);
  if (m.time < 0) return "-";
  return g(model.description().data[model.set_of()[i]].times[static_cast<std::size_t>(m.time)]);
}

}  // namespace

std::string fit_method(const FitModel& model, const FitOptions& options) {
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
        "course (under the protocol's integrator and tolerances)";
  text +=
      "; standard errors of the logarithms from the covariance (Ceres, DENSE_SVD, a "
      "pseudo-inverse where the Jacobian is rank-deficient), 95% intervals value * "
      "exp(+-1.96 se)";
  if (options.profile) text += "; profile intervals where chi-square rises 3.84 above its minimum";
  return text + ".";
}

std::string fit_report(const FitModel& model, const FitResult& result, const FitOptions& options) {
  const FitDescription& fit = model.description();
  std::ostringstream out;
  const int n = model.constants();
  out << "Fit of " << escape_control_bytes(fit.source) << ": " << n
      << (n == 1 ? " constant to " : " constants to ") << model.measurements()
      << (model.measurements() == 1 ? " measurement in " : " measurements in ") << fit.data.size()
      << (fit.data.size() == 1 ? " data set" : " data sets") << " (base "
      << escape_control_bytes(fit.base_path.string()) << ")\n\n";

  if (result.best < 0) {
    out << "No start ended where the model has values.\n";
  } else if (!result.ok) {
    out << "Best start: " << result.best << " of " << result.starts.size() << ", chi-square "
        << g(result.chi2) << "; the model has no derivatives there (see the notes).\n";
  } else {
    out << "Best fit: start " << result.best << " of " << result.starts.size() << " (seed "
        << options.seed << "), chi-square " << g(result.chi2) << " on " << result.dof
        << " degrees of freedom";
    if (result.p_value) out << ", p = " << g(*result.p_value, 4);
    out << "\n"
        << result.same_minimum << " of " << result.starts.size()
        << " starts ended within 0.01 of this chi-square.\n\n";
  }

  if (result.ok) {
    out << padded("constant", 10) << padded("value", 14) << padded("se (log)", 11)
        << padded("95% interval", 26) << (options.profile ? padded("profile 95%", 26) : "")
        << "bounds\n";
    for (const ParameterResult& p : result.parameters) {
      out << padded(p.name, 10) << padded(g(p.value, 8), 14)
          << padded(p.se ? g(*p.se, 3) : "free", 11)
          << padded(p.ci95 ? interval(p.ci95->first, p.ci95->second) : "none", 26);
      if (options.profile) out << padded(interval(p.profile_low, p.profile_high), 26);
      out << "[" << g(p.low) << ", " << g(p.high) << "]" << (p.at_bound ? "  at a bound" : "")
          << "\n";
    }

    out << "\nCorrelations\n" << padded("", 10);
    for (const ParameterResult& p : result.parameters)
      out << padded(p.name, 9);
    out << "\n";
    for (int i = 0; i < n; ++i) {
      out << padded(result.parameters[i].name, 10);
      for (int k = 0; k <= i; ++k) {
        const double c = result.correlation(i, k);
        char cell[16];
        std::snprintf(cell, sizeof cell, "%.3f", c);
        out << padded(std::isnan(c) ? "-" : cell, 9);
      }
      out << "\n";
    }

    out << "\nNot determined by the data\n";
    if (result.unidentifiable.empty()) out << "  nothing: every direction is determined\n";
    for (const Direction& d : result.unidentifiable)
      out << "  " << d.text << "\n";

    out << "\nResiduals, (fitted - measured) / sd\n"
        << "  " << padded("data set", 16) << padded("observable", 14) << padded("t", 8)
        << padded("measured", 12) << padded("sd", 10) << padded("fitted", 13) << "residual\n";
    for (int i = 0; i < model.measurements(); ++i) {
      const Measurement& m = model.measurement(i);
      const double fitted = result.predictions[i];
      out << "  " << padded(escape_control_bytes(fit.data[model.set_of()[i]].name), 16)
          << padded(m.observable.name, 14) << padded(time_text(model, i), 8)
          << padded(g(m.value), 12) << padded(g(m.sd), 10) << padded(g(fitted), 13)
          << g((fitted - m.value) / m.sd, 3) << "\n";
    }
  }

  out << "\nStarts (the constants where each ended)\n  " << padded("start", 7)
      << padded("chi-square", 14) << padded("iterations", 12);
  for (const FittedConstant& c : fit.constants)
    out << padded(c.name, 13);
  out << "end\n";
  for (std::size_t k = 0; k < result.starts.size(); ++k) {
    const StartResult& s = result.starts[k];
    out << "  " << padded(std::to_string(k), 7)
        << padded(s.usable ? g(s.chi2) : std::string("-"), 14)
        << padded(std::to_string(s.iterations), 12);
    for (double x : s.to)
      out << padded(g(x, 5), 13);
    out << (s.converged ? "converged"
            : s.usable  ? "iteration limit"
                        : "failed: " + s.message)
        << "\n";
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

nlohmann::ordered_json fit_json(const FitModel& model, const FitResult& result,
                                const FitOptions& options, const std::vector<Curve>& curves) {
  const FitDescription& fit = model.description();
  json out;
  out["fit"] = fit.source;
  out["base"] = fit.base_path.string();
  out["seed"] = options.seed;
  out["converged"] = result.ok;

  json parameters = json::object();
  for (const ParameterResult& p : result.parameters) {
    json entry;
    entry["value"] = p.value;
    entry["se"] = optional_number(p.se);
    entry["ci95"] = p.ci95 ? json::array({p.ci95->first, p.ci95->second}) : json(nullptr);
    entry["profile_ci95"] =
        p.profiled ? json::array({optional_number(p.profile_low), optional_number(p.profile_high)})
                   : json(nullptr);
    entry["bounds"] = json::array({p.low, p.high});
    entry["at_bound"] = p.at_bound;
    parameters[p.name] = entry;
  }
  out["parameters"] = parameters;
  out["chi2"] = result.ok ? json(result.chi2) : json(nullptr);
  out["dof"] = result.ok ? json(result.dof) : json(nullptr);
  out["p_value"] = optional_number(result.p_value);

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

  json starts = json::array();
  for (std::size_t k = 0; k < result.starts.size(); ++k) {
    const StartResult& s = result.starts[k];
    json entry;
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
  out["best_start"] = result.best >= 0 ? json(result.best) : json(nullptr);
  out["same_minimum"] = result.same_minimum;

  json residuals = json::array();
  for (int i = 0; result.ok && i < model.measurements(); ++i) {
    const Measurement& m = model.measurement(i);
    const std::size_t set = model.set_of()[i];
    json entry;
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
    if (set.condition == Condition::kProtocol) {
      entry["protocol"] = set.protocol_name;
      entry["times"] = set.times;
      json stages = json::array();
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
    json values = json::object();
    for (std::size_t k = 0; k < c.observables.size(); ++k) {
      json column = json::array();
      for (double x : c.values[k])
        column.push_back(number_or_null(x));
      values[c.observables[k]] = column;
    }
    entry["values"] = values;
    if (!c.why.empty()) entry["ended_early"] = c.why;
    fitted_curves.push_back(entry);
  }
  out["curves"] = fitted_curves;
  json notes = json::array();
  if (!fit.base_warning.empty()) notes.push_back(fit.base_warning);
  for (const std::string& note : result.notes)
    notes.push_back(note);
  out["notes"] = notes;
  out["method"] = fit_method(model, options);
  return out;
}

}  // namespace cb::fit
