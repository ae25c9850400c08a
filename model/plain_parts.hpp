#pragma once
// Where a step may form part of its rates in plain doubles: boxes of its
// inputs over which interval bounds show that the checked reals would
// neither fault nor flush to zero there.

#include <array>

#include "model/cell.hpp"

namespace cb {

// A box of the inputs of a step's flux law (the four concentrations, U and
// exp(U)) over which the parts of the rates that no ion's own flux enters
// are shown to come out of plain doubles as the checked reals give them: no
// operation can fault or flush to zero anywhere in it. Made around the
// current state when the state leaves it; where the bounds cannot show it,
// tried again after a wait that doubles.
struct PlainPartsBox {
  static constexpr int kInputs = 6;  // na, k, l, cl, U, exp(U)
  static constexpr long kFirstWait = 16;
  static constexpr long kLongestWait = 1024;
  // Short runs (a sweep's variants of a few steps) would spend more on
  // making a box than it saves: the first is made after this many steps.
  static constexpr long kStepsBeforeTheFirst = 32;
  double lo[kInputs] = {};
  double hi[kInputs] = {};
  bool proven = false;
  long wait = kStepsBeforeTheFirst;  // steps until the next attempt
  long next_wait = kFirstWait;
};

// The inputs of the state in the box's order.
inline std::array<double, PlainPartsBox::kInputs> box_inputs(const CellState& s, double exp_u) {
  return {s.na.value(), s.k.value(), s.l.value(), s.cl.value(), s.U.value(), exp_u};
}

// Whether s and exp(U) lie in the box.
inline bool inside_box(const PlainPartsBox& box, const CellState& s, double exp_u) {
  const std::array<double, PlainPartsBox::kInputs> x = box_inputs(s, exp_u);
  bool in = true;
  for (int i = 0; i < PlainPartsBox::kInputs; ++i)
    in &= x[i] >= box.lo[i] && x[i] <= box.hi[i];
  return in;
}

// A new box around s, and whether the bounds vouch for it (the result is
// also in box.proven).
bool make_plain_parts_box(const BasicModelParams<double>& p, const CellState& s, double exp_u,
                          PlainPartsBox& box);

// The attempts at a new box, with the waits between them.
bool renew_plain_parts_box(const BasicModelParams<double>& p, const CellState& s, double exp_u,
                           PlainPartsBox& box);

// Whether the parts of the step from s (with exp(U) as given) may be formed
// in plain doubles: inside the box, or inside a new box around s that the
// bounds vouch for.
inline bool plain_parts_vouched(const BasicModelParams<double>& p, const CellState& s, double exp_u,
                                PlainPartsBox& box) {
  if (box.proven && inside_box(box, s, exp_u)) return true;
  return renew_plain_parts_box(p, s, exp_u, box);
}

}  // namespace cb
