/*
 * Reads the `block` value of a TOML file into a list of blocks that begins with the standard ones.
 * The tables are taken in the order they stand in the text; each goes from a check of its name
 * through its `set` and `scale` entries to a finished block, which replaces the one of the same
 * name or is appended. The first problem found ends the reading, with the line of the node at
 * fault.
 */
#include "experiment/blocks.hpp"

#include <algorithm>
#include <cmath>

#include "model/names.hpp"
#include "text/quoting.hpp"

namespace cb::experiment {

namespace {

int line_of(const toml::node& node) {
  return static_cast<int>(node.source().begin.line);
}

std::string changeable_names() {
  return field_names([](int field) { return block_may_change(field); });
}

// A block's name goes into observables' names between brackets.
bool usable_name(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  // The cast is needed because isalnum is undefined for a negative char, which a UTF-8 byte may
  // be.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

}  // namespace

std::optional<BlockError> read_blocks(const toml::node& node, std::vector<Block>& blocks) {
  // After an error the list still holds these and the blocks read so far, so it is complete only
  // when nothing is returned.
  blocks = standard_blocks();
  const auto* table = node.as_table();
  if (table == nullptr)
    return BlockError{line_of(node),
                      "block must be tables, written [block.NAME] with set = { ... }"};
  // In the order written (toml++ keeps a table's keys sorted).
  std::vector<std::pair<std::string, const toml::node*>> entries;
  for (const auto& [key, value] : *table)
    entries.emplace_back(std::string(key.str()), &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return std::pair{x.line, x.column} < std::pair{y.line, y.column};
  });
  for (const auto& [name, node_of_block] : entries) {
    const toml::node& value = *node_of_block;
    const int line = line_of(value);
    if (!usable_name(name))
      return BlockError{
          line, "a block's name is letters, digits, _ and - (not first), not " + quoted_word(name)};
    const auto* body = value.as_table();
    if (body == nullptr)
      return BlockError{line, "block." + name + " must be a table, written [block." + name + "]"};
    Block block{name, {}};
    for (const auto& [kind_key, changes] : *body) {
      const std::string kind(kind_key.str());
      if (kind != "set" && kind != "scale")
        return BlockError{line_of(changes), "unknown key " + quoted_word(kind) +
                                                " in a block; a block has set and scale"};
      const auto* entries = changes.as_table();
      if (entries == nullptr)
        return BlockError{line_of(changes), kind + " must be a table, such as { beta = 0 }"};
      for (const auto& [field_key, number] : *entries) {
        const std::string field_name(field_key.str());
        const int field = field_named(field_name).value_or(-1);
        if (field < 0 || !block_may_change(field))
          return BlockError{line_of(number), quoted_word(field_name) +
                                                 " cannot change under a block; a block changes "
                                                 "the pathways' constants " +
                                                 changeable_names()};
        // TOML keeps integers and floats apart: `beta = 0` is found only as an integer, `beta =
        // 0.5` only as a float.
        const auto* f = number.as_floating_point();
        const auto* i = number.as_integer();
        if (f == nullptr && i == nullptr)
          return BlockError{line_of(number), kind + "." + field_name + " must be a number"};
        const double x = f != nullptr ? f->get() : static_cast<double>(i->get());
        // TOML allows inf and nan, and nan would pass both comparisons, so isfinite has to catch
        // it.
        if (!std::isfinite(x) || x < 0.0 || x > REAL_MAX)
          return BlockError{line_of(number),
                            kind + "." + field_name + " must be a finite number, 0 or more"};
        // Keys are unique within one table, so a field met again comes from the other one, as in
        // set = { beta = 0 } with scale = { beta = 0.5 }.
        for (const BlockChange& c : block.changes)
          if (c.field == field)
            return BlockError{line_of(number),
                              quoted_word(field_name) + " is both set and scaled in one block"};
        block.changes.push_back({field, x, kind == "scale"});
      }
    }
    if (block.changes.empty())
      return BlockError{line, "block." + name + " changes nothing (give set or scale)"};
    // A redefinition keeps the old block's position but replaces it whole: none of the former
    // changes are merged in.
    const auto same =
        std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.name == name; });
    if (same != blocks.end()) {
      *same = std::move(block);
    } else {
      blocks.push_back(std::move(block));
    }
  }
  return std::nullopt;
}

}  // namespace cb::experiment
