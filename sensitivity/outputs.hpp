#pragma once
// What the sensitivities are of: the lab's observables of model/observables.hpp
// (formed through model/observe.hpp over any number type, so that their
// derivatives come through the same code as the fit's) and the slowest
// relaxation time, named as the steady JSON and the experiment CSV name them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/flux_law.hpp"
#include "model/observables.hpp"
#include "steady/steady_state.hpp"

namespace cb::sensitivity {

struct Output {
  std::string name;
  // What it is, for all but the slowest time; shared, as the reports copy
  // the outputs.
  std::shared_ptr<const Observable> what = std::make_shared<const Observable>();
  bool slowest_time = false;  // at a steady state only

  const Observable& observable() const { return *what; }
};

// U changes sign: its coefficients (also under a block) are d U_mV / d ln p;
// every other output's are d ln y / d ln p.
inline bool log_scaled(const Output& o) {
  return o.slowest_time || o.observable().quantity != Quantity::kPotential;
}

// Every output of the local reports, in their order: na k l cl U_mV V_rel VA
// osor lab_osor slowest_time, each ion's total influx ION.in, and every
// entry of the flux tables ION.PATHWAY.in/.out/.net.
const std::vector<Output>& all_outputs();
// By name: those of all_outputs(), or any observable model/observables.hpp
// names with the standard blocks (K.net, na_amount, U_mV[ouabain], ...).
std::optional<Output> output_named(std::string_view name);
std::string output_names();  // for messages
// What an analysis reports where its ranges name no outputs.
std::vector<std::string> default_output_names();

// The constants: the data file's 24 reals in its order.
std::vector<int> all_constants();
// The pathway constants alpha ... knn, those a fit may change.
std::vector<int> pathway_constants();
// The real of the data file a name names (field_named: aliases too), or -1.
int constant_index(std::string_view name);

// V_rel's reference at a steady state: the volume of the data file's
// initial cell, where the batch program's run to the steady state starts.
template <class T>
T initial_volume(const BasicModelParams<T>& p) {
  BasicCellState<T> initial{};
  initial_cell(p, initial);
  return initial.VA;
}

// The value of any output at a converged steady state (NaN where it is
// undefined: OSOR with no other K influx, the slowest time of an unstable
// state).
double steady_output(const Output& o, const BasicModelParams<double>& p,
                     const steady::SteadyState& state);

}  // namespace cb::sensitivity
