#include "steady/steady_state.hpp"

#include <ceres/jet.h>
#include <ceres/tiny_solver.h>
#include <ceres/tiny_solver_autodiff_function.h>

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <type_traits>

#include "model/balance.hpp"
#include "model/jacobian.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"

namespace cb::steady {

namespace {

constexpr int kUnknowns = kSteadyUnknowns;
using Jet = ceres::Jet<double, kUnknowns>;
using Vector = Eigen::Matrix<double, kUnknowns, 1>;
// Sets of vectors over the four ions, one per row: at most 16, in place.
using Rows = Eigen::Matrix<double, Eigen::Dynamic, kIons, Eigen::RowMajor, 16, kIons>;
using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kIons, kIons>;

// Orthonormal bases of the space the rows of M span and of its orthogonal
// complement, by Gram-Schmidt with the largest remainder taken first. The
// rows here are exact combinations of one another or clearly independent, so
// a plain relative threshold tells them apart.
struct Spaces {
  Rows span;
  Rows complement;
};

Spaces spaces_of(const Rows& M) {
  Spaces out;
  out.span.resize(0, kIons);
  out.complement.resize(0, kIons);
  const double scale = M.rows() > 0 ? M.rowwise().norm().maxCoeff() : 0.0;
  // Takes, as long as one is left above the threshold, the candidate whose
  // part outside `basis` is largest; each candidate keeps only that part.
  auto grow = [](Rows& basis, Rows candidates, double threshold, int limit) {
    for (int b = 0; b < basis.rows(); ++b)
      for (int r = 0; r < candidates.rows(); ++r)
        candidates.row(r) -= candidates.row(r).dot(basis.row(b)) * basis.row(b);
    while (basis.rows() < limit) {
      // Squared norms, with one square root for the one taken: the roots
      // and quotients of every candidate would be a chain of slow steps.
      int best = -1;
      double best_square = threshold * threshold;
      for (int r = 0; r < candidates.rows(); ++r) {
        const double square = candidates.row(r).squaredNorm();
        if (square > best_square) best = r, best_square = square;
      }
      if (best < 0) return;
      const Eigen::RowVector4d added = candidates.row(best) / std::sqrt(best_square);
      basis.conservativeResize(basis.rows() + 1, Eigen::NoChange);
      basis.row(basis.rows() - 1) = added;
      for (int r = 0; r < candidates.rows(); ++r)
        candidates.row(r) -= candidates.row(r).dot(added) * added;
    }
  };
  if (scale > 0.0) grow(out.span, M, 1e-9 * scale, kIons);
  Rows all = out.span;
  Rows units = Eigen::Matrix4d::Identity();
  grow(all, units, 1e-9, kIons);
  out.complement = all.bottomRows(all.rows() - out.span.rows());
  return out;
}

constexpr std::array<Ion, kIons> kAllIons = {Ion::kNa, Ion::kK, Ion::kLi, Ion::kCl};

int index_of(Ion ion) {
  return static_cast<int>(ion);
}

std::string counted(long n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string format_number(double x) {
  std::ostringstream out;
  out.precision(6);
  out << x;
  return out.str();
}

// ------------------------------------------------------------ dropouts

struct Classification {
  std::array<bool, kIons> zero{};       // held at 0: absent or washing out
  std::array<bool, kIons> conserved{};  // nothing moves it: its amount is kept
  // Conserved in the end, but moved on the way together with ions that wash
  // out: its final amount depends on the way there.
  std::array<bool, kIons> stranded{};
  std::vector<DroppedIon> dropped;
  // The amounts' combinations w . n that no flux changes, as orthonormal
  // rows: the charge z = n_cl - n_na - n_k - n_l among them, the amount of
  // every ion nothing moves, and any other one the pathways keep (one Na in
  // for one Li out keeps n_na + n_l where nothing else moves them).
  Rows kept;
};

// The probe's concentrations: unlike one another, so that no cotransport or
// exchange balances by chance there.
constexpr double kProbe[kIons] = {1.1234567, 1.3456789, 1.7654321, 1.9876543};

// The combinations of amounts that no pathway changes. The amounts change
// as dn/dt = VA * j, and j is a sum of pathway fluxes, each along its own
// direction (a cotransporter moves its ions together, the exchanger one for
// one, the pump Na out and K in, each channel one ion), held to zero charge.
// So w . n is kept when w is the charge vector plus any w orthogonal to every
// pathway's direction. The directions are the columns of the net table at a
// probe state where every ion the cell and medium hold is present.
// `t` holds the tables at the probe state where only the absent ions are 0.
Rows kept_combinations(const FluxTables<double>& t) {
  Rows directions(0, kIons);
  auto add = [&](Eigen::RowVector4d d) {
    if (!(d.norm() > 0.0 && std::isfinite(d.norm()))) return;
    directions.conservativeResize(directions.rows() + 1, Eigen::NoChange);
    directions.row(directions.rows() - 1) = d / d.norm();
  };
  for (int w = 0; w < kPathways; ++w) {
    const auto pathway = static_cast<Pathway>(w);
    if (pathway == Pathway::kNaNa) continue;
    if (pathway == Pathway::kChannel) {
      for (Ion ion : kAllIons) {
        Eigen::RowVector4d d = Eigen::RowVector4d::Zero();
        d[index_of(ion)] = t(FluxDirection::kNet, ion, pathway);
        add(d);
      }
      continue;
    }
    Eigen::RowVector4d d;
    for (Ion ion : kAllIons)
      d[index_of(ion)] = t(FluxDirection::kNet, ion, pathway);
    add(d);
  }
  // The charge vector (z, in the order Na, K, Li, Cl) and every w orthogonal
  // to all the directions.
  const Rows orthogonal = spaces_of(directions).complement;
  Rows all(orthogonal.rows() + 1, kIons);
  all.row(0) << -1.0, -1.0, -1.0, 1.0;
  all.bottomRows(orthogonal.rows()) = orthogonal;
  return spaces_of(all).span;
}

// Which ions can be moved at all, and which into the cell, decided from the
// constants by the one-way fluxes at a probe state: the ions held at 0 are 0
// there, every other one present. An entry of the influx or efflux table is
// a product of constants and concentrations, so it is 0 at the probe exactly
// when it is 0 everywhere. The Na-Na exchange moves nothing net and does not
// count.
Classification classify(const BasicModelParams<double>& p, const BasicCellState<double>& start) {
  Classification c;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    c.zero[i] = cell_concentration(ion, start) == 0.0 && medium_concentration(ion, p) == 0.0;
  }
  for (bool changed = true, first = true; changed; first = false) {
    changed = false;
    BasicCellState<double> probe{};
    for (Ion ion : kAllIons)
      probe.*kCellConcentration<double>[index_of(ion)] =
          c.zero[index_of(ion)] ? 0.0 : kProbe[index_of(ion)];
    probe.U = -1.0;
    const FluxTables<double> t = flux_tables(p, probe, probe.U);
    if (first) c.kept = kept_combinations(t);
    for (Ion ion : kAllIons) {
      const int i = index_of(ion);
      if (c.conserved[i] || c.zero[i]) continue;
      bool in = false, out = false;
      for (int w = 0; w < kPathways; ++w) {
        if (static_cast<Pathway>(w) == Pathway::kNaNa) continue;
        in |= t(FluxDirection::kIn, ion, static_cast<Pathway>(w)) != 0.0;
        out |= t(FluxDirection::kOut, ion, static_cast<Pathway>(w)) != 0.0;
      }
      if (!in && !out) {
        c.conserved[i] = true;
        changed = true;
      } else if (!in && !c.zero[i]) {
        c.zero[i] = true;
        changed = true;
      }
    }
  }
  for (int i = 0; i < kIons; ++i) {
    if (!c.conserved[i]) continue;
    const Eigen::Vector4d unit = Eigen::Vector4d::Unit(i);
    const Eigen::Vector4d projected = c.kept.transpose() * (c.kept * unit);
    c.stranded[i] = (unit - projected).norm() > 1e-8;
  }
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    const bool absent =
        cell_concentration(ion, start) == 0.0 && medium_concentration(ion, p) == 0.0;
    if (absent) {
      c.dropped.push_back({ion, DropReason::kAbsent});
    } else if (c.stranded[i]) {
      c.dropped.push_back({ion, DropReason::kStranded});
    } else if (c.conserved[i]) {
      c.dropped.push_back({ion, DropReason::kNoPathway});
    } else if (c.zero[i]) {
      c.dropped.push_back({ion, DropReason::kWashout});
    }
  }
  return c;
}

// ------------------------------------------------------------ equations

// The equations (steady/equations.hpp) with the constants they are solved
// for.
struct Problem : SteadyEquations {
  BasicModelParams<double> p;
  double S0 = 0.0;
};

template <class T>
BasicCellState<T> state_from(const Problem& problem, const T* x) {
  return problem.state(problem.p, x);
}

template <class T>
T amount_of(const BasicCellState<T>& s, int ion) {
  return s.*kCellConcentration<T>[ion] * s.VA;
}

struct Residuals {
  const Problem& problem;

