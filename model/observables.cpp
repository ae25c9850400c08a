/*
 * Parses the text name of an observable into an Observable and composes the names that the parser
 * takes. observable_named splits a ratio at its slash, one_observable takes off a bracketed block
 * and looks it up in the caller's list, and simple_observable matches the rest against the name
 * tables. lab_observables uses both directions: it writes its column names as text, then parses
 * them back. No value is computed here; a name that does not parse gives nullopt and a reason.
 */
#include "model/observables.hpp"

#include <algorithm>
#include <array>

#include "model/names.hpp"

namespace cb {

namespace {

// Strips spaces only, so a tab stays part of the name; the result still points into the caller's
// text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  return text;
}

std::optional<Ion> ion_labelled(std::string_view label) {
  for (int i = 0; i < kIons; ++i)
    if (label == kIonNames[i].symbol) return static_cast<Ion>(i);
  return std::nullopt;
}

std::optional<FluxDirection> direction_named(std::string_view name) {
  for (int d = 0; d < kDirections; ++d)
    if (name == kDirectionNames[d].name) return static_cast<FluxDirection>(d);
  return std::nullopt;
}

std::string amount_name(Ion ion) {
  return std::string(names_of(ion).name) + std::string(names::kAmountSuffix);
}

// A name without block or ratio.
std::optional<Observable> simple_observable(std::string_view name) {
  Observable o;
  o.name = std::string(name);
  // U_mV returns with no quantity set, so it relies on the one a new Observable starts with.
  if (name == names::kPotentialMv) return o;
  if (name == names::kVolume) return o.quantity = Quantity::kVolume, o;
  if (name == names::kCharge) return o.quantity = Quantity::kCharge, o;
  if (name == names::kImpermeant) return o.quantity = Quantity::kImpermeant, o;
  if (name == names::kRelativeVolume) return o.quantity = Quantity::kRelativeVolume, o;
  if (name == names::kOsor) return o.quantity = Quantity::kOsor, o;
  for (Ion ion : kAllIons) {
    // Set before the comparisons so that a match returns with its ion; when none matches, the last
    // ion is left here and the dotted forms below overwrite it.
    o.ion = ion;
    if (name == names_of(ion).name) return o.quantity = Quantity::kConcentration, o;
    if (name == names_of(ion).net_flux) return o.quantity = Quantity::kNet, o;
    if (name == amount_name(ion)) return o.quantity = Quantity::kAmount, o;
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
  // In "Na.PUMPN.in" the dots are at 2 and 8, so this takes 5 characters from 3, "PUMPN", and the
  // direction is "in". A third dot would fall into the direction and be refused.
  const std::string_view pathway = name.substr(first + 1, second - first - 1);
  const std::optional<FluxDirection> d = direction_named(name.substr(second + 1));
  if (!d) return std::nullopt;
  for (int w = 0; w < kPathways; ++w)
    if (pathway == kPathwayNames[w].name) {
      o.quantity = Quantity::kPathway;
      o.pathway = static_cast<Pathway>(w);
      o.direction = *d;
      return o;
    }
  return std::nullopt;
}

// kRatio needs no place here: blocks are parsed on each side of a ratio, before the two are
// joined.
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
  // A bracket was found, so the name is not empty and back() is valid; requiring a closing bracket
  // last also keeps the length computed below from wrapping.
  if (name.back() != ']') {
    why =
        "\"" + std::string(name) + "\": a block is named in brackets at the end, as K.in[ouabain]";
    return std::nullopt;
  }
  // "K.in[-ouabain]" has 14 characters and its bracket at 4, so this takes 8 from 5, "-ouabain";
  // the minus selects kRemoved and is dropped before the lookup.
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
  // simple_observable named it after the base alone; the full text keeps "K.in" and
  // "K.in[ouabain]" apart.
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
  // The name must stand in kFieldNames, as the result is dereferenced directly. Looking fields up
  // by name keeps the blocks right if the table's order changes.
  auto field = [](std::string_view name) { return *field_named(name); };
  return {Block{"ouabain", {{field("beta"), 0.0, false}, {field("alpha"), 0.0, false}}},
          Block{"bumetanide", {{field("inkcc"), 0.0, false}, {field("ilkcc"), 0.0, false}}}};
}

bool block_may_change(int field) {
  // The range is tested first because is_fittable indexes kFieldNames without a check.
  return field >= 0 && field < kFieldCount && is_fittable(field);
}

std::string total_name(Ion ion, FluxDirection direction) {
  return std::string(names_of(ion).symbol) + "." + std::string(names_of(direction).name);
}

std::string blocked_name(std::string_view name, std::string_view block, BlockUse use) {
  if (use == BlockUse::kNone) return std::string(name);
  return std::string(name) + "[" + (use == BlockUse::kRemoved ? "-" : "") + std::string(block) +
         "]";
}

std::string influx_ratio_name(std::string_view block) {
  // For ouabain this gives "K.in[-ouabain]/K.in[ouabain]", the influx the block removes over the
  // influx left under it.
  const std::string k_in = total_name(Ion::kK, FluxDirection::kIn);
  return blocked_name(k_in, block, BlockUse::kRemoved) + "/" +
         blocked_name(k_in, block, BlockUse::kUnder);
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
    // The right side is parsed only after the left succeeds, so the reason tells of the first side
    // that failed.
    std::optional<Observable> under =
        over ? one_observable(trimmed(name.substr(slash + 1)), blocks, reason) : std::nullopt;
    if (over && under) {
      out.emplace();
      out->quantity = Quantity::kRatio;
      out->ratio = {std::move(*over), std::move(*under)};
    }
  }
  // The result carries the caller's text untrimmed; the two sides of a ratio keep their own
  // trimmed names.
  if (out) out->name = std::string(name);
  if (!out && why != nullptr) *why = reason;
  return out;
}

