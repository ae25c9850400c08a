/*
 * Predicts every measurement of a fit description at given constants and, on request, the
 * derivatives the solver needs. The constructor flattens the data sets into parallel arrays, and
 * evaluate fills its rows in the same order, so index i means the same measurement in the values,
 * the standard deviations and the Jacobian. Constants are put into copies of the base parameters
 * or of a protocol, never into the description. A point without values comes back as a result with
 * ok false and a reason, while an interrupted course throws RunInterrupted.
 */
#include "fit/model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "experiment/course.hpp"
#include "fit/sensitivity.hpp"
#include "model/observe.hpp"
#include "model/stepper.hpp"
#include "steady/steady_state.hpp"

namespace cb::fit {

// The description is held by reference and measurements_ points into its data sets, so it must
// outlive the model and its vectors must not change. Sets of 2 and 3 measurements give set_of_ =
// 0, 0, 1, 1, 1.
FitModel::FitModel(const FitDescription& fit, StopToken stop) : fit_(fit), stop_(stop) {
  for (const FittedConstant& c : fit.constants)
    fields_.push_back(c.field);
  const auto n = static_cast<Eigen::Index>(fit.measurement_count());
  measured_.resize(n);
  sd_.resize(n);
  Eigen::Index i = 0;
  for (std::size_t s = 0; s < fit.data.size(); ++s)
    for (const Measurement& m : fit.data[s].measurements) {
      measured_[i] = m.value;
      sd_[i] = m.sd;
      set_of_.push_back(s);
      measurements_.push_back(&m);
      ++i;
    }
}

// constants[j] belongs to fields_[j], so the vector needs a value for each fitted constant, in the
// order of the description.
ModelParams FitModel::params(const std::vector<double>& constants) const {
  ModelParams p = fit_.base.params;
  for (std::size_t j = 0; j < fields_.size(); ++j)
    p.*kParamFields<Real>[fields_[j]].field = Real(constants[j]);
  return p;
}

// Only the fitted fields are replaced; everything else in the protocol's own base, such as its
// medium, stays as it was read.
experiment::Protocol FitModel::protocol(std::size_t set,
                                        const std::vector<double>& constants) const {
  experiment::Protocol protocol = fit_.data[set].protocol;
  for (std::size_t j = 0; j < fields_.size(); ++j)
    protocol.base.*kParamFields<Real>[fields_[j]].field = Real(constants[j]);
  return protocol;
}

namespace {

// The course's rows at the data set's times: the last row at each time,
// after a stage's change where one falls there.
bool course_values(const experiment::Protocol& protocol, const DataSet& set, StopToken stop,
                   double* values, std::string& why) {
  std::vector<bool> seen(set.measurements.size(), false);
  experiment::CourseOptions options;
  options.stop = stop;
  const experiment::CourseResult result = experiment::run_course(
      protocol,
      [&](const experiment::CourseRow& row) {
        // Returning false ends the course. With times 10 and 20, rows at 20 are still taken, both
        // of them at a stage change, and the first row past 20 stops the run.
        if (row.t > set.times.back() && !same_time(row.t, set.times.back())) return false;
        for (std::size_t m = 0; m < set.measurements.size(); ++m) {
          const Measurement& measurement = set.measurements[m];
          if (!same_time(set.times[static_cast<std::size_t>(measurement.time)], row.t)) continue;
          // A later row at the same time overwrites the earlier value, which is how the last one
          // wins.
          values[m] = observe(measurement.observable, *row.params, row.state, row.start->VA);
          seen[m] = true;
        }
        return true;
      },
      options);
  if (result.end == experiment::CourseEnd::kInterrupted) throw RunInterrupted{};
  if (result.end == experiment::CourseEnd::kNoSteadyStart) {
    // The course names the base file; here the constants are the fit's.
    const std::size_t reason = result.message.find(": ");
    // Keeps what follows the first ": " of the message; the 2 skips the colon and the space.
    why = "the course of " + set.protocol_name + " cannot start: the cell has " +
          (reason == std::string::npos ? "no steady state" : result.message.substr(reason + 2));
    return false;
  }
  // kStopped is a normal end here: the row function stopped the course after the last measurement
  // time.
  if (result.end != experiment::CourseEnd::kComplete &&
      result.end != experiment::CourseEnd::kStopped) {
    why = "the course of " + set.protocol_name + " ends early: " + result.message;
    return false;
  }
  // Without this check a missed time would keep the 0 that evaluate filled in and pass for a
  // prediction.
  for (bool s : seen)
    if (!s) {
      why = "the course of " + set.protocol_name + " has no row at a measurement's time";
      return false;
    }
  return true;
}

}  // namespace

void thin(Curve& curve) {
  constexpr std::size_t kRows = 2000;
  const std::size_t rows = curve.t.size();
  if (rows <= 2 * kRows) return;
  // Rounded up: 5000 rows give 6999 / 2000 = 3, so every third row is kept, about 1667, plus the
  // last and the boundary rows. Up to 4000 rows the curve is left whole.
  const std::size_t every = (rows + kRows - 1) / kRows;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rows; ++i) {
    const bool boundary = (i > 0 && curve.stage[i] != curve.stage[i - 1]) ||
                          (i + 1 < rows && curve.stage[i] != curve.stage[i + 1]);
    if (i % every == 0 || i + 1 == rows || boundary) kept.push_back(i);
  }
  // Takes columns of any element type; the reference is stripped from the type so that `picked` is
  // a vector of its own.
  auto pick = [&](auto& column) {
    std::remove_reference_t<decltype(column)> picked;
    for (std::size_t i : kept)
      picked.push_back(column[i]);
    column = std::move(picked);
  };
  pick(curve.t);
  pick(curve.stage);
  // The columns must be as long as t, since the kept indices come from it. Where there is no band,
  // low and high are empty and nothing is done.
  for (auto* table : {&curve.values, &curve.low, &curve.high})
    for (auto& column : *table)
      pick(column);
}

