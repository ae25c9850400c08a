#pragma once
// Small cells shared by the model tests.

#include "model/cell.hpp"

namespace cbtest {

// A cell with a K channel and a little Na leak and no pump: its potential is
// the constant-field value ln(S_out / S_in) = ln(6.4 / 140.1).
inline void constant_field_cell(cb::ModelParams& p, cb::CellState& s) {
  p = cb::ModelParams{};
  s = cb::CellState{};
  p.na0 = 140.0;
  p.k0 = 5.0;
  p.cl0 = 110.0;
  p.l0 = 0.0;
  p.pk = 1.0;
  p.pna = 0.01;
  p.gamma = 1.0;
  s.na = 10.0;
  s.k = 140.0;
  s.cl = 10.0;
  s.l = 0.0;
}

}  // namespace cbtest
