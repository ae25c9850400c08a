/*
 * Turns finished sensitivity results, local and global, into readable text, CSV, JSON and heat
 * maps, with only sorting, scaling and formatting done here. The helpers in the unnamed namespace
 * settle how a number, a row or a count looks, and the public functions assemble them per
 * analysis. Results are addressed by position: outputs and constants or factors index the numbers
 * in the same order as their names, so ranges and result must belong to the same run. Non-finite
 * coefficients and indices appear as the word undefined in text and as null in JSON.
 */
#include "sensitivity/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>

#include "model/names.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::sensitivity {

namespace {

// The heat map of the steady state drops columns by the same limit, and the headings of the local
// texts spell it out as 1e-6, so all of these change together.
constexpr double kShown = 1e-6;  // smaller coefficients are left out of the text

// Formats a number for the text reports; NaN and the infinities become a word. digits counts
// significant digits: 4 by default, 3 in the index tables, 6 for an output's value and 10 for
// times.
std::string general(double x, int digits = 4) {
  if (!std::isfinite(x)) return "undefined";
  return significant_text(unsigned_zero(x), digits);
}

// Left-aligns text in a column. Text already as wide as the column is returned whole, so a long
// name pushes the rest of its line right instead of being cut: pk at width 9 gets seven spaces.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Right-aligns, for numbers. The size test has to come first: width - text.size() is unsigned and
// would wrap to a huge count for a longer text.
std::string right(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string constant_name(int field) {
  return std::string(kFieldNames[field].name);
}

// JSON has no NaN or infinity, so these become null. The comparison with 0.0 also holds for -0.0,
// which is thereby replaced by a plain 0.
Json number(double x) {
  return std::isfinite(x) ? Json(x == 0.0 ? 0.0 : x) : Json(nullptr);
}

Json pair(Interval i) {
  return Json::array({number(i.low), number(i.high)});
}

Json state_json(const steady::SteadyState& r) {
  const auto& s = r.state;
  // The steady JSON's state, with the slowest relaxation time.
  const double values[] = {s.na, s.k,  s.l, s.cl, s.U, s.U * kMillivoltsPerUnit.value(),
                           s.VA, s.AV, s.z};
  // Checks the count only: keys and values are matched by position, so a reordered kStateKeys
  // would still compile and put values under the wrong keys.
  static_assert(std::size(values) == steady_key::kStateKeys.size());
  Json j = Json::object();
  for (std::size_t i = 0; i < std::size(values); ++i)
    j[steady_key::kStateKeys[i]] = values[i];
  j[steady_key::kSlowestTime] = r.slowest_time ? Json(*r.slowest_time) : Json(nullptr);
  return j;
}

// Nests the constants under the outputs, as output, then constant, then coefficient. Json is the
// ordered kind, so the keys keep the order of c.outputs and c.constants.
Json coefficients_json(const Coefficients& c) {
  Json all = Json::object();
  for (std::size_t o = 0; o < c.outputs.size(); ++o) {
    Json row = Json::object();
    for (std::size_t j = 0; j < c.constants.size(); ++j)
      row[constant_name(c.constants[j])] =
          number(c.c(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(j)));
    all[c.outputs[o].name] = row;
  }
  return all;
}

Json values_json(const Coefficients& c) {
  Json all = Json::object();
  for (std::size_t o = 0; o < c.outputs.size(); ++o)
    all[c.outputs[o].name] = number(c.values[o]);
  return all;
}

// One wording for text and JSON. A coefficient of 0.5 means that a 1% rise of p raises y by about
// 0.5%; for U_mV, 10 means about 0.1 mV.
constexpr const char* kScaling =
    "d ln y / d ln p for each output y and constant p; for U_mV, d U_mV / d ln p (mV)";

void coefficients_text(std::ostringstream& out, const Coefficients& c) {
  for (std::size_t o = 0; o < c.outputs.size(); ++o) {
    out << "\n" << c.outputs[o].name << " = " << general(c.values[o], 6) << "\n";
    std::vector<std::size_t> order(c.constants.size());
    std::iota(order.begin(), order.end(), 0);
    const auto row = c.c.row(static_cast<Eigen::Index>(o));
    // Stable, so equal magnitudes keep the order of c.constants. Indices are sorted, not
    // coefficients, so that each still finds its name.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::fabs(row[static_cast<Eigen::Index>(a)]) >
             std::fabs(row[static_cast<Eigen::Index>(b)]);
    });
    bool any = false;
    for (std::size_t j : order) {
      const double v = row[static_cast<Eigen::Index>(j)];
      // Negated so that a NaN, for which the comparison is false, is skipped too.
      if (!(std::fabs(v) >= kShown)) continue;
      out << "  " << padded(constant_name(c.constants[j]), 9) << right(general(v), 11) << "\n";
      any = true;
    }
    if (!any) out << "  (no constant moves it)\n";
  }
}

