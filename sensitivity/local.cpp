/*
 * Computes how the outputs respond to small changes of the model's constants, at the steady state
 * or at chosen times of a protocol's course. The steady path finds the state, or takes a given
 * one, and fills one matrix from its derivatives. The course path runs the protocol once for the
 * values, then has the fit's code compute the sensitivities, and splits them into one matrix per
 * time. Both leave out outputs that have no usable value, and both explain a failure in `why` with
 * `ok` left false.
 */
#include "sensitivity/local.hpp"

#include <cmath>

#include "experiment/course.hpp"
#include "fit/description.hpp"
#include "fit/sensitivity.hpp"
#include "model/observe.hpp"
#include "sensitivity/local_parts.hpp"
#include "steady/derivatives.hpp"

namespace cb::sensitivity {

namespace {

using detail::Derivatives;
using detail::Jet;

bool defined_value(double y) {
  // Zero is excluded because a relative change from it does not exist.
  return std::isfinite(y) && y != 0.0;
}

// The value of each output at the state, with the table terms formed once.
std::vector<double> steady_values(const std::vector<Output>& outputs,
                                  const BasicModelParams<double>& p,
                                  const steady::SteadyState& state) {
  const TableTerms<double> f = table_terms(p, state.state, state.state.U);
  // Here volumes are taken relative to the initial volume of the constants; the course uses its
  // own start volume instead.
  const double start = initial_volume(p);
  std::vector<double> out;
  out.reserve(outputs.size());
  for (const Output& o : outputs)
    out.push_back(o.slowest_time ? state.slowest_time.value_or(std::nan(""))
                                 : observe(o.observable(), p, state.state, start, f));
  return out;
}

bool defined_output(const Output& o, double y) {
  // Outputs that are not log-scaled may be zero, as long as they are finite.
  return log_scaled(o) ? defined_value(y) : std::isfinite(y);
}

}  // namespace

std::vector<Output> defined_outputs(const BasicModelParams<double>& p,
                                    const steady::SteadyState& state) {
  std::vector<Output> out;
  const std::vector<Output>& all = all_outputs();
  const std::vector<double> y = steady_values(all, p, state);
  // The same test and order as in steady_coefficients, so this list matches that function's rows.
  for (std::size_t o = 0; o < y.size(); ++o)
    if (defined_output(all[o], y[o])) out.push_back(all[o]);
  return out;
}

SteadyCoefficients steady_coefficients(const ModelParams& params, StopToken stop) {
  SteadyCoefficients result;
  steady::SteadyOptions options;
  options.stop = stop;
  const steady::SteadyState state = steady::find_steady_state(params, options);
  // Without convergence there is nothing to differentiate, so the caller gets the state and its
  // error but no coefficients.
  if (state.outcome != steady::Outcome::kConverged) {
    result.state = state;
    result.why = state.error;
    return result;
  }
  return steady_coefficients(params, state, all_constants());
}

SteadyCoefficients steady_coefficients(const ModelParams& params, const steady::SteadyState& state,
                                       const std::vector<int>& fields) {
  SteadyCoefficients result;
  result.state = state;
  const BasicModelParams<double> p = params_as<double>(params);
  Derivatives d;
  if (!d.compute(p, fields, state, result.why)) return result;
  Coefficients& out = result.coefficients;
  const std::vector<Output>& all = all_outputs();
  const std::vector<double> y = steady_values(all, p, state);
  out.outputs.reserve(y.size());
  out.values.reserve(y.size());
  // Outputs and values grow together, so entry r of either describes row r of the matrix.
  for (std::size_t o = 0; o < y.size(); ++o)
    if (defined_output(all[o], y[o])) {
      out.outputs.push_back(all[o]);
      out.values.push_back(y[o]);
    }
  out.constants = fields;
  for (int field : fields)
    out.constant_values.push_back(p.*kParamFields<double>[field].field);
  out.c.setZero(static_cast<Eigen::Index>(out.outputs.size()),
                static_cast<Eigen::Index>(fields.size()));
  const BasicCellState<Jet> s = d.state();
  detail::fill_rows(out, d, p, fields, s, out.c);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    // The slowest time comes from an eigenvalue and not from an observable, so its row is formed
    // separately, after fill_rows, and written over what is there.
    if (!out.outputs[r].slowest_time) continue;
    Eigen::RowVectorXd row;
    if (!detail::slowest_time_row(p, state, d, s, fields, row)) {
      result.why =
          "the slowest relaxation is a repeated eigenvalue there: its derivative is "
          "undefined";
      return result;
    }
    out.c.row(static_cast<Eigen::Index>(r)) = row;
  }
  if (!out.c.allFinite()) {
    result.why = "the coefficients are not finite there";
    return result;
  }
  // Set only after every row passed the finite check, so the coefficients are to be used only when
  // ok is true.
  result.ok = true;
  return result;
}

