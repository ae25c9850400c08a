#include "sensitivity/local.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cmath>
#include <complex>

#include "experiment/course.hpp"
#include "experiment/lab_columns.hpp"
#include "fit/description.hpp"
#include "fit/sensitivity.hpp"
#include "model/jacobian.hpp"
#include "model/observe.hpp"
#include "steady/derivatives.hpp"

namespace cb::sensitivity::along {

// A number and its derivative along one direction, each a jet: what a
// complex step gives, exactly, with the jets' lanes kept together so that
// their arithmetic runs on whole vectors. From a double as a double
// converts, so that the model's T(1.0) is one.
template <class J>
struct Along {
  J a, d;
  Along() = default;
  Along(double value) : a(value), d(0.0) {}  // NOLINT(google-explicit-constructor)
  Along(const J& value, const J& derivative) : a(value), d(derivative) {}
};
template <class J>
Along<J> operator+(const Along<J>& x, const Along<J>& y) {
  return {x.a + y.a, x.d + y.d};
}
template <class J>
Along<J> operator-(const Along<J>& x, const Along<J>& y) {
  return {x.a - y.a, x.d - y.d};
}
template <class J>
Along<J> operator-(const Along<J>& x) {
  return {-x.a, -x.d};
}
template <class J>
Along<J> operator*(const Along<J>& x, const Along<J>& y) {
  return {x.a * y.a, x.a * y.d + x.d * y.a};
}
template <class J>
Along<J> operator/(const Along<J>& x, const Along<J>& y) {
  const J q = x.a / y.a;
  return {q, (x.d - q * y.d) / y.a};
}
template <class J>
bool operator==(const Along<J>& x, const Along<J>& y) {
  return x.a == y.a;
}
template <class J>
Along<J> exp(const Along<J>& x) {
  using ceres::exp;
  const J e = exp(x.a);
  return {e, e * x.d};
}

}  // namespace cb::sensitivity::along