// first is the heading of a leading column with its comma: "t," gives t,output,value and then the
// constants. csv_rows must be given a prefix with as many fields.
std::string csv_header(const Coefficients& c, const std::string& first) {
  std::string line = first + "output,value";
  for (int field : c.constants)
    line += std::string(",") + constant_name(field);
  return line + "\n";
}

// One line per output. Unlike the text, no coefficient is dropped for being small, as each line
// must fill the columns that csv_header named.
std::string csv_rows(const Coefficients& c, const std::string& first) {
  std::string text;
  for (std::size_t o = 0; o < c.outputs.size(); ++o) {
    text += first + c.outputs[o].name + "," + shortest_text(unsigned_zero(c.values[o]));
    for (std::size_t j = 0; j < c.constants.size(); ++j)
      text += "," + shortest_text(unsigned_zero(
                        c.c(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(j))));
    text += "\n";
  }
  return text;
}

std::string counts_text(const GlobalCounts& c, const char* rows, const char* row) {
  std::ostringstream out;
  out << c.evaluations << " steady states, " << c.failed << " without one (or with an output "
      << "undefined); " << c.rows_used << " of " << c.rows << " " << rows << " used (a " << row
      << " with any such point is left out whole)\n";
  return out.str();
}

// Adds the counts to j after the keys already there; the callers rely on that effect and ignore
// the returned copy.
Json counts_json(const GlobalCounts& c, Json& j) {
  j["evaluations"] = c.evaluations;
  j["failed"] = c.failed;
  j["rows"] = c.rows;
  j["rows_used"] = c.rows_used;
  j["rows_used_at_N"] = c.rows_used_at_n;
  return j;
}

std::string sobol_limits(const Ranges& ranges) {
  std::string out;
  for (const Factor& f : ranges.factors)
    out += "  " + padded(f.name, 9) + general(f.low) + " to " + general(f.high) +
           (f.log ? " (log scale)" : "") + "\n";
  return out;
}

}  // namespace

// ------------------------------------------------------------ local

std::string steady_text(const SteadyCoefficients& r, const std::string& source) {
  std::ostringstream out;
  out << "Sensitivities of the steady state of " << escape_control_bytes(source) << "\n";
  // Without coefficients the reason is the whole report, and r.coefficients is not read.
  if (!r.ok) {
    out << "  " << r.why << "\n";
    return out.str();
  }
  out << "Scaled: " << kScaling
      << ", exact (implicit differentiation of the steady state); per output the constants by "
         "magnitude, those below 1e-6 left out.\n";
  coefficients_text(out, r.coefficients);
  return out.str();
}

std::string coefficients_csv(const Coefficients& c) {
  return csv_header(c, "") + csv_rows(c, "");
}

// Apart from error, the keys are the same whether or not the analysis succeeded; a failure leaves
// coefficients and values as empty objects.
Json steady_json(const SteadyCoefficients& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  if (!r.ok) j["error"] = r.why;
  j["scaling"] = kScaling;
  j["coefficients"] = r.ok ? coefficients_json(r.coefficients) : Json::object();
  j["values"] = r.ok ? values_json(r.coefficients) : Json::object();
  // Judged by the search's outcome and not by r.ok, so a converged state is still reported when
  // its coefficients failed.
  j["state"] = r.state.outcome == steady::Outcome::kConverged ? state_json(r.state) : Json(nullptr);
  return j;
}

