#include "fit/observable.hpp"

#include <array>

#include "run/results_layout.hpp"

namespace cb::fit {

namespace {

constexpr std::array<const char*, kIons> kIonNames = {"Na", "K", "Li", "Cl"};
constexpr std::array<const char*, kIons> kConcentrationNames = {"na", "k", "l", "cl"};
constexpr std::array<const char*, kIons> kNetNames = {"jna", "jk", "jl", "jcl"};
constexpr std::array<const char*, 3> kDirectionNames = {"net", "in", "out"};

}  // namespace

std::optional<Observable> observable_named(std::string_view name) {
  Observable o;
  o.name = std::string(name);
  if (name == "U_mV") return o;
  if (name == "VA") return o.quantity = Quantity::kVolume, o;
  if (name == "z") return o.quantity = Quantity::kCharge, o;
  if (name == "AV") return o.quantity = Quantity::kImpermeant, o;
  if (name == "osor") return o.quantity = Quantity::kOsor, o;
  for (int i = 0; i < kIons; ++i) {
    o.ion = static_cast<Ion>(i);
    if (name == kConcentrationNames[i]) return o.quantity = Quantity::kConcentration, o;
    if (name == kNetNames[i]) return o.quantity = Quantity::kNet, o;
  }
  // ION.PATHWAY.DIRECTION, as the CSV's pathway columns.
  const std::size_t first = name.find('.');
  const std::size_t second = first == std::string_view::npos ? first : name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view ion = name.substr(0, first);
  const std::string_view pathway = name.substr(first + 1, second - first - 1);
  const std::string_view direction = name.substr(second + 1);
  o.quantity = Quantity::kPathway;
  bool found = false;
  for (int i = 0; i < kIons; ++i)
    if (ion == kIonNames[i]) o.ion = static_cast<Ion>(i), found = true;
  if (!found) return std::nullopt;
  found = false;
  for (int w = 0; w < kPathways; ++w)
    if (pathway == layout::kPathwayNames[w]) o.pathway = static_cast<Pathway>(w), found = true;
  if (!found) return std::nullopt;
  found = false;
  for (int d = 0; d < 3; ++d)
    if (direction == kDirectionNames[d]) o.direction = static_cast<FluxDirection>(d), found = true;
  if (!found) return std::nullopt;
  return o;
}

std::string observable_names() {
  std::string pathways;
  for (std::string_view w : layout::kPathwayNames)
    pathways += (pathways.empty() ? "" : " ") + std::string(w);
  return "U_mV na k l cl VA z AV jna jk jl jcl osor, and ION.PATHWAY.in, .out or .net (ions Na "
         "K Li Cl; pathways " +
         pathways + ")";
}

}  // namespace cb::fit