  template <class T>
  bool operator()(const T* x, T* r) const {
    // The constants stay plain numbers: only the state carries derivatives.
    problem.residuals(problem.p, x, r);
    // A trial state beyond the doubles' range is a step to reject: the
    // solver compares costs, and a large one does that.
    if constexpr (std::is_same_v<T, double>) {
      for (int i = 0; i < kUnknowns; ++i)
        if (!std::isfinite(r[i])) r[i] = 1e150;
    }
    return true;
  }
};

// Each ion's largest one-way flux: the scale of its flux equation and of the
// residual reported for it.
double largest_term(const FluxTables<double>& t, Ion ion) {
  double largest = 0.0;
  for (int w = 0; w < kPathways; ++w) {
    const auto pathway = static_cast<Pathway>(w);
    if (pathway != Pathway::kNaNa) {
      largest = std::max({largest, std::fabs(t(FluxDirection::kIn, ion, pathway)),
                          std::fabs(t(FluxDirection::kOut, ion, pathway))});
    }
  }
  return largest;
}

// The sum of the magnitudes of the balance's terms, its scale. The sums S_in
// and S_out themselves are no scale: where the pump's charge matches the
// channels' they cancel, and a balanced state would look unbalanced. Each
// channel term is a product, so the parts formed from the magnitudes of the
// constants and concentrations are the sums of their terms' magnitudes.
double balance_size(const BasicModelParams<double>& p, const BasicCellState<double>& s) {
  BasicModelParams<double> p_magnitudes = p;
  for (const ParamField<double>& f : kParamFields<double>)
    p_magnitudes.*f.field = std::fabs(p.*f.field);
  BasicCellState<double> s_magnitudes = s;
  for (Ion ion : kAllIons)
    s_magnitudes.*kCellConcentration<double>[index_of(ion)] = std::fabs(cell_concentration(ion, s));
  const BalanceParts<double> channels = balance_parts<double>(p_magnitudes, s_magnitudes);
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  const double pumped = std::fabs(parts.na_pump) + std::fabs(parts.li_pump);
  const double pumps = pumped == 0.0 ? 0.0 : pumped / std::fabs(s.U);
  return (channels.s_in_fixed + pumps) * std::exp(s.U) + channels.s_out_fixed + pumps;
}

// The balance's weight in the solve: the sizes of S_in * exp(U) and S_out
// where it starts. Any positive weight has the same solutions, and this one
// keeps the solver's path, and so every bit of the states it finds, as it has
// always been; whether a state is balanced is judged by balance_size.
double balance_weight(const BasicModelParams<double>& p, const BasicCellState<double>& s) {
  const BalanceParts<double> parts = balance_parts<double>(p, s);
  const double pumps = (parts.na_pump + parts.li_pump) / s.U;
  return std::fabs((parts.s_in_fixed + pumps) * std::exp(s.U)) +
         std::fabs(parts.s_out_fixed + pumps);
}

double or_one(double scale) {
  return scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
}

// The scales of the equations at the state an attempt starts from.
void set_scales(Problem& problem, const BasicCellState<double>& s) {
  const FluxTables<double> t = flux_tables(problem.p, s, s.U);
  for (Ion ion : kAllIons)
    problem.flux_scale[index_of(ion)] = or_one(largest_term(t, ion));
  problem.balance_scale = or_one(balance_weight(problem.p, s));
  double amounts = 0.0;
  for (Ion ion : kAllIons)
    amounts += cell_concentration(ion, s) * s.VA;
  problem.amount_scale = or_one(amounts);
}

// The kept combinations restricted to the unknown amounts, their values from
// the initial amounts (the fixed ions at their fixed amounts), and the ions
// whose flux equations they replace: those whose columns are the most
// independent among the combinations.
void set_kept_equations(Problem& problem, const Classification& c,
                        const BasicCellState<double>& start) {
  const int rows = static_cast<int>(c.kept.rows());
  Rows active = c.kept;
  Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 16, 1> rhs(rows);
  for (int k = 0; k < rows; ++k) {
    double value = 0.0;
    for (int i = 0; i < kIons; ++i) {
      const double initial = cell_concentration(static_cast<Ion>(i), start) * start.VA;
      value += c.kept(k, i) * initial;
      if (problem.fixed[i]) {
        value -= c.kept(k, i) * problem.fixed_amount[i];
        active(k, i) = 0.0;
      }
    }
    rhs[k] = value;
  }
  problem.kept_row.fill(-1);
  // The equations as orthonormal rows q_k spanning the same combinations:
  // A = C Q with C = A Q^T, so the values y = Q n solve C y = rhs.
  const Rows Q = spaces_of(active).span;
  const int rank = static_cast<int>(Q.rows());
  problem.kept = Q;
  problem.kept_value.resize(rank);
  if (rank > 0) {
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 16, kIons> C =
        active * Q.transpose();
    const Small normal = C.transpose() * C;
    problem.kept_value = normal.ldlt().solve(C.transpose() * rhs);
    // The same map from the initial amounts: a conserved ion's part cancels.
    Rows from_initial = c.kept;
    for (int i = 0; i < kIons; ++i)
      if (c.conserved[i]) from_initial.col(i).setZero();
    problem.kept_from_initial = normal.ldlt().solve(C.transpose() * from_initial);
  } else {
    problem.kept_from_initial.resize(0, kIons);
  }
  if (rank == 0) return;
  // Each kept equation is met to rounding in the amounts, which the ions with
  // the most traffic resolve best: their flux equations give way first.
  Eigen::Matrix<double, Eigen::Dynamic, kIons, 0, kIons, kIons> weighted = problem.kept;
  for (int i = 0; i < kIons; ++i)
    weighted.col(i) *= problem.flux_scale[i];
  const Eigen::ColPivHouseholderQR<decltype(weighted)> qr(weighted);
  for (int k = 0; k < rank; ++k)
    problem.kept_row[qr.colsPermutation().indices()[k]] = k;
}

// -------------------------------------------------------------- attempts

struct Attempt {
  bool converged = false;
  int iterations = 0;
  Vector x = Vector::Zero();  // the unknowns where the attempt ended
  BasicCellState<double> state{};
  double max_scaled_residual = 0.0;
  double balance_residual = 0.0;
  FluxTables<double> tables{};
  NetFluxes<double> net{};
};

// How far the state is from balance: each ion's net flux over its largest
// one-way flux through any pathway, and the balance over the sum of its
// terms' magnitudes.
void measure(const Problem& problem, Attempt& a) {
  a.tables = flux_tables(problem.p, a.state, a.state.U);
  a.net = net_fluxes(problem.p, a.state, a.state.U);
  const FluxTables<double>& t = a.tables;
  const NetFluxes<double>& j = a.net;
  const double flux[kIons] = {j.jna, j.jk, j.jl, j.jcl};
  a.max_scaled_residual = 0.0;
  for (Ion ion : kAllIons) {
    const double size = largest_term(t, ion);
    const double scaled = size > 0.0 ? std::fabs(flux[index_of(ion)]) / size : 0.0;
    a.max_scaled_residual = std::max(a.max_scaled_residual, std::isfinite(scaled) ? scaled : 1e300);
  }
  const double size = balance_size(problem.p, a.state);
  const double b = zero_current_balance(problem.p, a.state, a.state.U);
  a.balance_residual = size > 0.0 ? std::fabs(b) / size : std::fabs(b);
  if (!std::isfinite(a.balance_residual)) a.balance_residual = 1e300;
}

Attempt attempt_from(Problem& problem, const BasicCellState<double>& start,
                     const SteadyOptions& options) {
  Vector x;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    if (problem.fixed[i]) {
      x[i] = 0.0;
      continue;
    }
    double n = cell_concentration(ion, start) * start.VA;
    // An ion the cell does not hold yet starts from a trace of the medium's.
    if (!(n > 0.0)) n = 1e-3 * std::max(medium_concentration(ion, problem.p), 1e-3) * start.VA;
    x[i] = std::log(n);
  }
  x[kIons] = start.U;

