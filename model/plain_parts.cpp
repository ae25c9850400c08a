#include "model/plain_parts.hpp"

#include <algorithm>
#include <cmath>

#include "model/bounds.hpp"
#include "model/flux_law.hpp"

namespace cb {

// A box around the current inputs, and whether the bounds vouch for it: a
// sixteenth of each concentration either way, U to within 1/64 and half its
// distance from 0 (where exp(U) - 1 vanishes), and exp(U) over that with
// slack for the library's rounding.
bool make_plain_parts_box(const BasicModelParams<double>& p, const CellState& s, double exp_u,
                          PlainPartsBox& box) {
  const std::array<double, PlainPartsBox::kInputs> x = box_inputs(s, exp_u);
  constexpr double kShare = 1.0 / 16.0;
  for (int i = 0; i < 4; ++i) {
    box.lo[i] = x[i] - std::fabs(x[i]) * kShare;
    box.hi[i] = x[i] + std::fabs(x[i]) * kShare;
  }
  const double reach = std::min(1.0 / 64.0, std::fabs(x[4]) / 2.0);
  box.lo[4] = x[4] - reach;
  box.hi[4] = x[4] + reach;
  box.lo[5] = std::exp(box.lo[4]) * (1.0 - 0x1p-50);
  box.hi[5] = std::exp(box.hi[4]) * (1.0 + 0x1p-50);

  bounds_refused = false;
  const BasicModelParams<Bounds> bp = params_as<Bounds>(p);
  BasicCellState<Bounds> bs{};
  bs.na = Bounds::between(box.lo[0], box.hi[0]);
  bs.k = Bounds::between(box.lo[1], box.hi[1]);
  bs.l = Bounds::between(box.lo[2], box.hi[2]);
  bs.cl = Bounds::between(box.lo[3], box.hi[3]);
  const Bounds U = Bounds::between(box.lo[4], box.hi[4]);
  const Bounds exp_bounds = Bounds::between(box.lo[5], box.hi[5]);
  const RateParts<Bounds> parts = rate_parts(bp, bs, U, exp_bounds);
  bool marked = false;
  for (const Bounds& b :
       {parts.j.jna, parts.j.jk, parts.j.jl, parts.j.jcl, parts.AV, parts.VA, parts.z})
    marked |= b.may_be_flushed();
  for (int k = 0; k < kIons; ++k)
    marked |= parts.share[k].may_be_flushed() || parts.kept[k].may_be_flushed() ||
              parts.others[k].may_be_flushed();
  // exp(U) as the checked step holds it: within the range.
  const bool exp_in_range = box.lo[5] >= REAL_MIN && box.hi[5] <= REAL_MAX;
  box.proven = !bounds_refused && !marked && exp_in_range && inside_box(box, s, exp_u);
  return box.proven;
}

bool renew_plain_parts_box(const BasicModelParams<double>& p, const CellState& s, double exp_u,
                           PlainPartsBox& box) {
  box.proven = false;
  if (box.wait > 0) {
    --box.wait;
    return false;
  }
  if (make_plain_parts_box(p, s, exp_u, box)) {
    box.next_wait = PlainPartsBox::kFirstWait;
    return true;
  }
  box.wait = box.next_wait;
  box.next_wait = std::min(box.next_wait * 2, PlainPartsBox::kLongestWait);
  return false;
}

}  // namespace cb
