#include "model/observables.hpp"

#include <algorithm>
#include <array>

namespace cb {

namespace {

constexpr std::array<const char*, kIons> kConcentrationNames = {"na", "k", "l", "cl"};
constexpr std::array<const char*, kIons> kNetNames = {"jna", "jk", "jl", "jcl"};
constexpr std::array<const char*, 3> kDirectionNames = {"net", "in", "out"};
// The columns list each ion's totals in this order.
constexpr std::array<FluxDirection, 3> kColumnDirections = {FluxDirection::kIn, FluxDirection::kOut,
                                                            FluxDirection::kNet};

int field_named(std::string_view name) {
  for (int i = 0; i < kParamReals; ++i)
    if (name == kParamFields<double>[i].name) return i;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  return text;
}

std::optional<Ion> ion_labelled(std::string_view label) {
  for (int i = 0; i < kIons; ++i)
    if (label == kIonLabels[i]) return static_cast<Ion>(i);
  return std::nullopt;
}

std::optional<FluxDirection> direction_named(std::string_view name) {
  for (int d = 0; d < 3; ++d)
    if (name == kDirectionNames[d]) return static_cast<FluxDirection>(d);
  return std::nullopt;
}

// A name without block or ratio.
std::optional<Observable> simple_observable(std::string_view name) {
  Observable o;
  o.name = std::string(name);
  if (name == "U_mV") return o;
  if (name == "VA") return o.quantity = Quantity::kVolume, o;
  if (name == "z") return o.quantity = Quantity::kCharge, o;
  if (name == "AV") return o.quantity = Quantity::kImpermeant, o;
  if (name == "V_rel") return o.quantity = Quantity::kRelativeVolume, o;
  if (name == "osor") return o.quantity = Quantity::kOsor, o;
  for (int i = 0; i < kIons; ++i) {
    o.ion = static_cast<Ion>(i);
    if (name == kConcentrationNames[i]) return o.quantity = Quantity::kConcentration, o;
    if (name == kNetNames[i]) return o.quantity = Quantity::kNet, o;
    if (name == std::string(kConcentrationNames[i]) + "_amount")
      return o.quantity = Quantity::kAmount, o;
  }
  // ION.DIRECTION, the total over the pathways, or ION.PATHWAY.DIRECTION.
  const std::size_t first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::optional<Ion> ion = ion_labelled(name.substr(0, first));
  if (!ion) return std::nullopt;
  o.ion = *ion;
  const std::size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos) {
    const std::optional<FluxDirection> d = direction_named(name.substr(first + 1));
    if (!d) return std::nullopt;
    o.quantity = Quantity::kTotal;
    o.direction = *d;
    return o;
  }
  const std::string_view pathway = name.substr(first + 1, second - first - 1);
  const std::optional<FluxDirection> d = direction_named(name.substr(second + 1));
  if (!d) return std::nullopt;
  for (int w = 0; w < kPathways; ++w)
    if (pathway == kPathwayLabels[w]) {
      o.quantity = Quantity::kPathway;
      o.pathway = static_cast<Pathway>(w);
      o.direction = *d;
      return o;
    }
  return std::nullopt;
}

bool changes_under_block(Quantity q) {
  return q == Quantity::kPotential || q == Quantity::kNet || q == Quantity::kPathway ||
         q == Quantity::kTotal || q == Quantity::kOsor;
}

std::string block_names(const std::vector<Block>& blocks) {
  std::string names;
  for (const Block& b : blocks)
    names += (names.empty() ? "" : " ") + b.name;
  return names.empty() ? "none" : names;
}

// A name with an optional [block] or [-block] after it.
std::optional<Observable> one_observable(std::string_view name, const std::vector<Block>& blocks,
                                         std::string& why) {
  const std::size_t open = name.find('[');
  if (open == std::string_view::npos) {
    std::optional<Observable> o = simple_observable(name);
    if (!o) why = "unknown observable \"" + std::string(name) + "\"";
    return o;
  }
  if (name.back() != ']') {
    why =
        "\"" + std::string(name) + "\": a block is named in brackets at the end, as K.in[ouabain]";
    return std::nullopt;
  }
  std::string_view block = name.substr(open + 1, name.size() - open - 2);
  const bool removed = !block.empty() && block.front() == '-';
  if (removed) block.remove_prefix(1);
  const std::string_view base = name.substr(0, open);
  std::optional<Observable> o = simple_observable(base);
  if (!o) {
    why = "unknown observable \"" + std::string(base) + "\" in \"" + std::string(name) + "\"";
    return std::nullopt;
  }
  if (!changes_under_block(o->quantity)) {
    why = "\"" + std::string(base) +
          "\" does not change under a block: a block keeps the cell's composition and changes "
          "the fluxes and the potential";
    return std::nullopt;
  }
  const auto found =
      std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.name == block; });
  if (found == blocks.end()) {
    why = "unknown block \"" + std::string(block) + "\" in \"" + std::string(name) +
          "\"; the blocks are " + block_names(blocks);
    return std::nullopt;
  }
  o->name = std::string(name);
  o->block = *found;
  o->block_use = removed ? BlockUse::kRemoved : BlockUse::kUnder;
  return o;
}

