/*
 * Builds the table of quantities whose sensitivities can be reported, and turns names into outputs
 * or constant indices. The table is formed once, each entry but the slowest time pairing a name
 * with an observable parsed from text, so that values later come from the shared observe code.
 * Name lookup tries the table first and then the wider grammar of observables. Constants are
 * passed around as indices into the data file's fields.
 */
#include "sensitivity/outputs.hpp"

#include <cmath>

#include "model/names.hpp"
#include "model/observe.hpp"

namespace cb::sensitivity {

namespace {

// The lab's OSOR under the steady JSON's name: the K influx ouabain removes
// over what it leaves, each at its own zero-current potential.
std::string lab_osor_observable() {
  // With K as the symbol and in as the direction this gives K.in[-ouabain]/K.in[ouabain], a ratio
  // that the parser of observables reads like any other name.
  const std::string k_in =
      std::string(names_of(Ion::kK).symbol) + "." + std::string(names_of(FluxDirection::kIn).name);
  return k_in + "[-ouabain]/" + k_in + "[ouabain]";
}

Output observed(std::string_view name, const std::string& as) {
  // The result is dereferenced unchecked below, so a name passed here must be one observable_named
  // accepts.
  std::optional<Observable> o = observable_named(as, standard_blocks());
  // The names are those of the tables here.
  return Output{std::string(name), std::make_shared<const Observable>(std::move(*o))};
}

}  // namespace

const std::vector<Output>& all_outputs() {
  // Built at the first call, which the language makes safe between threads, and never changed
  // afterwards, so returned references stay valid.
  static const std::vector<Output> all = [] {
    std::vector<Output> out;
    for (const IonName& ion : kIonNames)
      out.push_back(observed(ion.name, std::string(ion.name)));
    for (std::string_view name :
         {names::kPotentialMv, names::kRelativeVolume, names::kVolume, names::kOsor})
      out.push_back(observed(name, std::string(name)));
    out.push_back(observed(steady_key::kLabOsor, lab_osor_observable()));
    // This entry keeps the default observable, which does not describe it; code must test
    // slowest_time before using observable().
    Output slowest;
    slowest.name = std::string(steady_key::kSlowestTime);
    slowest.slowest_time = true;
    out.push_back(slowest);
    for (const IonName& ion : kIonNames) {
      const std::string name =
          std::string(ion.symbol) + "." + std::string(names_of(FluxDirection::kIn).name);
      out.push_back(observed(name, name));
    }
    for (Ion ion : kAllIons)
      for (int w = 0; w < kPathways; ++w)
        for (FluxDirection d : kCourseDirections) {
          const std::string name = pathway_column(ion, static_cast<Pathway>(w), d);
          out.push_back(observed(name, name));
        }
    return out;
  }();
  return all;
}

std::optional<Output> output_named(std::string_view name) {
  // The table goes first because slowest_time is no observable and lab_osor stands for a longer
  // expression.
  for (const Output& o : all_outputs())
    if (o.name == name) return o;
  std::optional<Observable> o = observable_named(name, standard_blocks());
  if (!o) return std::nullopt;
  return Output{std::string(name), std::make_shared<const Observable>(std::move(*o))};
}

std::string output_names() {
  std::string names;
  for (const Output& o : all_outputs()) {
    // Stops at the first total flux, so the message does not spell out the long flux tables that
    // follow.
    if (o.observable().quantity == Quantity::kTotal) break;
    names += o.name + " ";
  }
  names.pop_back();
  return names + ", or any observable of the steady JSON and the fit: " + observable_names();
}

std::vector<std::string> default_output_names() {
  std::vector<std::string> out;
  for (std::string_view name : {names_of(Ion::kNa).name, names_of(Ion::kK).name,
                                names_of(Ion::kCl).name, names::kPotentialMv, names::kVolume})
    out.emplace_back(name);
  return out;
}

std::vector<int> all_constants() {
  std::vector<int> out;
  for (int i = 0; i < kParamReals; ++i)
    out.push_back(i);
  return out;
}

std::vector<int> pathway_constants() {
  std::vector<int> out;
  for (int i = 0; i < kParamReals; ++i)
    if (is_fittable(i)) out.push_back(i);
  return out;
}

int constant_index(std::string_view name) {
  const std::optional<int> field = field_named(name);
  // A field past the reals is refused like an unknown name, since callers use the index in
  // kParamFields<Real>.
  return field && *field < kParamReals ? *field : -1;
}

double steady_output(const Output& o, const BasicModelParams<double>& p,
                     const steady::SteadyState& state) {
  // A missing time becomes NaN, which cannot be mistaken for a relaxation time of zero.
  if (o.slowest_time) return state.slowest_time.value_or(std::nan(""));
  return observe(o.observable(), p, state.state, initial_volume(p));
}

}  // namespace cb::sensitivity
