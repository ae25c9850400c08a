#pragma once
// The membrane potential in plain doubles, for the tools that integrate the
// model with steppers of their own. Without a guess it is the batch
// program's own search (the lowest sign change of the zero-current balance in
// its scan range, then Brent's method); with the potential of a nearby state
// as a guess it brackets the root within one scan step of the guess and
// solves there, falling back to the full search when that bracket does not
// hold.

#include <optional>
#include <string>

#include "model/cell.hpp"

namespace cb {

struct PlainPotential {
  std::optional<double> U;  // nothing when there is no sign change in the range
  std::string why;          // then: why not
  int evaluations = 0;      // of the balance, in the warm solve
};

PlainPotential plain_membrane_potential(const BasicModelParams<double>& p,
                                        const BasicCellState<double>& s,
                                        std::optional<double> guess = std::nullopt);

// The same root from the potential of a nearby state, for an integrator's
// many evaluations of the rates: Newton's method from the guess while it
// stays within one scan step of it, the warm solve above where it does not
// converge there. Exact to rounding, as the warm solve is.
PlainPotential newton_membrane_potential(const BasicModelParams<double>& p,
                                         const BasicCellState<double>& s,
                                         std::optional<double> guess);

}  // namespace cb