  const Residuals residuals{problem};
  using Function = ceres::TinySolverAutoDiffFunction<Residuals, kUnknowns, kUnknowns>;
  const Function function(residuals);
  // Cholesky rather than the default LDLT: the damped normal matrix is
  // positive definite (the damping adds a positive diagonal), and Eigen's
  // fixed-size Cholesky of 5 x 5 costs a fraction of its pivoting LDLT.
  ceres::TinySolver<Function, Eigen::LLT<Eigen::Matrix<double, kUnknowns, kUnknowns>>> solver;
  // Ceres' defaults are absolute and stop far too early for residuals this
  // small: stop only on the cost itself, a vanishing step or the count.
  solver.options.max_num_iterations = options.max_iterations;
  solver.options.cost_threshold = 0.5 * options.tolerance * options.tolerance * 1e-4;
  solver.options.function_tolerance = 0.0;
  solver.options.gradient_tolerance = 0.0;
  solver.options.parameter_tolerance = 1e-15;
  const auto& summary = solver.Solve(function, &x);

  Attempt a;
  a.iterations = std::max(0, summary.iterations);
  a.x = x;
  const double* values = x.data();
  a.state = state_from(problem, values);
  measure(problem, a);
  a.converged =
      a.max_scaled_residual <= options.tolerance && a.balance_residual <= options.tolerance;
  return a;
}