std::string course_text(const CourseCoefficients& r, const std::string& source) {
  std::ostringstream out;
  out << "Sensitivities along the course of " << escape_control_bytes(source) << "\n";
  if (!r.ok) {
    out << "  " << r.why << "\n";
    return out.str();
  }
  out << "Scaled: " << kScaling
      << ", in the base file's pathway constants, exact (forward sensitivities integrated with "
         "the course); per output the constants by magnitude, those below 1e-6 left out.\n";
  for (std::size_t i = 0; i < r.times.size(); ++i) {
    out << "\nAt t = " << general(r.times[i], 10) << "\n";
    coefficients_text(out, r.at[i]);
  }
  return out.str();
}

std::string course_csv(const CourseCoefficients& r) {
  // The header is taken from the first time, so without one there is no header either. Later times
  // must list the same constants in the same order.
  if (r.at.empty()) return "";
  std::string text = csv_header(r.at.front(), "t,");
  for (std::size_t i = 0; i < r.times.size(); ++i)
    text += csv_rows(r.at[i], shortest_text(unsigned_zero(r.times[i])) + ",");
  return text;
}

Json course_json(const CourseCoefficients& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  if (!r.ok) j["error"] = r.why;
  j["scaling"] = kScaling;
  Json times = Json::array();
  for (std::size_t i = 0; i < r.at.size(); ++i) {
    Json at = Json::object();
    at["t"] = r.times[i];
    at["coefficients"] = coefficients_json(r.at[i]);
    at["values"] = values_json(r.at[i]);
    times.push_back(at);
  }
  j["times"] = times;
  return j;
}

// ------------------------------------------------------------ global

std::string sobol_text(const Ranges& ranges, const SobolResult& r, const std::string& source) {
  // samples is N while the design has 2N rows: the default 16384 gives 32768 rows, and the last
  // column comes from the first half of them.
  std::ostringstream out;
  out << "Sobol indices over the ranges of " << escape_control_bytes(source) << "\n"
      << sobol_limits(ranges) << "Saltelli design of 2N = " << 2 * ranges.samples
      << " rows on a Sobol sequence, Jansen estimators, 95% bootstrap intervals over the rows ("
      << ranges.bootstrap << " replicates); at N from its first N = " << ranges.samples
      << " rows.\n"
      << counts_text(r.counts, "rows", "row");
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o) {
    out << "\n"
        << ranges.outputs[o].name << " (variance " << general(r.variance[o]) << ")\n"
        << "  constant       S1   95% interval          ST   95% interval       ST at N\n";
    std::vector<std::size_t> order(ranges.factors.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return r.index[o][a].ST > r.index[o][b].ST;
    });
    for (std::size_t i : order) {
      const SobolIndex& s = r.index[o][i];
      out << "  " << padded(ranges.factors[i].name, 9) << right(general(s.S1, 3), 9) << "  ["
          << right(general(s.S1_ci95.low, 3), 7) << "," << right(general(s.S1_ci95.high, 3), 7)
          << "]" << right(general(s.ST, 3), 10) << "  [" << right(general(s.ST_ci95.low, 3), 7)
          << "," << right(general(s.ST_ci95.high, 3), 7) << "]" << right(general(s.ST_at_n, 3), 10)
          << "\n";
    }
  }
  return out.str();
}

// Long form: one line per output and factor, in the order of ranges and unsorted.
std::string sobol_csv(const Ranges& ranges, const SobolResult& r) {
  std::string text = "output,constant,S1,S1_low,S1_high,ST,ST_low,ST_high,S1_at_N,ST_at_N\n";
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o)
    for (std::size_t i = 0; i < ranges.factors.size(); ++i) {
      const SobolIndex& s = r.index[o][i];
      text += ranges.outputs[o].name + "," + ranges.factors[i].name;
      // The list must follow the header's order. A non-finite number leaves its field empty but
      // keeps its comma, so each line has ten fields.
      for (double x : {s.S1, s.S1_ci95.low, s.S1_ci95.high, s.ST, s.ST_ci95.low, s.ST_ci95.high,
                       s.S1_at_n, s.ST_at_n})
        text += "," + (std::isfinite(x) ? shortest_text(unsigned_zero(x)) : std::string());
      text += "\n";
    }
  return text;
}