namespace cb::sensitivity {

namespace {

using Derivatives = steady::SteadyDerivatives<kParamReals>;
using Jet = Derivatives::Jet;
using Complex = std::complex<double>;

// kv and the initial concentrations, which set only the initial cell.
bool enters_initial_cell_only(int field) {
  return kFieldNames[field].group == FieldGroup::kInitialCell;
}

bool defined_value(double y) {
  return std::isfinite(y) && y != 0.0;
}

// The rows of `c` for the outputs formed over jets, scaled.
// The rows of `c` for the outputs formed over jets, scaled. The state's
// jets carry its whole derivatives in the constants (the unknowns' chained
// in), the constants' their own, so that each output's jet is its
// coefficient row: fewer lanes than the unknowns and the constants apart.
void fill_rows(const Coefficients& out, const Derivatives& d, const BasicModelParams<double>& p,
               const std::vector<int>& fields, const BasicCellState<Jet>& s, Eigen::MatrixXd& c) {
  using Total = ceres::Jet<double, kParamReals>;
  const int n = d.constants();
  BasicModelParams<Total> pt;
  for (int i = 0; i < kParamReals; ++i)
    pt.*kParamFields<Total>[i].field = Total(p.*kParamFields<double>[i].field);
  pt.hp = p.hp;
  for (int j = 0; j < n; ++j) {
    const int field = fields[static_cast<std::size_t>(j)];
    (pt.*kParamFields<Total>[field].field).v[j] = p.*kParamFields<double>[field].field;
  }
  BasicCellState<Total> st;
  auto whole = [&](const Jet& x) {
    Total t(x.a);
    t.v.head(n) = d.chain(x).transpose();
    return t;
  };
  for (int i = 0; i < kIons; ++i)
    st.*kCellConcentration<Total>[i] = whole(s.*kCellConcentration<Jet>[i]);
  st.U = whole(s.U);
  st.AV = whole(s.AV);
  st.VA = whole(s.VA);
  st.z = whole(s.z);
  const TableTerms<Total> f = table_terms(pt, st, st.U);
  const Total start = initial_volume(pt);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    const Output& o = out.outputs[r];
    if (o.slowest_time) continue;
    const Total value = observe(o.observable(), pt, st, start, f);
    const double scale = log_scaled(o) ? out.values[r] : 1.0;
    for (int j = 0; j < n; ++j)
      c(static_cast<Eigen::Index>(r), j) = value.v[j] / scale;
  }
}

// d ln tau / d ln p of the slowest time tau = -1 / Re(lambda), from the
// eigenvalue's derivative w^T (dJ/dp) v / (w^T v) with w and v its left and
// right eigenvectors of the full Jacobian J (the conserved quantities'
// zeros stay zero).
//
// J v is the rates' derivative along (v, u), u = -(b_c v) / b_U the
// potential's response through the balance b: formed by a derivative along
// that direction in the state (a number and its derivative, the exact form
// of a complex step), over jets in the state, U and the constants, so that
// one pass gives its derivatives in all of them. Keeping the direction on
// the balance as the point moves changes u by -(d(b_c v + b_U u)/dx) / b_U,
// whose part the rates take through r_U.
bool slowest_time_row(const BasicModelParams<double>& p, const steady::SteadyState& state,
                      const Derivatives& d, const BasicCellState<Jet>& s,
                      const std::vector<int>& fields, Eigen::RowVectorXd& row) {
  const Eigen::Matrix4d J = rates_jacobian(p, state.state);
  const Complex slowest = state.eigenvalues.front();
  // The left eigenvectors are the rows of the right ones' inverse.
  const Eigen::EigenSolver<Eigen::Matrix4d> eigen(J);
  int best = 0;
  for (int i = 1; i < kIons; ++i)
    if (std::abs(eigen.eigenvalues()[i] - slowest) < std::abs(eigen.eigenvalues()[best] - slowest))
      best = i;
  const Eigen::Matrix4cd V = eigen.eigenvectors();
  const Eigen::FullPivLU<Eigen::Matrix4cd> lu(V);
  if (!lu.isInvertible()) return false;
  const Eigen::Vector4cd v = V.col(best);
  const Eigen::Vector4cd w = lu.inverse().row(best).transpose();
  const Complex norm = w.transpose() * v;
  if (!(std::abs(norm) > 1e-12 * v.norm() * w.norm())) return false;

  // The state's concentrations and U with their derivatives per constant.
  const int n = d.constants();
  Eigen::Matrix<double, kIons + 1, Eigen::Dynamic> moves(kIons + 1, n);
  for (int i = 0; i < kIons; ++i)
    moves.row(i) = d.chain(s.*kCellConcentration<Jet>[i]);
  moves.row(kIons) = d.chain(s.U);

  // The balance's slopes at the state, for u.
  using Slopes = ceres::Jet<double, kIons + 1>;
  BasicCellState<Slopes> plain{};
  for (int i = 0; i < kIons; ++i)
    plain.*kCellConcentration<Slopes>[i] = Slopes(state.state.*kCellConcentration<double>[i], i);
  plain.U = Slopes(state.state.U, kIons);
  const Slopes balance0 = zero_current_balance(p, plain, plain.U);

  // The initial cell's constants do not enter the rates: their parts
  // come through the state alone, and they get no slot.
  constexpr int kU = kIons, kFirstConstant = kIons + 1;
  constexpr int kInRates = kParamReals - 5;  // all but kv and the four initial concentrations
  using Lanes = ceres::Jet<double, kIons + 1 + kInRates>;
  using Step = along::Along<Lanes>;
  BasicModelParams<Step> pc{};
  for (int k = 0; k < kParamReals; ++k)
    pc.*kParamFields<Step>[k].field = Step(p.*kParamFields<double>[k].field);
  pc.hp = p.hp;
  std::vector<int> slot(static_cast<std::size_t>(n), -1);
  int slots = 0;
  for (int j = 0; j < n; ++j) {
    const int field = fields[static_cast<std::size_t>(j)];
    if (enters_initial_cell_only(field)) continue;
    slot[static_cast<std::size_t>(j)] = kFirstConstant + slots++;
    (pc.*kParamFields<Step>[field].field).a.v[slot[static_cast<std::size_t>(j)]] =
        p.*kParamFields<double>[field].field;
  }
  // J v for a real direction: per ion its derivatives in the state, U and
  // the constants' logarithms.
  auto along = [&](const Eigen::Vector4d& direction) {
    double bv = 0.0;
    for (int i = 0; i < kIons; ++i)
      bv += balance0.v[i] * direction[i];
    const double u = -bv / balance0.v[kU];
    BasicCellState<Step> sc{};
    for (int i = 0; i < kIons; ++i) {
      sc.*kCellConcentration<Step>[i] =
          Step(Lanes(state.state.*kCellConcentration<double>[i], i), Lanes(direction[i]));
    }
    sc.U = Step(Lanes(state.state.U, kU), Lanes(u));
    compute_rates(pc, sc);
    const Step balance = zero_current_balance(pc, sc, sc.U);
    const Step rate[kIons] = {sc.prna, sc.prk, sc.prl, sc.prcl};
    const double b_U = balance.a.v[kU];
    Eigen::Matrix<double, kIons, Eigen::Dynamic> out(kIons, n);
    double slope[kIons + 1 + kInRates];
    for (int i = 0; i < kIons; ++i) {
      const double r_U = rate[i].a.v[kU];
      for (int x = 0; x < kFirstConstant + slots; ++x)
        slope[x] = rate[i].d.v[x] - r_U * balance.d.v[x] / b_U;
      for (int j = 0; j < n; ++j) {
        const int own = slot[static_cast<std::size_t>(j)];
        double total = own >= 0 ? slope[own] : 0.0;
        for (int x = 0; x <= kIons; ++x)
          total += slope[x] * moves(x, j);
        out(i, j) = total;
      }
    }
    return out;
  };
  const Eigen::Matrix<double, kIons, Eigen::Dynamic> re = along(v.real());
  const bool complex_pair = v.imag().norm() > 0.0;
  const Eigen::Matrix<double, kIons, Eigen::Dynamic> im =
      complex_pair ? along(v.imag()) : Eigen::Matrix<double, kIons, Eigen::Dynamic>::Zero(kIons, n);

  row.resize(n);
  const double real = slowest.real();
  for (int j = 0; j < n; ++j) {
    Complex total = 0.0;
    for (int i = 0; i < kIons; ++i)
      total += w[i] * Complex(re(i, j), im(i, j));
    row[j] = -(total / norm).real() / real;
  }
  return row.allFinite();
}

}  // namespace