BasicCellState<Real> checked_state(const BasicCellState<double>& s) {
  return state_as<Real>(s);
}

// The potential the batch program's search finds for the state, if any.
std::optional<double> batch_potential(const ModelParams& p, const BasicCellState<double>& s,
                                      std::string& why) {
  try {
    const CellState checked = checked_state(s);
    return membrane_potential(p, checked).value();
  } catch (const PotentialRangeNotFound&) {
    why = "the zero-current balance has no sign change between -5.5 and 0.194 (RT/F units)";
  } catch (const RunFault& fault) {
    why = "the potential search faults there (fault " + std::to_string(fault.code) + ")";
  }
  return std::nullopt;
}

// ------------------------------------------------------------ stability

void analyse_stability(const Problem& problem, const Classification& c, SteadyState& out) {
  BasicCellState<Jet> s{};
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    s.*kCellConcentration<Jet>[i] = Jet(cell_concentration(ion, out.state), i);
  }
  s.U = Jet(out.state.U, kIons);
  s.AV = impermeant_concentration(problem.p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  const Eigen::Matrix4d J = rates_jacobian(problem.p, out.state);

  // Gradients of the kept combinations w . n: each is a left eigenvector of
  // J with eigenvalue 0, and the others are J's eigenvalues on the
  // directions that keep them all.
  // Near the state, the amount of every ion nothing moves there any more
  // is kept too.
  Rows kept = c.kept;
  for (int i = 0; i < kIons; ++i) {
    if (!c.conserved[i]) continue;
    kept.conservativeResize(kept.rows() + 1, Eigen::NoChange);
    kept.row(kept.rows() - 1) = Eigen::RowVector4d::Unit(i);
  }
  Rows W(kept.rows(), kIons);
  for (int r = 0; r < W.rows(); ++r) {
    Jet combination(0.0);
    for (int i = 0; i < kIons; ++i)
      combination = combination + kept(r, i) * amount_of(s, i);
    for (int k = 0; k < kIons; ++k)
      W(r, k) = combination.v[k];
  }
  const Rows Q = spaces_of(W).complement;
  const Small reduced = Q * J * Q.transpose();

  out.eigenvalues.clear();
  // With the size fixed when compiled, which Eigen's solver does far faster.
  auto eigenvalues_of = [&]<int n>(std::integral_constant<int, n>) {
    const Eigen::Matrix<double, n, n> fixed = reduced;
    const Eigen::EigenSolver<Eigen::Matrix<double, n, n>> eigen(fixed, false);
    for (int i = 0; i < n; ++i)
      out.eigenvalues.push_back(eigen.eigenvalues()[i]);
  };
  switch (reduced.rows()) {
    case 1:
      out.eigenvalues.push_back(reduced(0, 0));
      break;
    case 2:
      eigenvalues_of(std::integral_constant<int, 2>{});
      break;
    case 3:
      eigenvalues_of(std::integral_constant<int, 3>{});
      break;
    case 4:
      eigenvalues_of(std::integral_constant<int, 4>{});
      break;
    default:
      break;
  }
  std::sort(out.eigenvalues.begin(), out.eigenvalues.end(),
            [](auto a, auto b) { return a.real() > b.real(); });
  out.stable = true;
  out.euler_stable = true;
  double slowest = -std::numeric_limits<double>::infinity();
  for (const auto& lambda : out.eigenvalues) {
    out.stable &= lambda.real() < 0.0;
    out.euler_stable &= std::abs(1.0 + dt.value() * lambda) < 1.0;
    slowest = std::max(slowest, lambda.real());
  }
  if (out.stable && !out.eigenvalues.empty()) out.slowest_time = -1.0 / slowest;
}

