#pragma once
// The cells the steady-state peers are compared on: the bundled example and
// random neighbours of it, the same on every machine and for every program.

#include <cstdint>
#include <string>
#include <vector>

#include "model/cell.hpp"

namespace cb::peers {

// The bundled example, read as the simulator reads it.
ModelParams example_cell(const std::string& data_path);

// `count` cells around `base`: every nonzero rate constant and permeability
// (alpha, beta, the four channels, the cotransporters, the two exchanges)
// times its own factor between 1/3 and 3, log-uniform, and each initial
// concentration times a factor between 0.8 and 1.2. The medium, gamma and
// the constants that are 0 stay as they are, so that every cell has the
// pathways of the example.
std::vector<ModelParams> random_cells(const ModelParams& base, int count, std::uint64_t seed);

// The figures' set: 1,000 cells from a fixed seed.
inline constexpr int kRandomCells = 1000;
inline constexpr std::uint64_t kCellSeed = 27;

}  // namespace cb::peers