std::string observable_names() {
  auto listed = [](const auto& table, auto key) {
    std::string list;
    for (const auto& entry : table)
      list += (list.empty() ? "" : " ") + std::string(entry.*key);
    return list;
  };
  std::string names(names::kPotentialMv);
  for (const IonName& ion : kIonNames)
    names += " " + std::string(ion.name);
  for (std::string_view name :
       {names::kVolume, names::kCharge, names::kImpermeant, names::kRelativeVolume})
    names += " " + std::string(name);
  for (Ion ion : kAllIons)
    names += " " + amount_name(ion);
  for (const IonName& ion : kIonNames)
    names += " " + std::string(ion.net_flux);
  names += " " + std::string(names::kOsor);
  std::string directions;
  // With the course's order of in, out and net this makes ".in, .out or .net".
  for (std::size_t d = 0; d < kCourseDirections.size(); ++d)
    directions += std::string(d == 0                             ? "."
                              : d + 1 < kCourseDirections.size() ? ", ."
                                                                 : " or .") +
                  std::string(names_of(kCourseDirections[d]).name);
  return names + ", ION" + directions + " (the ion's total over all pathways) and ION.PATHWAY" +
         directions + " (ions " + listed(kIonNames, &IonName::symbol) + "; pathways " +
         listed(kPathwayNames, &PathwayName::name) + "); after a flux or " +
         std::string(names::kPotentialMv) +
         ", [block] under a block and [-block] what the block removes; A / B, the ratio of two";
}

std::vector<Observable> lab_observables(const std::vector<Block>& blocks) {
  // The order of the names is the order of the result: 1 volume, 4 amounts and 12 totals, then 26
  // for each block (1 potential, 12 removed, 12 under, 1 ratio). The two standard blocks give 17 +
  // 52 = 69.
  std::vector<std::string> names = {std::string(names::kRelativeVolume)};
  for (Ion ion : kAllIons)
    names.push_back(amount_name(ion));
  auto totals = [&](std::string_view block, BlockUse use) {
    for (Ion ion : kAllIons)
      for (FluxDirection d : kCourseDirections)
        names.push_back(blocked_name(total_name(ion, d), block, use));
  };
  totals("", BlockUse::kNone);
  for (const Block& b : blocks) {
    names.push_back(blocked_name(names::kPotentialMv, b.name, BlockUse::kUnder));
    totals(b.name, BlockUse::kRemoved);
    totals(b.name, BlockUse::kUnder);
    names.push_back(influx_ratio_name(b.name));
  }
  std::vector<Observable> out;
  // Going through the parser gives a column the same meaning as that name passed to
  // observable_named. The blocks must be the list the names were made from, since column expects
  // each name to parse.
  for (const std::string& name : names)
    out.push_back(column(name, blocks));
  return out;
}

}  // namespace cb