void describe_result(const Problem& problem, const Attempt& a, SteadyState& out) {
  out.net = a.net;
  out.tables = a.tables;
  const double D = 1.0 - std::exp(out.state.U);
  out.osor = osor_ratio(problem.p, out.state, out.state.U, D);
}

// ------------------------------------------------------------ pre-runs

enum class Advanced { kYes, kNoPotential, kLeftDomain };

// Advances the batch program's own stepper; on the way the state must stay
// physical. Says why it stopped where it does not get there.
Advanced advance(const ModelParams& p, CellState& s, LowSodiumRecord& low, long steps,
                 const Classification& c, std::string& why) {
  EulerStepper stepper(p, s, low, PotentialSearch::kFast);
  try {
    bool left_domain = false;
    step_until(stepper, [&](const EulerStepper& stepped) {
      const CellState& now = stepped.state();
      for (Ion ion : kAllIons) {
        if (c.zero[index_of(ion)]) continue;
        if (!(cell_concentration(ion, now) > 0.0)) {
          why = std::string(ion_name(ion)) +
                " was driven to 0 at t = " + format_number(now.t.value());
          left_domain = true;
        }
      }
      if (!left_domain && !(now.AV > 0.0)) {
        why = "AV was driven to 0 at t = " + format_number(now.t.value());
        left_domain = true;
      }
      return !left_domain && stepped.steps() < steps;
    });
    return left_domain ? Advanced::kLeftDomain : Advanced::kYes;
  } catch (const PotentialRangeNotFound&) {
    why = "at t = " + format_number(s.t.value()) +
          " the zero-current balance has no sign change between -5.5 and 0.194 (RT/F units)";
    return Advanced::kNoPotential;
  } catch (const RunFault& fault) {
    why = "the time stepping faults at t = " + format_number(s.t.value()) + " (fault " +
          std::to_string(fault.code) + ")";
  }
  return Advanced::kLeftDomain;
}

