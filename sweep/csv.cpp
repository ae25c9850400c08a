/*
 * Turns the outcome of a run or a steady state into a row of typed cells, and such cells into CSV
 * text. A writer class fills the cells strictly in column order, so what a run did not produce is
 * skipped, not left out, and later values stay under their headings. The form functions work in
 * buffers owned by the caller, and the functions returning strings wrap them with fresh ones. The
 * rest reads rows back: it takes the index from the front, counts fields with quoting respected,
 * compares a row with its expected variant and finds a row's place within a block.
 */
#include "sweep/csv.hpp"

#include "model/flux_law.hpp"
#include "model/names.hpp"
#include "model/stepper.hpp"
#include "sweep/variant.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::sweep {

namespace {

using Kind = Cell::Kind;

// The columns of the table of names, with the kinds of cells the rows hold.
template <std::size_t N>
constexpr std::array<Column, N> columns_of(const std::array<RowColumn, N>& names) {
  // Built at compile time from the table of names, so headings and cell kinds share one source.
  // Whatever is neither text nor integer counts as real.
  std::array<Column, N> columns{};
  for (std::size_t i = 0; i < N; ++i) {
    const ColumnHolds holds = names[i].holds;
    columns[i] = {names[i].name,
                  holds == ColumnHolds::kText      ? Kind::kText
                  : holds == ColumnHolds::kInteger ? Kind::kInteger
                                                   : Kind::kReal,
                  names[i].can_be_empty};
  }
  return columns;
}

constexpr std::array<Column, kRunRowColumns.size()> kRunColumns = columns_of(kRunRowColumns);
constexpr std::array<Column, kSteadyRowColumns.size()> kSteadyColumns =
    columns_of(kSteadyRowColumns);

// Fills the cells in column order; those not given stay empty.
class CellWriter {
 public:
  // Only the kinds are reset. A reused cell keeps its old number and text, so readers must look at
  // `kind` first; the kept strings also save allocations.
  CellWriter(std::vector<Cell>& cells, std::size_t count) : cells_(cells) {
    cells_.resize(count);
    for (Cell& cell : cells_)
      cell.kind = Kind::kEmpty;
  }
  // Nothing checks `next_` against the number of cells: the writes and skips of one row together
  // must not exceed the count given to the constructor.
  void real(double x) {
    Cell& cell = cells_[next_++];
    cell.kind = Kind::kReal;
    cell.real = x;
  }
  void integer(std::int64_t x) {
    Cell& cell = cells_[next_++];
    cell.kind = Kind::kInteger;
    cell.integer = x;
  }
  void text(std::string_view x) {
    Cell& cell = cells_[next_++];
    cell.kind = Kind::kText;
    cell.text.assign(x);
  }
  void yes_no(bool x) { text(x ? "yes" : "no"); }
  void skip(std::size_t count = 1) { next_ += count; }

 private:
  std::vector<Cell>& cells_;
  std::size_t next_ = 0;
};

std::string header(const std::vector<std::string>& varied_columns,
                   std::span<const Column> columns) {
  std::string line(names::kIndex);
  for (const std::string& column : varied_columns) {
    line += ',';
    line += csv_field(column);
  }
  for (const Column& column : columns) {
    line += ',';
    line += column.name;
  }
  return line;
}

}  // namespace

// The varied texts go in unquoted because they are already in CSV form. Index 7, varied 1.5 and
// the cells integer 3, empty and text no give 7,1.5,3,,no.
void form_row_text(std::string& row, std::uint64_t index, const std::vector<std::string>& varied,
                   const std::vector<Cell>& cells) {
  row.clear();
  append_integer_text(row, index);
  for (const std::string& value : varied) {
    row += ',';
    row += value;
  }
  for (const Cell& cell : cells) {
    row += ',';
    switch (cell.kind) {
      case Kind::kEmpty:
        // The comma is already written, so an empty cell still counts as a field.
        break;
      case Kind::kReal:
        append_shortest_text(row, cell.real);
        break;
      case Kind::kInteger:
        append_integer_text(row, cell.integer);
        break;
      case Kind::kText:
        append_csv_field(row, cell.text);
        break;
    }
  }
}

std::string row_text(std::uint64_t index, const std::vector<std::string>& varied,
                     const std::vector<Cell>& cells) {
  std::string row;
  form_row_text(row, index, varied, cells);
  return row;
}

std::span<const Column> run_columns() {
  return kRunColumns;
}

std::span<const Column> steady_columns() {
  return kSteadyColumns;
}

