#pragma once
// The parts of the steady-state search, each in a unit of its own
// (steady_state.cpp walks the ways in): which ions drop out and what the
// pathways keep (classify.cpp), the equations' set-up (set_up.cpp), one
// attempt of the solver (attempt.cpp), the answer's stability
// (stability.cpp). Internal to steady/.

#include <Eigen/Core>
#include <array>
#include <complex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/cell.hpp"
#include "model/flux_law.hpp"
#include "steady/equations.hpp"
#include "steady/steady_state.hpp"

namespace cb::steady::detail {

constexpr int kUnknowns = kSteadyUnknowns;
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

Spaces spaces_of(const Rows& M);

inline int index_of(Ion ion) {
  return static_cast<int>(ion);
}

inline std::string counted(long n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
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

Classification classify(const BasicModelParams<double>& p, const BasicCellState<double>& start);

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

// ------------------------------------------------------------ set-up

// Each ion's largest one-way flux: the scale of its flux equation and of the
// residual reported for it.
double largest_term(const FluxTables<double>& t, Ion ion);
// The size of the zero-current balance's terms at s (their magnitudes added).
double balance_size(const BasicModelParams<double>& p, const BasicCellState<double>& s);
// The equations' scales at s.
void set_scales(Problem& problem, const BasicCellState<double>& s);
// The kept combinations of amounts in place of flux equations, at the
// amounts of `initial`.
void set_kept_equations(Problem& problem, const Classification& c,
                        const BasicCellState<double>& initial);

// ------------------------------------------------------------ attempts

struct Attempt {
  bool converged = false;
  bool damped = false;  // Levenberg-Marquardt took over from Newton's method
  int iterations = 0;
  Vector x = Vector::Zero();  // the unknowns where the attempt ended
  BasicCellState<double> state{};
  double max_scaled_residual = 0.0;
  double balance_residual = 0.0;
  FluxTables<double> tables{};
  NetFluxes<double> net{};
};

// One solve from `start`.
Attempt attempt_from(Problem& problem, const BasicCellState<double>& start,
                     const SteadyOptions& options);
// The potential the batch program's search takes at s, or why there is none.
std::optional<double> batch_potential(const ModelParams& p, const BasicCellState<double>& s,
                                      std::string& why);

// ------------------------------------------------------------ the answer

void analyse_stability(const Problem& problem, const Classification& c, SteadyState& out);
// The eigenvalues of an n x n matrix, appended, by Eigen's general solver
// with the size fixed when compiled (eigenvalues_4.cpp, a unit of its own
// for the cost of compiling the solver): for the sizes above those of
// steady/small_eigenvalues.hpp.
template <int n>
void fixed_size_eigenvalues(const Small& m, std::vector<std::complex<double>>& out);
void describe_result(const Problem& problem, const Attempt& a, SteadyState& out);

}  // namespace cb::steady::detail