CourseCoefficients course_coefficients(const experiment::Protocol& protocol,
                                       const std::vector<double>& times, StopToken stop) {
  CourseCoefficients result;
  result.times = times;
  const std::vector<int> fields = pathway_constants();
  // All times are checked before the course is run, so a bad request costs no integration.
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!fit::is_row_time(protocol, times[i])) {
      result.why =
          "a time is not a row of the protocol's course (rows come every sample and "
          "at the stage boundaries)";
      return result;
    }
    // The negated comparison also refuses equal times and NaN.
    if (i > 0 && !(times[i] > times[i - 1])) {
      result.why = "the times must increase";
      return result;
    }
  }
  if (times.empty()) {
    result.why = "no times given";
    return result;
  }

  // The outputs but the slowest time, under the protocol's blocks (which
  // may define ouabain again).
  std::vector<Output> candidates;
  for (const Output& o : all_outputs()) {
    if (o.slowest_time) continue;
    // Looked up again by name so that the protocol's own definition applies; a name it does not
    // give is dropped.
    std::optional<Observable> own = observable_named(o.observable().name, protocol.blocks);
    if (!own) continue;
    candidates.push_back({o.name, std::make_shared<const Observable>(std::move(*own))});
  }
  // The values at each time: the last row there, V_rel over the course's
  // start as the fit and the experiment's columns take it.
  std::vector<std::vector<double>> values(times.size(),
                                          std::vector<double>(candidates.size(), 0.0));
  std::vector<bool> seen(times.size(), false);
  experiment::CourseOptions options;
  options.stop = stop;
  const experiment::CourseResult run = experiment::run_course(
      protocol,
      [&](const experiment::CourseRow& row) {
        // Ends the course after the last time asked for. A row that same_time matches still
        // counts, even if it lies slightly past it.
        if (row.t > times.back() && !fit::same_time(row.t, times.back())) return false;
        for (std::size_t i = 0; i < times.size(); ++i) {
          if (!fit::same_time(times[i], row.t)) continue;
          // When several rows share a time, each overwrites the one before, so the last one stays.
          const TableTerms<double> f = table_terms(*row.params, row.state, row.state.U);
          for (std::size_t o = 0; o < candidates.size(); ++o)
            values[i][o] =
                observe(candidates[o].observable(), *row.params, row.state, row.start->VA, f);
          seen[i] = true;
        }
        return true;
      },
      options);
  if (run.end == experiment::CourseEnd::kInterrupted) throw RunInterrupted{};
  // kStopped is the normal end when the callback above returned false, so it is accepted like a
  // complete course.
  if (run.end != experiment::CourseEnd::kComplete && run.end != experiment::CourseEnd::kStopped) {
    result.why = "the course ends early: " + run.message;
    return result;
  }
  for (bool s : seen)
    if (!s) {
      result.why = "the course has no row at a time asked for";
      return result;
    }

  // The fit's measurements: every output at every time.
  fit::DataSet set;
  set.condition = fit::Condition::kProtocol;
  set.protocol = protocol;
  set.times = times;
  std::vector<int> first_measurement(candidates.size(), -1);
  for (std::size_t o = 0; o < candidates.size(); ++o) {
    // Measurements are grouped by output, one per time. With 3 times, output 2 starts at row 6 and
    // its second time is row 7.
    first_measurement[o] = static_cast<int>(set.measurements.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      fit::Measurement m;
      m.observable = candidates[o].observable();
      m.time = static_cast<int>(i);
      set.measurements.push_back(m);
    }
  }
  Eigen::MatrixXd d;
  if (!fit::course_sensitivities(protocol, fields, set, stop, d, result.why)) return result;

  std::vector<Output> kept;
  std::vector<std::size_t> kept_index;
  // An output must be defined at every time, so that all matrices have the same rows. kept_index
  // leads back to its place among the candidates.
  for (std::size_t o = 0; o < candidates.size(); ++o) {
    bool defined = true;
    for (std::size_t i = 0; i < times.size(); ++i)
      defined &= defined_output(candidates[o], values[i][o]);
    if (defined) kept.push_back(candidates[o]), kept_index.push_back(o);
  }
  const BasicModelParams<double> base = params_as<double>(protocol.base);
  for (std::size_t i = 0; i < times.size(); ++i) {
    Coefficients c;
    c.outputs = kept;
    c.constants = fields;
    for (int field : fields)
      c.constant_values.push_back(base.*kParamFields<double>[field].field);
    c.c.setZero(static_cast<Eigen::Index>(kept.size()), static_cast<Eigen::Index>(fields.size()));
    for (std::size_t r = 0; r < kept.size(); ++r) {
      const Output& o = kept[r];
      const double y = values[i][kept_index[r]];
      c.values.push_back(y);
      Eigen::RowVectorXd row = d.row(first_measurement[kept_index[r]] + static_cast<int>(i));
      // Dividing by y turns the derivative of y into that of ln y; defined_output has already
      // ruled out y = 0.
      if (log_scaled(o)) row /= y;
      c.c.row(static_cast<Eigen::Index>(r)) = row;
    }
    // Matrices of earlier times may already be in `at` when this fails, so ok must be tested
    // first.
    if (!c.c.allFinite()) {
      result.why = "the course's coefficients are not finite";
      return result;
    }
    result.at.push_back(std::move(c));
  }
  result.ok = true;
  return result;
}

}  // namespace cb::sensitivity
