#pragma once
// Whether a steady state is right, judged the same way for every solver:
// in the physical domain, every net flux and the zero-current balance zero
// to 1e-12 of their largest terms, the initial cell's z kept, and U the
// root the batch program's search takes (the lowest sign change in its
// range). And how far two answers for one cell lie apart.

#include <string>
#include <vector>

#include "bench/peers/kinsol_steady.hpp"
#include "model/cell.hpp"
#include "steady/steady_state.hpp"

namespace cb::peers {

inline constexpr double kSteadyTolerance = 1e-12;

struct SteadyQuality {
  bool physical = false;          // every concentration and AV above 0
  double flux_residual = 0.0;     // the largest net flux over its largest one-way flux
  double balance_residual = 0.0;  // the balance over its largest term
  double z_error = 0.0;           // |z - z0| / (1 + |z0|)
  bool batch_root = false;        // U within 1e-9 of the batch search's root
  bool right() const;
  std::string text() const;
};

SteadyQuality steady_quality(const ModelParams& p, const BasicCellState<double>& s, double z0);

// The largest relative difference of the four concentrations, or of U
// (absolute, in RT/F units), between two answers.
double steady_difference(const BasicCellState<double>& a, const BasicCellState<double>& b);

// One cell through this program and a peer.
struct CellVerdict {
  int cell = 0;
  bool program_converged = false;
  bool peer_solved = false;  // the peer said it converged
  double difference = 0.0;   // where both have an answer
  SteadyQuality program, peer;
  BasicCellState<double> peer_state{};
};

struct SteadyComparison {
  std::vector<CellVerdict> cells;
  int program_right = 0, peer_right = 0;
  int peer_claimed_wrongly = 0;     // said converged on a wrong answer
  int agree = 0;                    // both right and within kSteadyTolerance
  double largest_difference = 0.0;  // over the cells both got right
  // Cells where the two differ: the answer's cell, which of them is right.
  std::string disagreements() const;
};

SteadyComparison compare_steady(const std::vector<ModelParams>& cells, KinsolSteady& peer);

}  // namespace cb::peers
