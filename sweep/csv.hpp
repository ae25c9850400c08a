#pragma once
// The sweep's CSV: one line per variant, ordered by variant index, every real
// in round-trip exact text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/run.hpp"

namespace cb::sweep {

// The header line (without its line end) for these varied columns.
std::string csv_header(const std::vector<std::string>& varied_columns);

// How a run ended, as the "end" column shows it.
std::string end_text(const RunOutcome& outcome);

// One row (without its line end). `varied` holds the texts of the varied
// columns, already in CSV form.
std::string csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                    const RunOutcome& outcome);

// A field quoted where CSV needs it.
std::string csv_field(std::string_view text);

// The index at the start of a row, or nothing if the row does not start with one.
std::optional<std::uint64_t> row_index(std::string_view row);

}  // namespace cb::sweep
