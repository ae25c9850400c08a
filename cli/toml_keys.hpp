#pragma once
// How deep the keys of a TOML text go, counted before it is parsed: the
// parser recurses once per part of a dotted key, so a key of tens of
// thousands of parts (a.a.a... or [a.a.a...]) would overflow the stack.
// Nested arrays and inline tables it limits itself, at 256.

#include <optional>
#include <string>
#include <string_view>

namespace cb::cli {

// Keys of the programs' files are two or three parts deep.
inline constexpr int kMaxTomlKeyDepth = 128;

// The line of the first key deeper than `limit` parts, counting the parts of
// its table header, of the keys of the inline tables around it, and its own;
// nothing when there is none. A text that is not TOML is scanned up to where
// it stops being TOML: the parser stops there too.
std::optional<int> too_deep_toml_key(std::string_view text, int limit = kMaxTomlKeyDepth);
// What is wrong there, for the message after the file and line.
std::string too_deep_toml_key_message();

}  // namespace cb::cli