// ------------------------------------------------------------ ways in

// Where one way to the steady state ended.
struct WayEnded {
  bool found = false;
  Advanced stepper = Advanced::kYes;  // why the time stepping stopped, where it did
  std::string why;                    // why it found none
  int attempts = 0;
  long steps = 0;
};

// What a way needs besides its start: the equations, the cell's
// constants and classification, and the answer it fills in.
struct Search {
  Problem& problem;
  const ModelParams& params;
  const Classification& c;
  const BasicCellState<double>& initial_amounts;
  SteadyState& out;
};

// A start that needs no potential at the data file's state: a cell holding
// the medium's concentrations (an ion the medium lacks at the file's
// concentration), at the file's volume, with its cations or its Cl scaled so that the impermeant
// charge is the file's. Its steady state is the file's wherever z is all
// that the file's state decides. Ions held at 0 or at their amount stay so.
// None where the file's z cannot be met with every amount positive.
std::optional<BasicCellState<double>> medium_start(const Problem& problem,
                                                   const BasicCellState<double>& file) {
  constexpr int cl = static_cast<int>(Ion::kCl);
  double n[kIons];
  double free_cations = 0.0, fixed_cations = 0.0;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    if (problem.fixed[i]) {
      n[i] = problem.fixed_amount[i];
    } else {
      const double outside = medium_concentration(ion, problem.p);
      n[i] = (outside > 0.0 ? outside : cell_concentration(ion, file)) * file.VA;
    }
    if (i != cl) (problem.fixed[i] ? fixed_cations : free_cations) += n[i];
  }
  const double z = (cell_concentration(Ion::kCl, file) - cell_concentration(Ion::kNa, file) -
                    cell_concentration(Ion::kK, file) - cell_concentration(Ion::kLi, file)) *
                   file.VA;
  // More cations where the medium's z is above the file's, else more Cl;
  // with that ion held, less of the other.
  const bool more_cations = n[cl] - free_cations - fixed_cations > z;
  const bool scale_cations = more_cations ? free_cations > 0.0 : problem.fixed[cl];
  if (scale_cations) {
    const double factor = (n[cl] - fixed_cations - z) / free_cations;
    if (!(factor > 0.0 && std::isfinite(factor))) return std::nullopt;
    for (int i = 0; i < kIons; ++i)
      if (i != cl && !problem.fixed[i]) n[i] *= factor;
  } else {
    if (problem.fixed[cl]) return std::nullopt;
    n[cl] = z + free_cations + fixed_cations;
    if (!(n[cl] > 0.0)) return std::nullopt;
  }
  BasicCellState<double> s{};
  double total = 1.0;
  for (int i = 0; i < kIons; ++i)
    total += n[i];
  s.VA = total / problem.S0;
  s.AV = 1.0 / s.VA;
  for (int i = 0; i < kIons; ++i)
    s.*kCellConcentration<double>[i] = n[i] / s.VA;
  s.z = z;
  if (!std::isfinite(s.VA)) return std::nullopt;
  return s;
}

