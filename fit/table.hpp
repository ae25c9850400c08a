#pragma once
// Measurements from a spreadsheet's table, in the long format spreadsheets
// export and parameter-estimation tools share: one measurement a row, with
// the columns `observable`, `value`, `sd`, and optionally `time` (empty or
// absent at a steady state) and `set` (which data set the row belongs to).
// Comma- or tab-separated (a .tsv or .tab file, or a header with tabs and no
// commas), fields optionally in double quotes as spreadsheets write them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cb::fit {

struct TableRow {
  int line = 0;
  std::string set;             // empty without a set column
  std::optional<double> time;  // none where the field is empty or absent
  std::string observable;
  int observable_column = 0;  // for messages, 1 for the first
  int time_column = 0;        // 0 without a time column
  double value = 0.0, sd = 0.0;
};

struct Table {
  std::vector<TableRow> rows;
  bool has_time = false, has_set = false;  // the header's columns
};

struct TableError {
  int line = 0;    // 0 when no line is to blame
  int column = 0;  // 0 when no column is
  std::string message;
};

// At most this many bytes: far beyond any lab's table.
inline constexpr std::uintmax_t kMaxTableBytes = 64u << 20;

// The rows of the table's text, in order; the first error otherwise.
std::optional<TableError> parse_table(const std::string& text, bool tabs, Table& out);

// The same from a file; `tabs` from its name where the header does not say.
std::optional<TableError> read_table(const std::filesystem::path& path, Table& out);

}  // namespace cb::fit
