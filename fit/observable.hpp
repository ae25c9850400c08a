#pragma once
// What a measurement observes: one of the model's observables (see
// model/observables.hpp), formed from a state through the one flux law over
// any number type, so that its derivatives come from the same code as its
// value.

#include "model/observe.hpp"

namespace cb::fit {

using cb::Block;
using cb::Observable;
using cb::Quantity;

// AV, VA and z from the concentrations, as a time course forms them.
template <class P, class T>
void complete_state(const BasicModelParams<P>& p, BasicCellState<T>& s) {
  s.AV = impermeant_concentration(p, s, SubtractionOrder::kLiThenCl);
  s.VA = relative_volume(s.AV);
  s.z = impermeant_charge(s, s.VA);
}

}  // namespace cb::fit
