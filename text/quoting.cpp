/*
 * Copies text byte by byte into forms for messages and CSV, escaping or quoting where needed.
 */
#include "text/quoting.hpp"

#include <cstdio>

namespace cb {

std::string escape_control_bytes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and get escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoted_word(std::string_view word, std::size_t max) {
  // Cutting before escaping makes max count input bytes; each escaped byte then grows to four
  // characters.
  std::string out = "\"" + escape_control_bytes(word.substr(0, max)) + "\"";
  if (word.size() > max) out += "...";
  return out;
}

void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (const char c : text) {
    // For example, a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(std::string_view text) {
  std::string field;
  append_csv_field(field, text);
  return field;
}

}  // namespace cb
