#include "sensitivity/local.hpp"

#include <cmath>

#include "experiment/course.hpp"
#include "fit/description.hpp"
#include "fit/sensitivity.hpp"
#include "sensitivity/local_parts.hpp"

namespace cb::sensitivity {

namespace {

using detail::Derivatives;
using detail::Jet;

bool defined_value(double y) {
  return std::isfinite(y) && y != 0.0;
}

}  // namespace

std::vector<Output> defined_outputs(const BasicModelParams<double>& p,
                                    const steady::SteadyState& state) {
  std::vector<Output> out;
  const TableTerms<double> f = table_terms(p, state.state, state.state.U);
  for (const Output& o : all_outputs()) {
    const double y = o.kind == OutputKind::kSlowestTime ? state.slowest_time.value_or(std::nan(""))
                                                        : output_value(o, p, state.state, f);
    if (o.kind == OutputKind::kPotential ? std::isfinite(y) : defined_value(y)) out.push_back(o);
  }
  return out;
}

SteadyCoefficients steady_coefficients(const ModelParams& params, StopToken stop) {
  SteadyCoefficients result;
  steady::SteadyOptions options;
  options.stop = stop;
  const steady::SteadyState state = steady::find_steady_state(params, options);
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
  out.outputs = defined_outputs(p, state);
  const TableTerms<double> f = table_terms(p, state.state, state.state.U);
  for (const Output& o : out.outputs)
    out.values.push_back(o.kind == OutputKind::kSlowestTime ? *state.slowest_time
                                                            : output_value(o, p, state.state, f));
  out.constants = fields;
  for (int field : fields)
    out.constant_values.push_back(p.*kParamFields<double>[field].field);
  out.c.setZero(static_cast<Eigen::Index>(out.outputs.size()),
                static_cast<Eigen::Index>(fields.size()));
  const BasicCellState<Jet> s = d.state();
  detail::fill_rows(out, d, d.params(), s, out.c);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    if (out.outputs[r].kind != OutputKind::kSlowestTime) continue;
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
  result.ok = true;
  return result;
}

CourseCoefficients course_coefficients(const experiment::Protocol& protocol,
                                       const std::vector<double>& times, StopToken stop) {
  CourseCoefficients result;
  result.times = times;
  const std::vector<int> fields = pathway_constants();
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!fit::is_row_time(protocol, times[i])) {
      result.why =
          "a time is not a row of the protocol's course (rows come every sample and "
          "at the stage boundaries)";
      return result;
    }
    if (i > 0 && !(times[i] > times[i - 1])) {
      result.why = "the times must increase";
      return result;
    }
  }
  if (times.empty()) {
    result.why = "no times given";
    return result;
  }

  // The values at each time: the last row there.
  const std::vector<Output> candidates = all_outputs();
  std::vector<std::vector<double>> values(times.size(),
                                          std::vector<double>(candidates.size(), 0.0));
  std::vector<bool> seen(times.size(), false);
  experiment::CourseOptions options;
  options.stop = stop;
  const experiment::CourseResult run = experiment::run_course(
      protocol,
      [&](const experiment::CourseRow& row) {
        if (row.t > times.back() && !fit::same_time(row.t, times.back())) return false;
        for (std::size_t i = 0; i < times.size(); ++i) {
          if (!fit::same_time(times[i], row.t)) continue;
          const TableTerms<double> f = table_terms(*row.params, row.state, row.state.U);
          for (std::size_t o = 0; o < candidates.size(); ++o)
            if (candidates[o].kind != OutputKind::kSlowestTime)
              values[i][o] = output_value(candidates[o], *row.params, row.state, f);
          seen[i] = true;
        }
        return true;
      },
      options);
  if (run.end == experiment::CourseEnd::kInterrupted) throw RunInterrupted{};
  if (run.end != experiment::CourseEnd::kComplete && run.end != experiment::CourseEnd::kStopped) {
    result.why = "the course ends early: " + run.message;
    return result;
  }
  for (bool s : seen)
    if (!s) {
      result.why = "the course has no row at a time asked for";
      return result;
    }

  // The fit's measurements: every output but the ion totals, which are the
  // sums of their pathways' influxes, at every time.
  fit::DataSet set;
  set.condition = fit::Condition::kProtocol;
  set.protocol = protocol;
  set.times = times;
  std::vector<int> first_measurement(candidates.size(), -1);
  for (std::size_t o = 0; o < candidates.size(); ++o) {
    const Output& out = candidates[o];
    if (out.kind == OutputKind::kSlowestTime || out.kind == OutputKind::kIonInflux) continue;
    first_measurement[o] = static_cast<int>(set.measurements.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      fit::Measurement m;
      m.observable = *observable_named(out.name, standard_blocks());
      m.time = static_cast<int>(i);
      set.measurements.push_back(m);
    }
  }
  auto measured = [&](const std::string& name) {
    for (std::size_t o = 0; o < candidates.size(); ++o)
      if (candidates[o].name == name) return first_measurement[o];
    return -1;
  };
  Eigen::MatrixXd d;
  if (!fit::course_sensitivities(protocol, fields, set, stop, d, result.why)) return result;

  std::vector<Output> kept;
  std::vector<std::size_t> kept_index;
  for (std::size_t o = 0; o < candidates.size(); ++o) {
    if (candidates[o].kind == OutputKind::kSlowestTime) continue;
    bool defined = true;
    for (std::size_t i = 0; i < times.size(); ++i)
      defined &= candidates[o].kind == OutputKind::kPotential ? std::isfinite(values[i][o])
                                                              : defined_value(values[i][o]);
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
      Eigen::RowVectorXd row = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(fields.size()));
      if (o.kind == OutputKind::kIonInflux) {
        for (int w = 0; w < kPathways; ++w)
          row +=
              d.row(measured(pathway_column(o.ion, static_cast<Pathway>(w), FluxDirection::kIn)) +
                    static_cast<int>(i));
      } else {
        row = d.row(first_measurement[kept_index[r]] + static_cast<int>(i));
      }
      if (log_scaled(o)) row /= y;
      c.c.row(static_cast<Eigen::Index>(r)) = row;
    }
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
