#pragma once
// Named blocks in a TOML file: [block.NAME] tables, each with `set` and
// `scale` tables of the pathways' constants, as a protocol's stage has
// them. The classic ones (ouabain, bumetanide) are there without a table;
// a table of the same name defines one again.

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

#include "model/observables.hpp"

namespace cb::experiment {

struct BlockError {
  int line = 0;
  std::string message;
};

// The standard blocks with those of `node` (the value of the key "block")
// in place or added; an error names its line.
std::optional<BlockError> read_blocks(const toml::node& node, std::vector<Block>& blocks);

}  // namespace cb::experiment
