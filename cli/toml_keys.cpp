#include "cli/toml_keys.hpp"

#include <cstddef>
#include <string>

namespace cb::cli {

namespace {

// The parser gives up beyond this nesting of arrays and inline tables, so
// the scan need not look deeper (and its own recursion stays short).
constexpr int kMostNesting = 300;

// A scan that follows TOML's structure far enough to know where keys are:
// strings and comments are skipped, table headers and the keys of key/value
// pairs (at the top and in inline tables) are counted part by part. It is
// more lenient than the parser (newlines and trailing commas in inline
// tables, any byte above 0x7F in a bare key), so that it never stops before
// the parser would.
class Scan {
 public:
  Scan(std::string_view text, int limit) : s_(text), limit_(limit) {}

  std::optional<int> run() {
    int header = 0;
    while (!stopped()) {
      skip_space_and_lines();
      if (at_end()) break;
      if (s_[i_] == '[') {
        ++i_;
        const bool array = more() && s_[i_] == '[';
        if (array) ++i_;
        const int parts = key();
        if (parts < 0) break;
        header = parts;
        deeper(header);
        skip_blanks();
        if (!eat(']') || (array && !eat(']'))) break;
      } else {
        const int parts = key();
        if (parts < 0) break;
        deeper(header + parts);
        skip_blanks();
        if (!eat('=')) break;
        if (!value(header + parts, 0)) break;
      }
      // The rest of the line: blanks and a comment.
      skip_blanks();
      skip_comment();
      if (more() && s_[i_] != '\n' && s_[i_] != '\r') break;
    }
    return found_;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  bool more() const { return i_ < s_.size(); }
  bool stopped() const { return found_.has_value(); }

  bool eat(char c) {
    if (!more() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  void deeper(int depth) {
    if (depth > limit_ && !found_) found_ = line_;
  }

  void skip_blanks() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t'))
      ++i_;
  }

  void skip_comment() {
    if (!more() || s_[i_] != '#') return;
    while (more() && s_[i_] != '\n')
      ++i_;
  }

  void skip_space_and_lines() {
    for (;;) {
      skip_blanks();
      skip_comment();
      if (more() && (s_[i_] == '\n' || s_[i_] == '\r')) {
        if (s_[i_] == '\n') ++line_;
        ++i_;
        continue;
      }
      return;
    }
  }

  static bool is_bare(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || u >= 0x80;
  }

  // A string at i_ ('"' or '\''), single- or multi-line; false when it does
  // not end.
  bool string(bool allow_multiline) {
    const char quote = s_[i_];
    const bool basic = quote == '"';
    const bool multiline =
        allow_multiline && i_ + 2 < s_.size() && s_[i_ + 1] == quote && s_[i_ + 2] == quote;
    i_ += multiline ? 3 : 1;
    while (more()) {
      const char c = s_[i_];
      if (basic && c == '\\') {
        // The escaped byte, unless it ends the line (counted below).
        i_ += i_ + 1 < s_.size() && s_[i_ + 1] != '\n' ? 2 : 1;
        continue;
      }
      if (c == '\n') {
        if (!multiline) return false;
        ++line_;
      }
      if (c == quote) {
        if (!multiline) {
          ++i_;
          return true;
        }
        // Up to two quotes may stand just inside the closing three.
        std::size_t run = 0;
        while (i_ + run < s_.size() && s_[i_ + run] == quote && run < 5)
          ++run;
        if (run >= 3) {
          i_ += run;
          return true;
        }
        i_ += run;
        continue;
      }
      ++i_;
    }
    return false;
  }

  // A key's parts (bare or quoted, joined by dots with blanks around); -1
  // when no key is there.
  int key() {
    int parts = 0;
    for (;;) {
      skip_blanks();
      if (!more()) return -1;
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        if (!string(false)) return -1;
      } else if (is_bare(c)) {
        while (more() && is_bare(s_[i_]))
          ++i_;
      } else {
        return -1;
      }
      ++parts;
      skip_blanks();
      if (!eat('.')) return parts;
    }
  }

  // A value whose tables lie `depth` keys deep, `nesting` arrays and inline
  // tables in.
  bool value(int depth, int nesting) {
    skip_blanks();
    if (!more() || nesting > kMostNesting) return false;
    const char c = s_[i_];
    if (c == '"' || c == '\'') return string(true);
    if (c == '[') return array(depth, nesting + 1);
    if (c == '{') return inline_table(depth, nesting + 1);
    // A number, a date, a boolean: up to what ends a value.
    const std::size_t start = i_;
    while (more() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != '#' &&
           s_[i_] != '\n' && s_[i_] != '\r')
      ++i_;
    return i_ > start;
  }

  bool array(int depth, int nesting) {
    ++i_;
    for (;;) {
      skip_space_and_lines();
      if (eat(']')) return true;
      if (!value(depth, nesting) || stopped()) return false;
      skip_space_and_lines();
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool inline_table(int depth, int nesting) {
    ++i_;
    for (;;) {
      skip_space_and_lines();
      if (eat('}')) return true;
      const int parts = key();
      if (parts < 0) return false;
      deeper(depth + parts);
      if (stopped()) return false;
      skip_blanks();
      if (!eat('=') || !value(depth + parts, nesting) || stopped()) return false;
      skip_space_and_lines();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  std::string_view s_;
  int limit_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::optional<int> found_;
};

}  // namespace

std::optional<int> too_deep_toml_key(std::string_view text, int limit) {
  return Scan(text, limit).run();
}

std::string too_deep_toml_key_message() {
  return "a key nested more than " + std::to_string(kMaxTomlKeyDepth) +
         " deep (each part of a dotted key, of its [table] name and of the keys of the inline "
         "tables around it counts)";
}

}  // namespace cb::cli
