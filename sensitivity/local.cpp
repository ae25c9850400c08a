#include "sensitivity/local.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <complex>

#include "experiment/course.hpp"
#include "fit/description.hpp"
#include "fit/sensitivity.hpp"
#include "model/interrupt.hpp"
#include "model/jacobian.hpp"
#include "run/results_layout.hpp"
#include "steady/derivatives.hpp"

namespace cb::sensitivity {

namespace {

using Derivatives = steady::SteadyDerivatives<kParamReals>;
using Jet = Derivatives::Jet;
using Complex = std::complex<double>;

// The complex step: small enough that its square vanishes beside every
// derivative, so that Im f(x + ih) / h is f'(x) to rounding.
constexpr double kStep = 1e-30;

bool defined_value(double y) {
  return std::isfinite(y) && y != 0.0;
}

// The rows of `c` for the outputs formed over jets, scaled.
void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<Jet>& p,
               const BasicCellState<Jet>& s, Eigen::MatrixXd& c) {
  const TableTerms<Jet> f = table_terms(p, s, s.U);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    const Output& o = out.outputs[r];
    if (o.kind == OutputKind::kSlowestTime) continue;
    Eigen::RowVectorXd row = d.chain(output_value(o, p, s, f));
    if (log_scaled(o)) row /= out.values[r];
    c.row(static_cast<Eigen::Index>(r)) = row;
  }
}

// d ln tau / d ln p of the slowest time tau = -1 / Re(lambda): the
// eigenvalue's derivative along the steady state from its left and right
// eigenvectors of the full Jacobian (the conserved quantities' zeros
// stay zero).
bool slowest_time_row(const BasicModelParams<double>& p, const steady::SteadyState& state,
                      const Derivatives& d, const std::vector<int>& fields,
                      Eigen::RowVectorXd& row) {
  const Eigen::Matrix4d J = rates_jacobian(p, state.state);
  const Complex slowest = state.eigenvalues.front();
  const Eigen::EigenSolver<Eigen::Matrix4d> right(J), left(J.transpose());
  auto closest = [&](const Eigen::EigenSolver<Eigen::Matrix4d>& e) {
    int best = 0;
    for (int i = 1; i < kIons; ++i)
      if (std::abs(e.eigenvalues()[i] - slowest) < std::abs(e.eigenvalues()[best] - slowest))
        best = i;
    return best;
  };
  const int r = closest(right), l = closest(left);
  const Eigen::Vector4cd v = right.eigenvectors().col(r);
  const Eigen::Vector4cd w = left.eigenvectors().col(l);
  const Complex norm = w.transpose() * v;
  if (!(std::abs(norm) > 1e-12 * v.norm() * w.norm())) return false;

  // The state's concentrations and U with their derivatives per constant.
  const BasicCellState<Jet> s = d.state();
  Eigen::Matrix<double, kIons + 1, Eigen::Dynamic> moves(kIons + 1, d.constants());
  for (int i = 0; i < kIons; ++i)
    moves.row(i) = d.chain(s.*kCellConcentration<Jet>[i]);
  moves.row(kIons) = d.chain(s.U);

  row.resize(d.constants());
  const double real = slowest.real();
  for (int j = 0; j < d.constants(); ++j) {
    const int field = fields[static_cast<std::size_t>(j)];
    const double value = p.*kParamFields<double>[field].field;
    BasicModelParams<Complex> pc{};
    for (int k = 0; k < kParamReals; ++k)
      pc.*kParamFields<Complex>[k].field = p.*kParamFields<double>[k].field;
    pc.hp = p.hp;
    pc.*kParamFields<Complex>[field].field = Complex(value, kStep * value);
    BasicCellState<Complex> sc{};
    for (int i = 0; i < kIons; ++i)
      sc.*kCellConcentration<Complex>[i] =
          Complex(state.state.*kCellConcentration<double>[i], kStep * moves(i, j));
    sc.U = Complex(state.state.U, kStep * moves(kIons, j));
    Complex Jc[kIons][kIons];
    rates_jacobian_into(pc, sc, Jc);
    Eigen::Matrix4cd dJ;
    for (int a = 0; a < kIons; ++a)
      for (int b = 0; b < kIons; ++b)
        dJ(a, b) = Jc[a][b].imag() / kStep;
    const Complex dlambda = Complex(w.transpose() * dJ * v) / norm;
    row[j] = -dlambda.real() / real;
  }
  return row.allFinite();
}

}  // namespace

std::vector<Output> defined_outputs(const BasicModelParams<double>& p,
                                    const steady::SteadyState& state) {
  std::vector<Output> out;
  for (const Output& o : all_outputs())
    if (o.kind == OutputKind::kPotential ? std::isfinite(steady_output(o, p, state))
                                         : defined_value(steady_output(o, p, state)))
      out.push_back(o);
  return out;
}

SteadyCoefficients steady_coefficients(const ModelParams& params) {
  SteadyCoefficients result;
  const steady::SteadyState state = steady::find_steady_state(params);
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
  for (const Output& o : out.outputs)
    out.values.push_back(steady_output(o, p, state));
  out.constants = fields;
  for (int field : fields)
    out.constant_values.push_back(p.*kParamFields<double>[field].field);
  out.c.setZero(static_cast<Eigen::Index>(out.outputs.size()),
                static_cast<Eigen::Index>(fields.size()));
  fill_rows(out, d, d.params(), d.state(), out.c);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    if (out.outputs[r].kind != OutputKind::kSlowestTime) continue;
    Eigen::RowVectorXd row;
    if (!slowest_time_row(p, state, d, fields, row)) {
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
                                       const std::vector<double>& times) {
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
  const experiment::CourseResult run =
      experiment::run_course(protocol, [&](const experiment::CourseRow& row) {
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
      });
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
      m.observable = *fit::observable_named(out.name);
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
  if (!fit::course_sensitivities(protocol, fields, set, d, result.why)) return result;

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
        const std::string ion = o.name.substr(0, o.name.find('.'));
        for (std::string_view w : layout::kPathwayNames)
          row += d.row(measured(ion + "." + std::string(w) + ".in") + static_cast<int>(i));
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