Json sobol_json(const Ranges& ranges, const SobolResult& r) {
  Json j = Json::object();
  // Filled in one pass under the same output names: the indices from all 2N rows, those at N, and
  // the variances.
  Json sobol = Json::object(), half = Json::object(), variance = Json::object();
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o) {
    Json per = Json::object(), per_half = Json::object();
    for (std::size_t i = 0; i < ranges.factors.size(); ++i) {
      const SobolIndex& s = r.index[o][i];
      per[ranges.factors[i].name] = {{"S1", number(s.S1)},
                                     {"S1_ci95", pair(s.S1_ci95)},
                                     {"ST", number(s.ST)},
                                     {"ST_ci95", pair(s.ST_ci95)}};
      per_half[ranges.factors[i].name] = {{"S1", number(s.S1_at_n)}, {"ST", number(s.ST_at_n)}};
    }
    sobol[ranges.outputs[o].name] = per;
    half[ranges.outputs[o].name] = per_half;
    variance[ranges.outputs[o].name] = number(r.variance[o]);
  }
  j["sobol"] = sobol;
  counts_json(r.counts, j);
  j["samples"] = ranges.samples;
  j["at_N"] = half;
  j["variance"] = variance;
  return j;
}

// Laid out like sobol_text, with mu* (the mean absolute elementary effect) and sigma (the effects'
// spread) in place of S1 and ST.
std::string morris_text(const Ranges& ranges, const MorrisResult& r, const std::string& source) {
  std::ostringstream out;
  out << "Morris screening over the ranges of " << escape_control_bytes(source) << "\n"
      << sobol_limits(ranges) << 2 * ranges.samples << " trajectories on a grid of "
      << ranges.levels
      << " levels; elementary effects per whole range of each constant (its logarithm on a log "
         "scale); 95% bootstrap intervals ("
      << ranges.bootstrap << " replicates); at N from the first N = " << ranges.samples << ".\n"
      << counts_text(r.counts, "trajectories", "trajectory");
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o) {
    out << "\n"
        << ranges.outputs[o].name << "\n"
        << "  constant      mu*   95% interval       sigma   95% interval      mu* at N\n";
    std::vector<std::size_t> order(ranges.factors.size());
    std::iota(order.begin(), order.end(), 0);
    // mu* ranks the factors because signs cannot cancel in it: effects of +2 and -2 give a mean of
    // 0 but a mu* of 2.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return r.index[o][a].mu_star > r.index[o][b].mu_star;
    });
    for (std::size_t i : order) {
      const MorrisIndex& s = r.index[o][i];
      out << "  " << padded(ranges.factors[i].name, 9) << right(general(s.mu_star, 3), 9) << "  ["
          << right(general(s.mu_star_ci95.low, 3), 7) << ","
          << right(general(s.mu_star_ci95.high, 3), 7) << "]" << right(general(s.sigma, 3), 10)
          << "  [" << right(general(s.sigma_ci95.low, 3), 7) << ","
          << right(general(s.sigma_ci95.high, 3), 7) << "]" << right(general(s.mu_star_at_n, 3), 10)
          << "\n";
    }
  }
  return out.str();
}

std::string morris_csv(const Ranges& ranges, const MorrisResult& r) {
  std::string text =
      "output,constant,mu_star,mu_star_low,mu_star_high,mu,sigma,sigma_low,sigma_high,"
      "mu_star_at_N\n";
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o)
    for (std::size_t i = 0; i < ranges.factors.size(); ++i) {
      const MorrisIndex& s = r.index[o][i];
      text += ranges.outputs[o].name + "," + ranges.factors[i].name;
      for (double x : {s.mu_star, s.mu_star_ci95.low, s.mu_star_ci95.high, s.mu, s.sigma,
                       s.sigma_ci95.low, s.sigma_ci95.high, s.mu_star_at_n})
        text += "," + (std::isfinite(x) ? shortest_text(unsigned_zero(x)) : std::string());
      text += "\n";
    }
  return text;
}

