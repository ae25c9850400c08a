#pragma once
// Text that is safe to show or to store: control bytes made visible, words
// quoted for messages, fields quoted for CSV.

#include <cstddef>
#include <string>
#include <string_view>

namespace cb {

// The text with each control byte (below 0x20, and 0x7F) written as \xNN, so
// that nothing typed or read can move the terminal or forge a line.
std::string escape_control_bytes(std::string_view text);

// A word for a message: in double quotes, at most `max` bytes of it ("..."
// after a cut one), control bytes escaped.
std::string quoted_word(std::string_view word, std::size_t max = 40);

// A CSV field: as it is, or in double quotes (inner quotes doubled) where it
// holds a comma, a quote or a line end.
std::string csv_field(std::string_view text);
// The same field added to `out`.
void append_csv_field(std::string& out, std::string_view text);

}  // namespace cb
