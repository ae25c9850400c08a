/*
 * Reads a sweep's CSV text into a Sweep. The header's last columns tell steady states from runs,
 * and what stands between the index column and that tail are the swept fields. read_sweep then
 * checks each record against the header and turns its cells into numbers, with NaN for an empty
 * one. looks_like_sweep is a cheaper test of the first line alone, and value_index finds a result
 * column's place in each row's values.
 */
#include "plot/sweep_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "model/names.hpp"
#include "text/quoting.hpp"

namespace cbplot {

namespace {

// The columns after the swept fields, as the sweep writes them.
template <std::size_t N>
bool ends_with_tail(const Record& header, const std::array<cb::RowColumn, N>& tail) {
  // Room for the tail and the index column before it; this also keeps the unsigned subtraction
  // below from wrapping.
  if (header.size < N + 1) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (header.fields[header.size - N + i].text != tail[i].name) return false;
  return true;
}

// ",converged,stable,": the start of a tail, as it stands in a header.
std::string tail_start(std::span<const cb::RowColumn> tail, std::size_t columns) {
  // The commas on both sides make only whole column names match, not the end or start of a longer
  // one.
  std::string start = ",";
  for (const cb::RowColumn& column : tail.first(columns))
    start += std::string(column.name) + ",";
  return start;
}

// The whole text has to be a finite number: "1.5x", "inf" and an empty string all give NaN.
double number_or_nan(const std::string& s) {
  double v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || error != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
    return NAN;
  return v;
}

}  // namespace

bool looks_like_sweep(std::string_view text) {
  if (!text.starts_with(std::string(cb::names::kIndex) + ",")) return false;
  const std::string_view first = text.substr(0, text.find('\n'));
  return first.find(tail_start(cb::kSteadyRowColumns, 2)) != std::string_view::npos ||
         first.find(tail_start(cb::kRunRowColumns, 3)) != std::string_view::npos;
}

Sweep read_sweep(std::string_view text) {
  Sweep sweep;
  CsvReader reader(text);
  Record record;
  reader.next(record);
  if (!record.complete) throw TableFormatError(1, "the file stops inside its header");
  std::vector<cb::RowColumn> columns;
  if (ends_with_tail(record, cb::kSteadyRowColumns)) {
    sweep.steady = true;
    columns.assign(cb::kSteadyRowColumns.begin(), cb::kSteadyRowColumns.end());
  } else if (ends_with_tail(record, cb::kRunRowColumns)) {
    columns.assign(cb::kRunRowColumns.begin(), cb::kRunRowColumns.end());
  } else {
    throw TableFormatError(1, "the header does not end in the columns of a sweep's results");
  }
  // What remains without the index column and the tail: 12 columns with a tail of 9 leave 2 swept
  // fields.
  const std::size_t fields = record.size - columns.size() - 1;
  for (std::size_t i = 0; i < fields; ++i)
    sweep.fields.push_back(record.fields[1 + i].text);
  std::vector<std::string_view> tail;
  // Rows are filled in this order too, so one index from value_index fits both sweep.values and
  // row.values.
  std::vector<std::size_t> numeric;  // indices into the tail
  for (std::size_t i = 0; i < columns.size(); ++i) {
    tail.push_back(columns[i].name);
    if (columns[i].holds == cb::ColumnHolds::kText) continue;
    numeric.push_back(i);
    sweep.values.emplace_back(tail[i]);
  }
  const auto at = [&](std::string_view column) {
    return static_cast<std::size_t>(std::find(tail.begin(), tail.end(), column) - tail.begin());
  };
  while (!reader.done()) {
    reader.next(record);
    // An unfinished record ends the reading without an error; the rows before it are kept and the
    // cut is noted for the figure.
    if (!record.complete) {
      sweep.cut = true;
      sweep.cut_line = record.line;
      break;
    }
    if (record.size != fields + tail.size() + 1) {
      throw TableFormatError(record.line,
                             std::to_string(record.size) + " fields, but the header has " +
                                 std::to_string(fields + tail.size() + 1) + " columns");
    }
    Sweep::Row row;
    row.line = record.line;
    for (std::size_t i = 0; i < fields; ++i) {
      row.field_text.push_back(record.fields[1 + i].text);
      // A swept field may hold text, which becomes NaN here and stays readable in field_text.
      row.fields.push_back(number_or_nan(record.fields[1 + i].text));
    }
    const auto cell = [&](std::size_t i) -> const std::string& {
      return record.fields[1 + fields + i].text;
    };
    for (std::size_t i : numeric) {
      const std::string& s = cell(i);
      const double v = number_or_nan(s);
      // Empty result cells are allowed, since a failed variant has no numbers; other text that is
      // not a number is an error.
      if (!s.empty() && std::isnan(v)) {
        throw TableFormatError(record.line, std::string(tail[i]) + " is " + cb::quoted_word(s) +
                                                ", not a finite number");
      }
      row.values.push_back(v);
    }
    if (sweep.steady) {
      namespace key = cb::steady_key;
      row.ok = cell(at(key::kConverged)) == "yes";
      row.stable = cell(at(key::kStable)) == "yes";
      row.outcome = row.ok ? std::string(key::kConverged) : cell(at(key::kError));
    } else {
      // A run that printed a row has its last row's concentrations.
      const int na = value_index(sweep, cb::kIonNames[0].name);
      // A missing first ion concentration therefore marks the run as one that printed nothing.
      row.ok = !std::isnan(row.values[static_cast<std::size_t>(na)]);
      row.outcome = cell(at(cb::kRunRowColumns[0].name));
    }
    sweep.rows.push_back(std::move(row));
  }
  return sweep;
}

// Returns -1 for a column that is unknown or holds text, so test the result before using it as an
// index.
int value_index(const Sweep& sweep, std::string_view column) {
  const auto it = std::find(sweep.values.begin(), sweep.values.end(), column);
  return it == sweep.values.end() ? -1 : static_cast<int>(it - sweep.values.begin());
}

}  // namespace cbplot