Json morris_json(const Ranges& ranges, const MorrisResult& r) {
  Json j = Json::object();
  Json morris = Json::object();
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o) {
    Json per = Json::object();
    for (std::size_t i = 0; i < ranges.factors.size(); ++i) {
      const MorrisIndex& s = r.index[o][i];
      per[ranges.factors[i].name] = {{"mu_star", number(s.mu_star)},
                                     {"mu_star_ci95", pair(s.mu_star_ci95)},
                                     {"mu", number(s.mu)},
                                     {"sigma", number(s.sigma)},
                                     {"sigma_ci95", pair(s.sigma_ci95)},
                                     {"mu_star_at_N", number(s.mu_star_at_n)}};
    }
    morris[ranges.outputs[o].name] = per;
  }
  j["morris"] = morris;
  counts_json(r.counts, j);
  j["trajectories"] = ranges.samples;
  j["levels"] = ranges.levels;
  return j;
}

// ------------------------------------------------------------ heat map

HeatMap steady_heat_map(const SteadyCoefficients& r, const std::string& source) {
  HeatMap map;
  map.title = "Scaled sensitivities of " + source;
  map.key = "d ln y / d ln p";
  const Coefficients& c = r.coefficients;
  std::vector<std::size_t> shown;  // the constants that move something
  // A constant earns a column if its largest magnitude over the outputs reaches kShown: one that
  // moves a single output by 0.2 stays, and its tiny entries in the other rows are kept too.
  for (std::size_t j = 0; j < c.constants.size(); ++j)
    if (c.c.col(static_cast<Eigen::Index>(j)).cwiseAbs().maxCoeff() >= kShown) shown.push_back(j);
  for (std::size_t j : shown)
    map.columns.push_back(constant_name(c.constants[j]));
  for (std::size_t o = 0; o < c.outputs.size(); ++o) {
    map.rows.push_back(c.outputs[o].name);
    std::vector<double> row;
    for (std::size_t j : shown)
      row.push_back(c.c(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(j)));
    map.values.push_back(row);
  }
  return map;
}

HeatMap sobol_heat_map(const Ranges& ranges, const SobolResult& r, const std::string& source) {
  HeatMap map;
  map.title = "Total Sobol indices over the ranges of " + source;
  map.key = "ST";
  // Jansen's total index is a mean of squares over a variance, so it has no sign to show.
  map.signed_values = false;
  for (const Factor& f : ranges.factors)
    map.columns.push_back(f.name);
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o) {
    map.rows.push_back(ranges.outputs[o].name);
    std::vector<double> row;
    // Relies on r.index[o] holding the factors in the order of ranges.factors, since only the
    // position ties a cell to its column.
    for (const SobolIndex& s : r.index[o])
      row.push_back(s.ST);
    map.values.push_back(row);
  }
  return map;
}

HeatMap morris_heat_map(const Ranges& ranges, const MorrisResult& r, const std::string& source) {
  HeatMap map;
  map.title = "Morris mu* over the ranges of " + source + ", each output over its largest";
  map.key = "mu* / largest";
  map.signed_values = false;
  for (const Factor& f : ranges.factors)
    map.columns.push_back(f.name);
  for (std::size_t o = 0; o < ranges.outputs.size(); ++o) {
    map.rows.push_back(ranges.outputs[o].name);
    // mu* carries its output's unit, so the rows are made comparable by their own largest: 0.5 and
    // 2 become 0.25 and 1.
    double largest = 0.0;
    // With largest as the first argument, std::max keeps it when mu_star is NaN.
    for (const MorrisIndex& s : r.index[o])
      largest = std::max(largest, s.mu_star);
    std::vector<double> row;
    // When no factor moves the output, largest stays 0 and there is no ratio; NaN marks those
    // cells.
    for (const MorrisIndex& s : r.index[o])
      row.push_back(largest > 0.0 ? s.mu_star / largest : std::nan(""));
    map.values.push_back(row);
  }
  return map;
}

}  // namespace cb::sensitivity
