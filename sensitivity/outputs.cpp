#include "sensitivity/outputs.hpp"

#include <cmath>

#include "model/observe.hpp"

namespace cb::sensitivity {

namespace {

// The lab's OSOR, as the steady JSON names it: the K influx ouabain removes
// over what it leaves, each at its own zero-current potential.
constexpr std::string_view kLabOsor = "lab_osor";
constexpr const char* kLabOsorObservable = "K.in[-ouabain]/K.in[ouabain]";
// The experiment CSV's order of the directions.
constexpr const char* kDirectionNames[3] = {"in", "out", "net"};

Output observed(const std::string& name, const std::string& as) {
  std::optional<Observable> o = observable_named(as, standard_blocks());
  // The names are those of the lists here.
  return Output{name, std::make_shared<const Observable>(std::move(*o))};
}

}  // namespace

const std::vector<Output>& all_outputs() {
  static const std::vector<Output> all = [] {
    std::vector<Output> out;
    for (const char* name : {"na", "k", "l", "cl", "U_mV", "V_rel", "VA", "osor"})
      out.push_back(observed(name, name));
    out.push_back(observed(std::string(kLabOsor), kLabOsorObservable));
    Output slowest;
    slowest.name = "slowest_time";
    slowest.slowest_time = true;
    out.push_back(slowest);
    for (std::string_view ion : kIonLabels)
      out.push_back(observed(std::string(ion) + ".in", std::string(ion) + ".in"));
    for (std::string_view ion : kIonLabels)
      for (std::string_view pathway : kPathwayLabels)
        for (const char* d : kDirectionNames) {
          const std::string name = std::string(ion) + "." + std::string(pathway) + "." + d;
          out.push_back(observed(name, name));
        }
    return out;
  }();
  return all;
}

std::optional<Output> output_named(std::string_view name) {
  for (const Output& o : all_outputs())
    if (o.name == name) return o;
  std::optional<Observable> o = observable_named(name, standard_blocks());
  if (!o) return std::nullopt;
  return Output{std::string(name), std::make_shared<const Observable>(std::move(*o))};
}

std::string output_names() {
  return "na k l cl U_mV V_rel VA osor lab_osor slowest_time, or any observable of the "
         "steady JSON and the fit: " +
         observable_names();
}

std::vector<int> all_constants() {
  std::vector<int> out;
  for (int i = 0; i < kParamReals; ++i)
    out.push_back(i);
  return out;
}

std::vector<int> pathway_constants() {
  std::vector<int> out;
  for (int i = constant_index("alpha"); i < kParamReals; ++i)
    out.push_back(i);
  return out;
}

int constant_index(std::string_view name) {
  for (int i = 0; i < kParamReals; ++i)
    if (name == kParamFields<double>[i].name) return i;
  return -1;
}

double steady_output(const Output& o, const BasicModelParams<double>& p,
                     const steady::SteadyState& state) {
  if (o.slowest_time) return state.slowest_time.value_or(std::nan(""));
  return observe(o.observable(), p, state.state, initial_volume(p));
}

}  // namespace cb::sensitivity