std::string csv_header(const std::vector<std::string>& varied_columns) {
  return header(varied_columns, kRunColumns);
}

std::string steady_csv_header(const std::vector<std::string>& varied_columns) {
  return header(varied_columns, kSteadyColumns);
}

void steady_cells(const steady::SteadyState* r, const std::string& error, std::vector<Cell>& out) {
  CellWriter cells(out, std::size(kSteadyColumns));
  const bool converged = r != nullptr && r->outcome == steady::Outcome::kConverged;
  cells.yes_no(converged);
  if (!converged) {
    // All but the first and last columns stay empty, which puts the error text in the last one. A
    // result that exists brings its own error; the parameter is used only when there is none.
    cells.skip(std::size(kSteadyColumns) - 2);
    cells.text(r != nullptr ? r->error : error);
    return;
  }
  const auto& s = r->state;
  cells.yes_no(r->stable);
  cells.yes_no(r->euler_stable);
  if (r->slowest_time) {
    cells.real(*r->slowest_time);
  } else {
    cells.skip();
  }
  for (double x : {s.na, s.k, s.l, s.cl, s.U * kMillivoltsPerUnit.value(), s.VA, s.z, s.AV,
                   r->net.jna, r->net.jk, r->net.jl, r->net.jcl})
    cells.real(x);
  if (r->osor.defined) {
    cells.real(r->osor.value);
  } else {
    cells.skip();
  }
  cells.integer(r->summary.iterations);
  cells.real(r->summary.max_scaled_residual);
  // The error column of a converged state is a text cell with no characters, not an empty cell.
  cells.text("");
}

void form_steady_csv_row(std::string& row, std::vector<Cell>& cells, std::uint64_t index,
                         const std::vector<std::string>& varied, const steady::SteadyState* r,
                         const std::string& error) {
  steady_cells(r, error, cells);
  form_row_text(row, index, varied, cells);
}

std::string steady_csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                           const steady::SteadyState* r, const std::string& error) {
  std::string row;
  std::vector<Cell> cells;
  form_steady_csv_row(row, cells, index, varied, r, error);
  return row;
}

std::string end_text(const RunOutcome& outcome) {
  switch (outcome.end.kind) {
    case RunEndKind::kNormal:
      return "normal";
    case RunEndKind::kSearchFailed:
      return "diapazon not found";
    case RunEndKind::kInterrupted:
      return "interrupted";
    case RunEndKind::kFatalError:
      // Leaves the switch, so that a fatal error is shown by its status number.
      break;
  }
  return std::to_string(outcome.end.status);
}

// Each group below writes or skips the same number of cells whichever branch it takes; a column
// added to one branch has to be added to the other, or everything after it shifts.
void run_cells(const RunOutcome& outcome, std::vector<Cell>& out) {
  CellWriter cells(out, std::size(kRunColumns));
  const CellState& s = outcome.state;
  cells.text(end_text(outcome));
  cells.integer(outcome.rows_printed);
  // A finished run formed this test after every row without a fault.
  if (outcome.finished) {
    cells.yes_no(near_steady_state(s));
  } else {
    cells.skip();
  }

  // Needs only one printed row, not a finished run: a run that ended early still shows the last
  // state it printed.
  if (outcome.rows_printed > 0) {
    const RowRecord& last = outcome.last_row;
    const double millivolts = last.U.value() * kMillivoltsPerUnit.value();
    for (double x : {last.t.value(), millivolts, last.na.value(), last.k.value(), last.l.value(),
                     last.cl.value(), last.VA.value()})
      cells.real(x);
  } else {
    cells.skip(7);
  }
  if (outcome.finished) {
    cells.real(s.z.value());
    cells.real(s.AV.value());
  } else {
    cells.skip(2);
  }

  // A finished run printed its fluxes, so forming them again cannot fault.
  std::optional<NetFluxes<Real>> fluxes;
  // Should a fault come all the same, `fluxes` stays empty and its four cells with it, and the
  // rest of the row is still formed.
  if (outcome.finished) {
    try {
      fluxes = net_fluxes(outcome.params, s, s.U);
    } catch (const RunFault&) {
    }
  }
  if (fluxes) {
    for (Real x : {fluxes->jna, fluxes->jk, fluxes->jl, fluxes->jcl})
      cells.real(x.value());
  } else {
    cells.skip(4);
  }

  if (outcome.finished && outcome.osor.defined) {
    cells.real(outcome.osor.value.value());
  } else {
    cells.skip();
  }
  // These are the last two cells, so no skip is needed: the writer's constructor already made them
  // empty.
  if (outcome.finished && outcome.low_sodium.low_na_seen) {
    cells.real(outcome.low_sodium.t_low.value());
    cells.real(outcome.low_sodium.na_low.value());
  }
}

