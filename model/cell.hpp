#pragma once
// Parameters, state and fixed constants of the cell model.

#include <array>
#include <cstdint>

#include "model/real.hpp"

namespace cb {

inline constexpr Real A = 1.0;                    // amount of impermeant anion in the cell
inline constexpr Real dt = 0.1;                   // integration time step
inline constexpr Real kMillivoltsPerUnit = 26.7;  // RT/F in mV, for printing only

// Everything the data file supplies, in the order it is read.
struct ModelParams {
  Real na0, k0, cl0, l0, B0;
  Real kv;
  Real na_init, k_init, l_init, cl_init;
  Real alpha, beta, gamma;
  Real pna, pk, pl, pcl;
  Real inc, ikc, ilc, inkcc, ilkcc;
  Real kln, knn;
  std::int16_t hp = 0;
};

struct CellState {
  Real na, k, l, cl;
  Real U;
  Real AV;  // impermeant anion concentration, "A/V"
  Real VA;  // relative volume, A / AV
  Real z;
  Real t;
  Real prna, prk, prl, prcl;
};

struct RowRecord {
  Real t, U, na, k, cl, VA, l, z;
};

inline constexpr int kRowCount = 11;
using RowTable = std::array<RowRecord, kRowCount>;

}  // namespace cb
