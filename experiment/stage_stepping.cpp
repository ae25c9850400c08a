/*
 * Builds a full state from four concentrations, and tests whether a state is still physical and
 * words the reason when not.
 */
#include "experiment/stage_stepping.hpp"

#include <sstream>

#include "model/flux_law.hpp"
#include "model/names.hpp"

namespace cb::experiment::detail {

BasicCellState<double> with_concentrations(const BasicModelParams<double>& p, double na, double k,
                                           double l, double cl) {
  BasicCellState<double> s{};
  s.na = na, s.k = k, s.l = l, s.cl = cl;
  // AV needs the concentrations, VA needs AV, and z needs VA, so the order is fixed; U is not
  // computed here.
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
  return s;
}

bool left_domain(const BasicCellState<double>& s, double slack) {
  // The negated test also catches a NaN AV. With slack 1e-9, na = -1e-12 still passes.
  return s.na < -slack || s.k < -slack || s.l < -slack || s.cl < -slack || !(s.AV > 0.0);
}

std::string domain_message(const BasicCellState<double>& s) {
  if (!(s.AV > 0.0)) return "AV was driven to 0: the cell swells without bound";
  // Must keep the order of kIonNames, which the loop indexes alongside.
  const double values[] = {s.na, s.k, s.l, s.cl};
  static_assert(std::size(values) == kIons);
  for (int i = 0; i < kIons; ++i)
    if (values[i] < 0.0) return std::string(kIonNames[i].symbol) + " was driven below 0";
  return "the state left the physical domain";
}

}  // namespace cb::experiment::detail