// One way in: an attempt from `start`, then, as long as none converges, an
// attempt after each round of the batch program's time steps from
// `running`, the same state in its checked form (without it, the one
// attempt). The equations' scales are those of `start` when called. `from`
// names the start in the method, where it is not the data file's state.
WayEnded approach(Search& search, const SteadyOptions& options, BasicCellState<double> start,
                  std::optional<CellState> running, const char* from = nullptr) {
  Problem& problem = search.problem;
  const ModelParams& params = search.params;
  const Classification& c = search.c;
  SteadyState& out = search.out;
  const bool any_stranded =
      std::find(c.stranded.begin(), c.stranded.end(), true) != c.stranded.end();
  WayEnded ended;
  std::string why;
  LowSodiumRecord low;
  long steps_done = 0;
  long next_steps = options.first_round_steps;
  std::string last_reason;
  std::string outside;  // a steady state found where the batch program's search cannot go
  const int rounds = running ? options.max_rounds : 1;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      ended.stepper = advance(params, *running, low, next_steps, c, why);
      if (ended.stepper != Advanced::kYes) {
        ended.why = outside.empty() ? why : outside + "; " + why;
        ended.attempts = round;
        ended.steps = steps_done;
        return ended;
      }
      steps_done += next_steps;
      next_steps *= options.steps_growth;
      start = state_as<double>(*running);
      start.VA = 1.0 / start.AV;
      std::string ignored;
      start.U = batch_potential(params, start, ignored).value_or(start.U);
      set_scales(problem, start);
    }
    if (any_stranded) {
      // Stranded ions keep what they hold once the ions they move with are
      // gone: attempts wait for the time stepper to get there.
      double total = 0.0, washing = 0.0;
      for (int i = 0; i < kIons; ++i) {
        const double amount = cell_concentration(static_cast<Ion>(i), start) * start.VA;
        total += std::fabs(amount);
        if (c.zero[i]) washing += std::fabs(amount);
        if (c.stranded[i]) problem.fixed_amount[i] = amount;
      }
      if (!(washing <= 1e-12 * total)) {
        last_reason =
            "the ions that wash out are not gone yet, and the amount of the ions "
            "moved with them depends on it";
        continue;
      }
      set_kept_equations(problem, c, search.initial_amounts);
    }
    Attempt a = attempt_from(problem, start, options);
    out.iterations += a.iterations;
    ended.attempts = round + 1;
    if (!a.converged) {
      last_reason = "the solver stopped with scaled residuals of " +
                    format_number(std::max(a.max_scaled_residual, a.balance_residual));
      if (a.state.AV < 1e-6 * problem.S0)
        last_reason = "the cell swells without bound (AV falls towards 0)";
      continue;
    }
    // The batch program takes the lowest sign change of the balance; a
    // solution at another root is not its steady state.
    const std::optional<double> U = batch_potential(params, a.state, why);
    if (!U) {
      last_reason = "at the state found " + why;
      outside = "the steady state with this z balances at U = " +
                format_number(a.state.U * kMillivoltsPerUnit.value()) +
                " mV, where the batch program's search finds no sign change (it covers -146.85 "
                "to 5.18 mV)";
      continue;
    }
    if (std::fabs(*U - a.state.U) > options.potential_agreement) {
      last_reason = "the state found balances at U = " + format_number(a.state.U) +
                    ", while the batch program's search takes " + format_number(*U);
      continue;
    }
    out.outcome = Outcome::kConverged;
    out.state = a.state;
    out.steps = steps_done;
    out.max_scaled_residual = a.max_scaled_residual;
    out.balance_residual = a.balance_residual;
    out.method =
        "Levenberg-Marquardt (Ceres TinySolver) on the log amounts and U, exact Jacobian by "
        "jets";
    if (from != nullptr) {
      out.method += std::string(", from ") + from;
      if (steps_done > 0) out.method += " after " + std::to_string(steps_done) + " time steps";
    } else if (steps_done > 0) {
      out.method += ", from the state after " + std::to_string(steps_done) + " time steps";
    }
    describe_result(problem, a, out);
    analyse_stability(problem, c, out);
    out.equations = problem;
    for (int i = 0; i < kUnknowns; ++i)
      out.unknowns[i] = a.x[i];
    ended.found = true;
    ended.steps = steps_done;
    return ended;
  }
  if (!outside.empty()) last_reason = outside;
  ended.why = last_reason;
  if (rounds > 1)
    ended.why +=
        " after " + counted(rounds, "attempt") + " and " + counted(steps_done, "time step");
  ended.steps = steps_done;
  return ended;
}

}  // namespace

const char* ion_name(Ion ion) {
  static constexpr const char* kNames[kIons] = {"Na", "K", "Li", "Cl"};
  return kNames[index_of(ion)];
}

const char* drop_reason_text(DropReason reason) {
  switch (reason) {
    case DropReason::kAbsent:
      return "absent from cell and medium";
    case DropReason::kWashout:
      return "no influx pathway: washes out to 0";
    case DropReason::kStranded:
      return "moved only together with ions that wash out: its amount, taken from the time "
             "stepper once they are gone, depends on the way there";
    case DropReason::kNoPathway:
      break;
  }
  return "no pathway moves it: its amount is kept";
}

