#pragma once
// The sweep's CSV: one line per variant, ordered by variant index, every real
// in its shortest round-trip exact text, and a cell left empty wherever the
// run printed nothing for it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/run.hpp"
#include "steady/steady_state.hpp"

namespace cb::sweep {

// A cell of a row as a value: the CSV writes it as text, the Python package
// hands it over as a number.
struct Cell {
  enum class Kind : unsigned char { kEmpty, kReal, kInteger, kText };
  Kind kind = Kind::kEmpty;
  double real = 0.0;
  std::int64_t integer = 0;
  std::string text;
};

// A column after the index and the varied ones: what its cells hold, and
// whether a cell can be empty (an integer column that can is read as reals).
struct Column {
  std::string_view name;
  Cell::Kind kind;
  bool can_be_empty;
};

// The columns of a batch run's row and of a steady state's row.
std::span<const Column> run_columns();
std::span<const Column> steady_columns();

// The cells of those columns, one per column.
void run_cells(const RunOutcome& outcome, std::vector<Cell>& out);
void steady_cells(const steady::SteadyState* result, const std::string& error,
                  std::vector<Cell>& out);

// The header line (without its line end) for these varied columns.
std::string csv_header(const std::vector<std::string>& varied_columns);

// How a run ended, as the "end" column shows it.
std::string end_text(const RunOutcome& outcome);

// One row (without its line end). `varied` holds the texts of the varied
// columns, already in CSV form. The final state comes from the last row the
// trajectory table printed, z and AV from the parameter echo, the fluxes,
// OSOR and the low-sodium line from the reports after it: a run that did
// not get there has those cells empty. `steady` says whether the run
// stopped by the steady-state test.
std::string csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                    const RunOutcome& outcome);

// The header and a row of a steady-state sweep: one steady state per
// variant instead of a batch run. `error` is why there is none (the state's
// cells then empty), or why the data file could not be used.
std::string steady_csv_header(const std::vector<std::string>& varied_columns);
std::string steady_csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                           const steady::SteadyState* result, const std::string& error);

// A row (without its line end) from its cells as run_cells or steady_cells
// made them: for callers that kept the cells and write the CSV later.
std::string row_text(std::uint64_t index, const std::vector<std::string>& varied,
                     const std::vector<Cell>& cells);

// The rows above formed in `row` (emptied first), through `cells`: buffers
// a sweep's worker keeps from row to row, so that a row allocates nothing
// once they have grown.
void form_row_text(std::string& row, std::uint64_t index, const std::vector<std::string>& varied,
                   const std::vector<Cell>& cells);
void form_csv_row(std::string& row, std::vector<Cell>& cells, std::uint64_t index,
                  const std::vector<std::string>& varied, const RunOutcome& outcome);
void form_steady_csv_row(std::string& row, std::vector<Cell>& cells, std::uint64_t index,
                         const std::vector<std::string>& varied, const steady::SteadyState* result,
                         const std::string& error);

// The index at the start of a row, or nothing if the row does not start with one.
std::optional<std::uint64_t> row_index(std::string_view row);

// How many fields a line holds, quotes respected; nothing when its quoting
// is broken.
std::optional<std::size_t> field_count(std::string_view line);

// Checks a row read back against the variant it claims to be: its index, the
// texts of its varied columns and its number of fields. Nothing when it
// matches, else what is wrong.
std::optional<std::string> row_mismatch(std::string_view row, std::uint64_t index,
                                        const std::vector<std::string>& varied, std::size_t fields);

// Sweeps that write several rows per variant (a protocol sweep's whole
// course) number them: after the varied columns, `row` (from 1) and `rows`
// (the variant's count), so that a variant's rows are seen to be all there.
struct BlockPlace {
  std::uint64_t row = 0, rows = 0;
};
// Whether rows under `header` come in such blocks.
bool block_rows(std::string_view header);
// The place of a row already checked to be variant `index`'s (its varied
// texts `varied`); nothing when its row and rows are not counts, row from
// 1 to rows.
std::optional<BlockPlace> block_place(std::string_view row, std::uint64_t index,
                                      const std::vector<std::string>& varied);

}  // namespace cb::sweep