Observable column(const std::string& name, const std::vector<Block>& blocks) {
  std::string why;
  std::optional<Observable> o = observable_named(name, blocks, &why);
  return *o;  // the columns are named from the lists above
}

}  // namespace

std::vector<Block> standard_blocks() {
  auto field = [](const char* name) { return field_named(name); };
  return {Block{"ouabain", {{field("beta"), 0.0, false}, {field("alpha"), 0.0, false}}},
          Block{"bumetanide", {{field("inkcc"), 0.0, false}, {field("ilkcc"), 0.0, false}}}};
}

bool block_may_change(int field) {
  static const int first = field_named("alpha"), last = field_named("knn");
  return field >= first && field <= last;
}

std::optional<Observable> observable_named(std::string_view name, const std::vector<Block>& blocks,
                                           std::string* why) {
  std::string reason;
  std::optional<Observable> out;
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    out = one_observable(trimmed(name), blocks, reason);
  } else {
    std::optional<Observable> over = one_observable(trimmed(name.substr(0, slash)), blocks, reason);
    std::optional<Observable> under =
        over ? one_observable(trimmed(name.substr(slash + 1)), blocks, reason) : std::nullopt;
    if (over && under) {
      out.emplace();
      out->quantity = Quantity::kRatio;
      out->ratio = {std::move(*over), std::move(*under)};
    }
  }
  if (out) out->name = std::string(name);
  if (!out && why != nullptr) *why = reason;
  return out;
}

std::string observable_names() {
  std::string pathways;
  for (std::string_view w : kPathwayLabels)
    pathways += (pathways.empty() ? "" : " ") + std::string(w);
  return "U_mV na k l cl VA z AV V_rel na_amount k_amount l_amount cl_amount jna jk jl jcl "
         "osor, ION.in, .out or .net (the ion's total over all pathways) and ION.PATHWAY.in, "
         ".out or .net (ions Na K Li Cl; pathways " +
         pathways +
         "); after a flux or U_mV, [block] under a block and [-block] what the block removes; "
         "A / B, the ratio of two";
}

std::vector<Observable> lab_observables(const std::vector<Block>& blocks) {
  std::vector<std::string> names = {"V_rel"};
  for (const char* ion : kConcentrationNames)
    names.push_back(std::string(ion) + "_amount");
  auto totals = [&](const std::string& suffix) {
    for (std::string_view ion : kIonLabels)
      for (FluxDirection d : kColumnDirections)
        names.push_back(std::string(ion) + "." + kDirectionNames[static_cast<int>(d)] + suffix);
  };
  totals("");
  for (const Block& b : blocks) {
    names.push_back("U_mV[" + b.name + "]");
    totals("[-" + b.name + "]");
    totals("[" + b.name + "]");
    names.push_back("K.in[-" + b.name + "]/K.in[" + b.name + "]");
  }
  std::vector<Observable> out;
  for (const std::string& name : names)
    out.push_back(column(name, blocks));
  return out;
}

}  // namespace cb