SteadyState find_steady_state(const ModelParams& params, const SteadyOptions& options) {
  SteadyState out;
  Problem problem;
  problem.p = params_as<double>(params);
  problem.S0 = external_osmolarity(problem.p);

  CellState initial{};
  try {
    init_cell_state(params, initial);
  } catch (const RunFault& fault) {
    out.outcome = Outcome::kUnusableData;
    out.error = "the initial state cannot be formed (fault " + std::to_string(fault.code) +
                ": the cell's concentrations add up to the medium's osmolarity, so AV is 0)";
    return out;
  }
  BasicCellState<double> start = state_as<double>(initial);
  if (params.gamma == 0.0) {
    out.outcome = Outcome::kUnusableData;
    out.error = "gamma is 0: the pump terms divide by it (the simulator stops with fault 200)";
    return out;
  }
  if (!(problem.S0 > 0.0)) {
    out.outcome = Outcome::kUnusableData;
    out.error = "the medium's osmolarity na0 + k0 + cl0 + l0 + B0 is not positive";
    return out;
  }
  for (Ion ion : kAllIons) {
    if (cell_concentration(ion, start) < 0.0 || medium_concentration(ion, problem.p) < 0.0) {
      out.outcome = Outcome::kUnusableData;
      out.error = std::string("a negative concentration of ") + ion_name(ion) +
                  ": no physical state to start from";
      return out;
    }
  }
  if (!(start.AV > 0.0)) {
    out.outcome = Outcome::kUnusableData;
    out.error = "the initial cell holds more than the medium's osmolarity (AV <= 0)";
    return out;
  }

  const Classification c = classify(problem.p, start);
  out.dropped = c.dropped;
  for (Ion ion : kAllIons) {
    const int i = index_of(ion);
    problem.fixed[i] = c.zero[i] || c.conserved[i];
    problem.fixed_amount[i] = c.zero[i] ? 0.0 : cell_concentration(ion, start) * start.VA;
  }
  std::string why;
  const std::optional<double> initial_U = batch_potential(params, start, why);
  start.U = initial_U.value_or(-1.0);
  start.z = impermeant_charge(start, start.VA);
  const BasicCellState<double> initial_amounts = start;
  set_scales(problem, start);
  set_kept_equations(problem, c, initial_amounts);
  problem.held_from_initial =
      std::find(c.stranded.begin(), c.stranded.end(), true) == c.stranded.end();
  for (int i = 0; i < kIons; ++i)
    problem.amount_from_initial[i] = problem.fixed[i] && !c.zero[i];

  CellState running = initial;
  running.U = start.U;
  Search search{problem, params, c, initial_amounts, out};
  const WayEnded from_file = approach(search, options, start, running);
  out.attempts = from_file.attempts;
  out.steps = from_file.steps;
  if (from_file.found) return out;
  const std::string file_ending =
      (from_file.stepper == Advanced::kYes ? "no steady state found: " : "no steady state: ") +
      from_file.why;
  out.error = file_ending;
  // That way ends where its time stepping or its solves end, which says
  // nothing of the steady state at the file's z. Two more ways in, longer
  // solves that need no potential at the file's state: from the file's state
  // itself, then from a cell of the medium with the same z. Not where a
  // stranded ion's amount depends on the way from the file's state.
  if (std::find(c.stranded.begin(), c.stranded.end(), true) != c.stranded.end()) return out;
  const std::optional<BasicCellState<double>> medium = medium_start(problem, start);
  BasicCellState<double> probe = medium.value_or(start);
  probe.U = -1.0;
  if (balance_size(problem.p, probe) == 0.0) {
    out.error =
        file_ending + "; no open channel or pump carries a current, so no state has a potential";
    return out;
  }
  SteadyOptions patient = options;
  patient.max_iterations = options.patient_iterations;
  set_scales(problem, start);
  const std::string patient_start =
      "the data file's state with up to " + counted(patient.max_iterations, "iteration");
  const WayEnded from_file_again =
      approach(search, patient, start, std::nullopt, patient_start.c_str());
  out.attempts += from_file_again.attempts;
  if (from_file_again.found) return out;
  const std::string tried = "no steady state found: from the data file's state, " + from_file.why +
                            "; from " + patient_start + ", " + from_file_again.why;
  out.error = tried;
  if (!medium) {
    out.error = tried + "; a cell of the medium's concentrations cannot have this z";
    return out;
  }
  BasicCellState<double> second = *medium;
  std::string ignored;
  second.U = batch_potential(params, second, ignored).value_or(-1.0);
  set_scales(problem, second);
  constexpr const char* kMediumStart = "a cell of the medium's concentrations with the file's z";
  const WayEnded from_medium = approach(search, patient, second, std::nullopt, kMediumStart);
  out.attempts += from_medium.attempts;
  if (from_medium.found) return out;
  out.error = tried + "; from " + kMediumStart + ", " + from_medium.why;
  return out;
}

}  // namespace cb::steady