Evaluation FitModel::evaluate(const std::vector<double>& constants, bool derivatives) const {
  Evaluation e;
  const auto rows = static_cast<Eigen::Index>(measured_.size());
  e.values.setZero(rows);
  if (derivatives) e.jacobian.setZero(rows, static_cast<Eigen::Index>(fields_.size()));
  const ModelParams p = params(constants);
  // Steady data sets share the same constants, so the state and its sensitivities are computed at
  // most once per call, when the first such set needs them.
  std::optional<steady::SteadyState> steady_state;
  std::optional<SteadySensitivity> steady_sensitivity;
  Eigen::Index row = 0;
  for (std::size_t s = 0; s < fit_.data.size(); ++s) {
    const DataSet& set = fit_.data[s];
    const auto count = static_cast<Eigen::Index>(set.measurements.size());
    if (set.condition == Condition::kSteady) {
      if (!steady_state) {
        steady::SteadyOptions options;
        options.stop = stop_;
        options.stability = false;  // the state alone
        steady_state = steady::find_steady_state(p, options);
        if (steady_state->outcome != steady::Outcome::kConverged) {
          e.why = "the cell has " + steady_state->error;
          return e;
        }
      }
      const BasicModelParams<double> plain = params_as<double>(p);
      if (derivatives && !steady_sensitivity) {
        steady_sensitivity.emplace();
        if (!steady_sensitivity->compute(plain, fields_, *steady_state, e.why)) return e;
      }
      for (Eigen::Index m = 0; m < count; ++m) {
        const Observable& o = set.measurements[static_cast<std::size_t>(m)].observable;
        e.values[row + m] = observe(o, plain, steady_state->state, steady_state->state.VA);
        if (derivatives) e.jacobian.row(row + m) = steady_sensitivity->gradient(o);
      }
    } else {
      const experiment::Protocol course = protocol(s, constants);
      // Writes straight into this set's slice of the values: after a set of 2 measurements, the
      // next one starts at row 2.
      if (!course_values(course, set, stop_, e.values.data() + row, e.why)) return e;
      if (derivatives) {
        Eigen::MatrixXd d;
        if (!course_sensitivities(course, fields_, set, stop_, d, e.why)) return e;
        e.jacobian.middleRows(row, count) = d;
      }
    }
    row += count;
  }
  // A ratio with a zero denominator, for example, gives infinity or NaN; the point is then refused
  // as a whole rather than passed to the solver.
  if (!e.values.allFinite()) {
    e.why = "a predicted value is not finite (OSOR undefined?)";
    return e;
  }
  e.ok = true;
  return e;
}

std::vector<Curve> FitModel::curves(const std::vector<double>& constants, bool every_row) const {
  std::vector<Curve> out;
  for (std::size_t s = 0; s < fit_.data.size(); ++s) {
    const DataSet& set = fit_.data[s];
    if (set.condition != Condition::kProtocol) continue;
    Curve curve;
    curve.set = s;
    // Each name is listed once, in order of first appearance: V, Na, V gives V, Na.
    for (const Measurement& m : set.measurements)
      if (std::find(curve.observables.begin(), curve.observables.end(), m.observable.name) ==
          curve.observables.end())
        curve.observables.push_back(m.observable.name);
    curve.values.resize(curve.observables.size());
    // Index k means the same observable here, in curve.observables and in curve.values; the first
    // measurement of a name supplies it.
    std::vector<Observable> observables;
    for (const std::string& name : curve.observables)
      for (const Measurement& m : set.measurements)
        if (m.observable.name == name) {
          observables.push_back(m.observable);
          break;
        }
    const experiment::Protocol course = protocol(s, constants);
    experiment::CourseOptions options;
    options.stop = stop_;
    // Unlike course_values, this records the whole course, also past the last measurement.
    const experiment::CourseResult result = experiment::run_course(
        course,
        [&](const experiment::CourseRow& row) {
          curve.t.push_back(row.t);
          curve.stage.push_back(row.stage);
          for (std::size_t k = 0; k < observables.size(); ++k)
            curve.values[k].push_back(
                observe(observables[k], *row.params, row.state, row.start->VA));
          return true;
        },
        options);
    if (result.end == experiment::CourseEnd::kInterrupted) throw RunInterrupted{};
    // An early end is no failure here: the rows up to it are kept and the reason goes with the
    // curve.
    if (result.end != experiment::CourseEnd::kComplete) curve.why = result.message;
    if (!every_row) thin(curve);
    out.push_back(std::move(curve));
  }
  return out;
}

}  // namespace cb::fit