void form_csv_row(std::string& row, std::vector<Cell>& cells, std::uint64_t index,
                  const std::vector<std::string>& varied, const RunOutcome& outcome) {
  run_cells(outcome, cells);
  form_row_text(row, index, varied, cells);
}

std::string csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                    const RunOutcome& outcome) {
  std::string row;
  std::vector<Cell> cells;
  form_csv_row(row, cells, index, varied, outcome);
  return row;
}

// Reads at most 19 digits, which always fit in 64 bits. A twentieth digit stands where the comma
// must be, so the row is refused rather than its index wrapped; 12 with no comma after it is
// refused too.
std::optional<std::uint64_t> row_index(std::string_view row) {
  std::uint64_t index = 0;
  std::size_t i = 0;
  for (; i < row.size() && row[i] >= '0' && row[i] <= '9' && i < 19; ++i)
    index = index * 10 + static_cast<std::uint64_t>(row[i] - '0');
  if (i == 0 || i >= row.size() || row[i] != ',') return std::nullopt;
  return index;
}

}  // namespace cb::sweep

namespace cb::sweep {

// A single pass with one flag for being inside quotes. The line a,"b,""c",d has 3 fields: the
// comma after b is quoted and the doubled quote is a character of the text. An empty line counts
// as one field.
std::optional<std::size_t> field_count(std::string_view line) {
  std::size_t count = 1;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
          // After a closing quote only a comma or the end of the line may follow.
          if (i + 1 < line.size() && line[i + 1] != ',') return std::nullopt;
        }
      }
    } else if (c == ',') {
      ++count;
    } else if (c == '"') {
      // A quote may open only at the start of a field, so ab"c is broken quoting.
      if (i > 0 && line[i - 1] != ',') return std::nullopt;
      quoted = true;
    }
  }
  // Still inside quotes at the end, as when a row was cut off in the middle of a text.
  if (quoted) return std::nullopt;
  return count;
}

std::optional<std::string> row_mismatch(std::string_view row, std::uint64_t index,
                                        const std::vector<std::string>& varied,
                                        std::size_t fields) {
  std::string prefix = std::to_string(index) + ",";
  if (!row.starts_with(prefix)) return "its index is not " + std::to_string(index);
  // Texts are compared byte for byte, not as numbers, and each with its comma, so that 1.5 does
  // not pass for the start of 1.50.
  for (const std::string& value : varied)
    prefix += value + ",";
  if (!row.starts_with(prefix))
    return "its swept values are not those of variant " + std::to_string(index);
  const auto count = field_count(row);
  if (!count || *count != fields)
    return "it has " + (count ? std::to_string(*count) : std::string("badly quoted")) +
           " fields, not " + std::to_string(fields);
  return std::nullopt;
}

bool block_rows(std::string_view header) {
  // No varied column is named row: they are constants and a stage's.
  return header.find(",row,rows,") != std::string_view::npos;
}

std::optional<BlockPlace> block_place(std::string_view row, std::uint64_t index,
                                      const std::vector<std::string>& varied) {
  // Skips the index and varied texts by their lengths instead of looking for commas, since a
  // quoted text may hold commas itself. Index 12 and varied 1.5 put `at` at 2 + 1 + 3 + 1 = 7, the
  // first digit of `row`. This relies on the row having passed the check against its variant.
  std::size_t at = std::to_string(index).size() + 1;
  for (const std::string& value : varied)
    at += value.size() + 1;
  // Reads digits up to a comma and moves `at` past it, so the second call starts at the next
  // field.
  auto count = [&](std::uint64_t& out) {
    const std::size_t start = at;
    out = 0;
    for (; at < row.size() && row[at] >= '0' && row[at] <= '9' && at - start < 19; ++at)
      out = out * 10 + static_cast<std::uint64_t>(row[at] - '0');
    if (at == start || at >= row.size() || row[at] != ',') return false;
    ++at;
    return true;
  };
  BlockPlace place;
  if (at > row.size() || !count(place.row) || !count(place.rows)) return std::nullopt;
  if (place.row < 1 || place.row > place.rows) return std::nullopt;
  return place;
}

}  // namespace cb::sweep
