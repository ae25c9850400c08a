#pragma once
// The steady state by KINSOL (SUNDIALS), written as a researcher would write
// it for these equations: the four cell concentrations and U as unknowns;
// the zero-current balance, the net fluxes of Na, K and Li and the
// impermeant charge z of the initial cell as equations (Cl's net flux
// follows from the others' at zero current); a hand-written analytic
// Jacobian; Newton's method with a line search, from the data file's
// initial cell at the batch program's potential. With positivity
// constraints every concentration stays above 0 on the way.

#include <memory>

#include "model/cell.hpp"

namespace cb::peers {

inline constexpr int kSteadyPeerUnknowns = 5;  // na, k, l, cl, U

struct PeerSteady {
  bool solved = false;  // KINSOL said it converged, and the start was usable
  int flag = 0;         // KINSOL's return flag
  long iterations = 0;
  long evaluations = 0;            // of the residuals
  BasicCellState<double> state{};  // na, k, l, cl, U, and AV, VA, z from them
  double z = 0.0;                  // the initial cell's, which the state keeps
};

// The equations and their Jacobian, for the check against differences.
struct SteadyPeerEquations {
  BasicModelParams<double> p{};
  double z = 0.0;  // to keep
  void residuals(const double* u, double* f) const;
  void jacobian(const double* u, double J[kSteadyPeerUnknowns][kSteadyPeerUnknowns]) const;
};

class KinsolSteady {
 public:
  // Memory, vectors and the dense solver are made once and reused for
  // every cell.
  explicit KinsolSteady(bool positivity_constraints);
  ~KinsolSteady();
  KinsolSteady(const KinsolSteady&) = delete;
  KinsolSteady& operator=(const KinsolSteady&) = delete;

  PeerSteady solve(const ModelParams& p);

 private:
  struct Solver;
  std::unique_ptr<Solver> solver_;
};

}  // namespace cb::peers