namespace {

// The value of each output at the state, with the table terms formed once.
std::vector<double> steady_values(const std::vector<Output>& outputs,
                                  const BasicModelParams<double>& p,
                                  const steady::SteadyState& state) {
  const TableTerms<double> f = table_terms(p, state.state, state.state.U);
  const double start = initial_volume(p);
  std::vector<double> out;
  out.reserve(outputs.size());
  for (const Output& o : outputs)
    out.push_back(o.slowest_time ? state.slowest_time.value_or(std::nan(""))
                                 : observe(o.observable(), p, state.state, start, f));
  return out;
}

bool defined_output(const Output& o, double y) {
  return log_scaled(o) ? defined_value(y) : std::isfinite(y);
}

}  // namespace

std::vector<Output> defined_outputs(const BasicModelParams<double>& p,
                                    const steady::SteadyState& state) {
  std::vector<Output> out;
  const std::vector<Output>& all = all_outputs();
  const std::vector<double> y = steady_values(all, p, state);
  for (std::size_t o = 0; o < y.size(); ++o)
    if (defined_output(all[o], y[o])) out.push_back(all[o]);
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
  const std::vector<Output>& all = all_outputs();
  const std::vector<double> y = steady_values(all, p, state);
  out.outputs.reserve(y.size());
  out.values.reserve(y.size());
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
  fill_rows(out, d, p, fields, s, out.c);
  for (std::size_t r = 0; r < out.outputs.size(); ++r) {
    if (!out.outputs[r].slowest_time) continue;
    Eigen::RowVectorXd row;
    if (!slowest_time_row(p, state, d, s, fields, row)) {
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

  // The outputs but the slowest time, under the protocol's blocks (which
  // may define ouabain again).
  std::vector<Output> candidates;
  for (const Output& o : all_outputs()) {
    if (o.slowest_time) continue;
    std::optional<Observable> own = observable_named(o.observable().name, protocol.blocks);
    if (!own) continue;
    candidates.push_back({o.name, std::make_shared<const Observable>(std::move(*own))});
  }
  // The values at each time: the last row there, V_rel over the course's
  // start as the fit and the experiment's columns take it.
  std::vector<std::vector<double>> values(times.size(),
                                          std::vector<double>(candidates.size(), 0.0));
  std::vector<bool> seen(times.size(), false);
  std::optional<double> start;
  experiment::CourseOptions options;
  options.stop = stop;
  const experiment::CourseResult run = experiment::run_course(
      protocol,
      [&](const experiment::CourseRow& row) {
        if (row.t > times.back() && !fit::same_time(row.t, times.back())) return false;
        if (!start) start = experiment::start_volume(protocol, row);
        for (std::size_t i = 0; i < times.size(); ++i) {
          if (!fit::same_time(times[i], row.t)) continue;
          const TableTerms<double> f = table_terms(*row.params, row.state, row.state.U);
          for (std::size_t o = 0; o < candidates.size(); ++o)
            values[i][o] = observe(candidates[o].observable(), *row.params, row.state, *start, f);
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

  // The fit's measurements: every output at every time.
  fit::DataSet set;
  set.condition = fit::Condition::kProtocol;
  set.protocol = protocol;
  set.times = times;
  std::vector<int> first_measurement(candidates.size(), -1);
  for (std::size_t o = 0; o < candidates.size(); ++o) {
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
