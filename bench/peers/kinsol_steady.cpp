/*
 * Finds a cell's steady state with KINSOL's Newton iteration and line search, in the five unknowns
 * na, k, l, cl and U. The equations are a zero-current balance, zero net flux of each of the three
 * cations, and an impermeant charge z that keeps its starting value. The constructor builds the
 * solver once; each solve then writes the constants and z into the equations object KINSOL already
 * points to, sets the starting values and scales, and runs. The callbacks read that same object,
 * so one instance can serve only one solve at a time.
 */
#include "bench/peers/kinsol_steady.hpp"

#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "model/potential_double.hpp"
#include "model/stepper.hpp"

namespace cb::peers {

namespace {

constexpr int kN = kSteadyPeerUnknowns;

// The one-way fluxes and the net ones, written out from the model's
// equations: channels in the constant-field form, the five cotransporters,
// the Li-Na exchange and the pump in its Na and Li modes. Na-Na exchange
// moves nothing net.
struct Terms {
  double E, D, g;                     // exp(U), 1 - exp(U), U / D
  double ch_na, ch_k, ch_l, ch_cl;    // net channel fluxes
  double nc, kc, lc, nkcc, lkcc, ln;  // net cotransport and Li-Na exchange
  double jna, jk, jl, jcl;
};

// Fluxes are positive into the cell. As U nears 0, g nears -1 and the Na channel term becomes pna
// (na0 - na), inward when the medium holds more. U must not be 0 itself, where g would be 0 / 0.
Terms terms_at(const BasicModelParams<double>& p, const double* u) {
  const double na = u[0], k = u[1], l = u[2], cl = u[3], U = u[4];
  Terms t{};
  t.E = std::exp(U);
  t.D = 1.0 - t.E;
  t.g = U / t.D;
  t.ch_na = p.pna * t.g * (t.E * na - p.na0);
  t.ch_k = p.pk * t.g * (t.E * k - p.k0);
  t.ch_l = p.pl * t.g * (t.E * l - p.l0);
  t.ch_cl = p.pcl * t.g * (cl - t.E * p.cl0);
  t.nc = p.inc * (p.na0 * p.cl0 - na * cl);
  t.kc = p.ikc * (p.k0 * p.cl0 - k * cl);
  t.lc = p.ilc * (p.l0 * p.cl0 - l * cl);
  t.nkcc = p.inkcc * (p.na0 * p.k0 * p.cl0 * p.cl0 - na * k * cl * cl);
  t.lkcc = p.ilkcc * (p.l0 * p.k0 * p.cl0 * p.cl0 - l * k * cl * cl);
  t.ln = p.kln * (p.na0 * l - na * p.l0);
  t.jna = t.ch_na + t.nc + t.nkcc - p.beta * na + t.ln;
  // The pump brings in 1 / gamma K for each Na or Li it takes out: with gamma = 1.5, three Na out
  // go with two K in.
  t.jk = t.ch_k + t.nkcc + p.beta / p.gamma * na + p.alpha / p.gamma * l + t.kc + t.lkcc;
  t.jl = t.ch_l + t.lc + t.lkcc - t.ln - p.alpha * l;
  t.jcl = t.ch_cl + t.nc + 2.0 * t.nkcc + t.kc + 2.0 * t.lkcc + t.lc;
  return t;
}

double medium_osmolarity(const BasicModelParams<double>& p) {
  return p.na0 + p.k0 + p.cl0 + p.l0 + p.B0;
}

// The zero-current balance S_in exp(U) - S_out with the pump's net charge
// (beta na + alpha l)(1 - 1/gamma) / U on both sides.
double balance_at(const BasicModelParams<double>& p, const double* u, double E) {
  const double na = u[0], k = u[1], l = u[2], cl = u[3], U = u[4];
  const double pump = (p.beta * na + p.alpha * l) * (1.0 - 1.0 / p.gamma) / U;
  const double s_in = p.pcl * p.cl0 + p.pk * k + p.pna * na + p.pl * l + pump;
  const double s_out = p.pcl * cl + p.pk * p.k0 + p.pna * p.na0 + p.pl * p.l0 + pump;
  return s_in * E - s_out;
}

// Each flux equation's largest one-way flux and the balance's largest term
// at the start: the scales of the residuals, so that KINSOL's stopping test
// is the relative one this program reports.
void residual_scales(const BasicModelParams<double>& p, const double* u, double* scale) {
  const double na = u[0], k = u[1], l = u[2], cl = u[3], U = u[4];
  const double E = std::exp(U), g = U / (1.0 - E);
  auto largest = [](std::initializer_list<double> x) {
    double m = 0.0;
    for (double v : x)
      m = std::max(m, std::fabs(v));
    // Falls back to 1 because the caller divides by the scale: in a cell whose Li terms are all 0,
    // the Li equation would otherwise get an infinite weight.
    return m > 0.0 && std::isfinite(m) ? m : 1.0;
  };
  const double nkcc_in = p.inkcc * p.na0 * p.k0 * p.cl0 * p.cl0,
               nkcc_out = p.inkcc * na * k * cl * cl;
  const double lkcc_in = p.ilkcc * p.l0 * p.k0 * p.cl0 * p.cl0,
               lkcc_out = p.ilkcc * l * k * cl * cl;
  scale[1] = largest({p.pna * g * p.na0, p.pna * g * E * na, p.inc * p.na0 * p.cl0, p.inc * na * cl,
                      nkcc_in, nkcc_out, p.beta * na, p.kln * p.na0 * l, p.kln * na * p.l0});
  scale[2] =
      largest({p.pk * g * p.k0, p.pk * g * E * k, nkcc_in, nkcc_out, p.beta / p.gamma * na,
               p.alpha / p.gamma * l, p.ikc * p.k0 * p.cl0, p.ikc * k * cl, lkcc_in, lkcc_out});
  scale[3] = largest({p.pl * g * p.l0, p.pl * g * E * l, p.ilc * p.l0 * p.cl0, p.ilc * l * cl,
                      lkcc_in, lkcc_out, p.kln * p.na0 * l, p.kln * na * p.l0, p.alpha * l});
  const double pump = (p.beta * na + p.alpha * l) * (1.0 - 1.0 / p.gamma) / U;
  const double s_in = p.pcl * p.cl0 + p.pk * k + p.pna * na + p.pl * l + pump;
  const double s_out = p.pcl * cl + p.pk * p.k0 + p.pna * p.na0 + p.pl * p.l0 + pump;
  // The balance is scaled by the sum of its two sides, not by one of them. Like the other scales
  // it is taken once, at the start, and not renewed during the iteration.
  scale[0] = largest({std::fabs(s_in * E) + std::fabs(s_out)});
  scale[4] = medium_osmolarity(p);
}

}  // namespace

// Chloride needs no equation of its own: jna + jk + jl - jcl equals g times f[0], so once the
// first four residuals are 0 the chloride flux is 0 too.
void SteadyPeerEquations::residuals(const double* u, double* f) const {
  const Terms t = terms_at(p, u);
  f[0] = balance_at(p, u, t.E);
  f[1] = t.jna;
  f[2] = t.jk;
  f[3] = t.jl;
  // z (cl - na - k - l) / AV kept, AV = S0 - the four concentrations:
  // multiplied out, it is linear.
  const double cations = u[0] + u[1] + u[2];
  // With an osmolarity of 300, cations of 150 and cl of 60, AV is 90; for z = -1 this gives (60 -
  // 150) + 90 = 0.
  f[4] = (u[3] - cations) - z * (medium_osmolarity(p) - cations - u[3]);
}

// J[i][m] is the derivative of residual i in unknown m, in the order na, k, l, cl, U. A change to
// a term in terms_at or balance_at has to be repeated here, as the derivatives are written by
// hand.
void SteadyPeerEquations::jacobian(const double* u, double J[kN][kN]) const {
  const double na = u[0], k = u[1], l = u[2], cl = u[3], U = u[4];
  const Terms t = terms_at(p, u);
  const double E = t.E, D = t.D, g = t.g;
  // D falls with U at the rate E, which gives the plus sign in front of U * E.
  const double dg = (D + U * E) / (D * D);  // d(U / D) / dU
  // J[4][4] is not assigned below and relies on this zero: the charge equation does not contain U.
  for (int i = 0; i < kN; ++i)
    for (int m = 0; m < kN; ++m)
      J[i][m] = 0.0;

  // Balance.
  const double q = 1.0 - 1.0 / p.gamma;
  const double pump_charge = (p.beta * na + p.alpha * l) * q;
  const double s_in_fixed = p.pcl * p.cl0 + p.pk * k + p.pna * na + p.pl * l;
  // The pump stands on both sides of the balance, so what remains of it is -D times pump_charge /
  // U; the second term is its derivative in na.
  J[0][0] = E * p.pna - D * q * p.beta / U;
  J[0][1] = E * p.pk;
  J[0][2] = E * p.pl - D * q * p.alpha / U;
  J[0][3] = -p.pcl;
  // s_in_fixed leaves the pump out because its own dependence on U, through D / U, is the second
  // term.
  J[0][4] = E * s_in_fixed + pump_charge * (E * U + D) / (U * U);

  // The carriers' derivatives in each concentration.
  const double dnc_na = -p.inc * cl, dnc_cl = -p.inc * na;
  const double dkc_k = -p.ikc * cl, dkc_cl = -p.ikc * k;
  const double dlc_l = -p.ilc * cl, dlc_cl = -p.ilc * l;
  const double dnkcc_na = -p.inkcc * k * cl * cl, dnkcc_k = -p.inkcc * na * cl * cl,
               dnkcc_cl = -2.0 * p.inkcc * na * k * cl;
  const double dlkcc_l = -p.ilkcc * k * cl * cl, dlkcc_k = -p.ilkcc * l * cl * cl,
               dlkcc_cl = -2.0 * p.ilkcc * l * k * cl;
  const double dln_na = -p.kln * p.l0, dln_l = p.kln * p.na0;
  // A cation's channel flux p g (E c - c0): in c, p g E; in U,
  // p (dg (E c - c0) + g E c).
  auto channel_du = [&](double perm, double c, double c0) {
    return perm * (dg * (E * c - c0) + g * E * c);
  };

  // Na.
  J[1][0] = p.pna * g * E + dnc_na + dnkcc_na - p.beta + dln_na;
  J[1][1] = dnkcc_k;
  J[1][2] = dln_l;
  J[1][3] = dnc_cl + dnkcc_cl;
  // In the three cation rows only the channels depend on U, so this column holds nothing from the
  // pump or the carriers.
  J[1][4] = channel_du(p.pna, na, p.na0);
  // K.
  J[2][0] = dnkcc_na + p.beta / p.gamma;
  J[2][1] = p.pk * g * E + dnkcc_k + dkc_k + dlkcc_k;
  J[2][2] = p.alpha / p.gamma + dlkcc_l;
  J[2][3] = dnkcc_cl + dkc_cl + dlkcc_cl;
  J[2][4] = channel_du(p.pk, k, p.k0);
  // Li.
  J[3][0] = -dln_na;
  J[3][1] = dlkcc_k;
  J[3][2] = p.pl * g * E + dlc_l + dlkcc_l - dln_l - p.alpha;
  J[3][3] = dlc_cl + dlkcc_cl;
  J[3][4] = channel_du(p.pl, l, p.l0);
  // z kept.
  J[4][0] = J[4][1] = J[4][2] = -1.0 + z;
  J[4][3] = 1.0 + z;
}

struct KinsolSteady::Solver {
  SUNContext context = nullptr;
  N_Vector u = nullptr, u_scale = nullptr, f_scale = nullptr, constraints = nullptr;
  SUNMatrix J = nullptr;
  SUNLinearSolver linear = nullptr;
  void* kinsol = nullptr;
  // KINSOL keeps this object's address as its user data, so the Solver has to stay where it was
  // allocated.
  SteadyPeerEquations equations;
};

namespace {

int system_function(N_Vector u, N_Vector f, void* data) {
  const auto& eq = *static_cast<const SteadyPeerEquations*>(data);
  const double* x = N_VGetArrayPointer(u);
  if (x[4] == 0.0) return 1;  // the pump terms divide by U: a step to retry
  double* r = N_VGetArrayPointer(f);
  eq.residuals(x, r);
  // Catches a U so small that exp(U) rounds to 1: at 1e-20 D is 0 and g infinite, though U itself
  // is not 0. The positive return lets KINSOL try another step.
  for (int i = 0; i < kN; ++i)
    if (!std::isfinite(r[i])) return 1;
  return 0;
}

int jacobian_function(N_Vector u, N_Vector /*f*/, SUNMatrix J, void* data, N_Vector, N_Vector) {
  const auto& eq = *static_cast<const SteadyPeerEquations*>(data);
  double values[kN][kN];
  eq.jacobian(N_VGetArrayPointer(u), values);
  // Copied element by element through the macro, since SUNDIALS stores dense matrices by columns
  // and values is laid out by rows.
  for (int i = 0; i < kN; ++i)
    for (int m = 0; m < kN; ++m)
      SM_ELEMENT_D(J, i, m) = values[i][m];
  return 0;
}

// Silences KINSOL's messages; the outcome of a solve is read from its flag.
void quiet(int, const char*, const char*, char*, void*) {}

void check(int flag, const char* what) {
  if (flag != 0) throw std::runtime_error(std::string("KINSOL set-up failed: ") + what);
}

}  // namespace

KinsolSteady::KinsolSteady(bool positivity_constraints) : solver_(std::make_unique<Solver>()) {
  Solver& s = *solver_;
  // The context comes first because every vector, matrix and solver below is created in it.
  check(SUNContext_Create(nullptr, &s.context), "context");
  s.u = N_VNew_Serial(kN, s.context);
  s.u_scale = N_VNew_Serial(kN, s.context);
  s.f_scale = N_VNew_Serial(kN, s.context);
  s.constraints = N_VNew_Serial(kN, s.context);
  s.J = SUNDenseMatrix(kN, kN, s.context);
  s.linear = SUNLinSol_Dense(s.u, s.J, s.context);
  s.kinsol = KINCreate(s.context);
  if (s.kinsol == nullptr || s.linear == nullptr) throw std::runtime_error("KINSOL set-up failed");
  check(KINInit(s.kinsol, system_function, s.u), "init");
  check(KINSetUserData(s.kinsol, &s.equations), "user data");
  check(KINSetLinearSolver(s.kinsol, s.linear, s.J), "linear solver");
  check(KINSetJacFn(s.kinsol, jacobian_function), "Jacobian");
  check(KINSetErrHandlerFn(s.kinsol, quiet, nullptr), "error handler");
  // Newton's method proper: a fresh Jacobian at every iteration.
  check(KINSetMaxSetupCalls(s.kinsol, 1), "setup calls");
  check(KINSetNumMaxIters(s.kinsol, 200), "iterations");
  // The stopping test on the scaled residuals, as tight as this program's
  // solve, and steps allowed to the last bits.
  check(KINSetFuncNormTol(s.kinsol, 1e-14), "residual tolerance");
  check(KINSetScaledStepTol(s.kinsol, 1e-16), "step tolerance");
  // In KINSOL's coding 2 demands a strictly positive unknown and 0 leaves it free. U is left free
  // because a potential may have either sign.
  if (positivity_constraints) {
    double* c = N_VGetArrayPointer(s.constraints);
    for (int i = 0; i < 4; ++i)
      c[i] = 2.0;  // > 0
    c[4] = 0.0;
    check(KINSetConstraints(s.kinsol, s.constraints), "constraints");
  }
}

KinsolSteady::~KinsolSteady() {
  Solver& s = *solver_;
  // KINSOL's memory is freed before the solver, matrix and vectors it refers to, and the context
  // after everything made in it.
  KINFree(&s.kinsol);
  SUNLinSolFree(s.linear);
  SUNMatDestroy(s.J);
  N_VDestroy(s.u);
  N_VDestroy(s.u_scale);
  N_VDestroy(s.f_scale);
  N_VDestroy(s.constraints);
  SUNContext_Free(&s.context);
}

PeerSteady KinsolSteady::solve(const ModelParams& params) {
  Solver& s = *solver_;
  PeerSteady out;
  CellState initial{};
  try {
    init_cell_state(params, initial);
  } catch (const RunFault&) {
    // A cell without a valid initial state, or below without a starting potential, returns before
    // KINSOL is called.
    return out;
  }
  BasicCellState<double> start = state_as<double>(initial);
  s.equations.p = params_as<double>(params);
  const PlainPotential U = plain_membrane_potential(s.equations.p, start);
  if (!U.U) return out;
  // VA is 1 / AV, so this is the charge per unit of impermeant solute, which f[4] then holds fixed
  // while the concentrations move.
  s.equations.z = (start.cl - start.na - start.k - start.l) * start.VA;
  out.z = s.equations.z;

  // Points into the vector KINSOL works on: it carries the starting values in and the solution
  // out, which is why the state below is read from u.
  double* u = N_VGetArrayPointer(s.u);
  u[0] = start.na, u[1] = start.k, u[2] = start.l, u[3] = start.cl, u[4] = *U.U;
  double scale[kN];
  residual_scales(s.equations.p, u, scale);
  double* us = N_VGetArrayPointer(s.u_scale);
  double* fs = N_VGetArrayPointer(s.f_scale);
  for (int i = 0; i < kN; ++i) {
    // Concentrations are weighted by the inverse of their starting values, so steps are judged
    // relatively: na = 20 gets 0.05. The starting values must therefore not be 0. U is weighted by
    // 1.
    us[i] = i < 4 ? 1.0 / u[i] : 1.0;
    fs[i] = 1.0 / scale[i];
  }
  out.flag = KINSol(s.kinsol, s.u, KIN_LINESEARCH, s.u_scale, s.f_scale);
  KINGetNumNonlinSolvIters(s.kinsol, &out.iterations);
  KINGetNumFuncEvals(s.kinsol, &out.evaluations);
  // A step below the step tolerance counts as solved too, even where the residual test was not
  // met, so callers wanting a given accuracy have to look at the state itself.
  out.solved =
      out.flag == KIN_SUCCESS || out.flag == KIN_INITIAL_GUESS_OK || out.flag == KIN_STEP_LT_STPTOL;
  // Filled whether or not the solve succeeded. z is worked out again from the final
  // concentrations, so its distance from out.z shows how well the charge equation was met.
  BasicCellState<double>& x = out.state;
  x.na = u[0], x.k = u[1], x.l = u[2], x.cl = u[3], x.U = u[4];
  x.AV = medium_osmolarity(s.equations.p) - x.na - x.k - x.l - x.cl;
  x.VA = 1.0 / x.AV;
  x.z = (x.cl - x.na - x.k - x.l) * x.VA;
  return out;
}

}  // namespace cb::peers
