/*
 * Turns a table's text into typed measurement rows, or into one error naming the line and column
 * at fault. read_table loads the file's bytes up to the size limit, takes the tab hint from the
 * extension and hands the text to parse_table. There the first line that isn't blank is the
 * header, which settles the delimiter, the place of each column and the width; every later row is
 * split and checked against these. Reading stops at the first error.
 */
#include "fit/table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cb::fit {

namespace {

namespace fs = std::filesystem;

// `quoted` keeps a deliberate "" apart from a field with nothing in it; is_blank depends on the
// difference.
struct Field {
  std::string text;
  bool quoted = false;
};

// Without the early return, text of blanks alone would reach substr with npos and throw.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The cast matters: std::tolower is undefined for a negative char, which UTF-8 bytes can be.
std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One line's fields: separated by `delimiter`, each optionally in double
// quotes with "" for a quote inside.
std::optional<std::string> split(const std::string& line, char delimiter,
                                 std::vector<Field>& fields, int& bad_column) {
  fields.clear();
  std::size_t i = 0;
  // Ends only after storing a field that reaches the end of the line, so a trailing delimiter
  // counts: `a,b,` gives three fields, the last one empty.
  for (;;) {
    Field field;
    // In a tab-separated line a tab must not be skipped as blank, or empty fields would vanish and
    // later ones shift left.
    while (i < line.size() && (line[i] == ' ' || (line[i] == '\t' && delimiter != '\t')))
      ++i;
    if (i < line.size() && line[i] == '"') {
      field.quoted = true;
      ++i;
      for (;;) {
        if (i >= line.size()) {
          bad_column = static_cast<int>(fields.size()) + 1;
          return "a quoted field is not closed on its line";
        }
        if (line[i] == '"') {
          // `"a""b"` becomes a"b. Inside quotes delimiters and outer blanks are kept as they
          // stand.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.text += line[i++];
      }
      while (i < line.size() && line[i] != delimiter) {
        if (line[i] != ' ' && line[i] != '\t') {
          bad_column = static_cast<int>(fields.size()) + 1;
          return "text after a quoted field's closing quote";
        }
        ++i;
      }
    } else {
      const std::size_t end = line.find(delimiter, i);
      // Here i may equal the line's size, which substr accepts, giving an empty field.
      field.text = trimmed(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? line.size() : end;
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) return std::nullopt;
    ++i;  // the delimiter
  }
}

// The order must match kColumnNames: a name's index there is used as the Column, and kColumns is
// the count.
enum Column { kTime, kObservable, kValue, kSd, kSet, kColumns };
constexpr std::array<const char*, kColumns> kColumnNames = {"time", "observable", "value", "sd",
                                                            "set"};

bool is_blank(const std::vector<Field>& fields) {
  return std::all_of(fields.begin(), fields.end(),
                     [](const Field& f) { return f.text.empty() && !f.quoted; });
}

// The whole field as a finite number.
std::optional<double> number(const std::string& text) {
  double x = 0.0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a minus sign but no plus.
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, x);
  // ptr != end refuses trailing text such as `5 mV`, and also `1,5`, since from_chars ignores the
  // locale. The finite check is needed because it accepts "inf" and "nan".
  if (ec != std::errc() || ptr != end || !std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace

std::optional<TableError> parse_table(const std::string& source, bool tabs, Table& out) {
  // Emptied first, so after an error `out` holds just the rows before it.
  out = Table{};
  std::vector<TableRow>& rows = out.rows;
  std::string text = source;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a spreadsheet's UTF-8 mark
  std::istringstream in(text);
  std::string line;
  int line_number = 0;
  // The header `observable,value,sd` gives {0, 1, 2, 3, 0}.
  std::array<int, kColumns> at{};  // 1 + the field index of each column, 0 where absent
  std::size_t width = 0;
  char delimiter = tabs ? '\t' : ',';
  std::vector<Field> fields;
  bool header = false;
  while (std::getline(in, line)) {
    ++line_number;
    // getline removes only the \n; a \r left from a Windows line ending would spoil a number in
    // the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trimmed(line).empty()) continue;
    if (!header) {
      if (line.find('\t') != std::string::npos && line.find(',') == std::string::npos)
        delimiter = '\t';
      int bad = 0;
      if (const auto why = split(line, delimiter, fields, bad))
        return TableError{line_number, bad, *why};
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::string name = lower(fields[k].text);
        const auto known = std::find(kColumnNames.begin(), kColumnNames.end(), name);
        const int column = static_cast<int>(k) + 1;
        if (known == kColumnNames.end())
          return TableError{line_number, column,
                            "column \"" + fields[k].text +
                                "\" is not one of time, observable, value, sd and set"};
        int& slot = at[static_cast<std::size_t>(known - kColumnNames.begin())];
        // Names are compared in lower case, so `SD` beside `sd` is a repeat too.
        if (slot != 0)
          return TableError{line_number, column, "column \"" + name + "\" comes twice"};
        slot = column;
      }
      for (int c : {kObservable, kValue, kSd})
        if (at[c] == 0)
          return TableError{line_number, 0,
                            std::string("the header has no column \"") + kColumnNames[c] +
                                "\" (the columns: time, observable, value, sd, and set)"};
      width = fields.size();
      out.has_time = at[kTime] != 0;
      out.has_set = at[kSet] != 0;
      header = true;
      continue;
    }
    int bad = 0;
    if (const auto why = split(line, delimiter, fields, bad))
      return TableError{line_number, bad, *why};
    // Comes before the width check, so an empty row passes whatever its number of delimiters.
    if (is_blank(fields)) continue;  // a spreadsheet's empty row
    // With the width equal to the header's, every index stored in `at` is valid for this row.
    if (fields.size() != width)
      return TableError{line_number, 0,
                        "the row has " + std::to_string(fields.size()) + " fields, the header " +
                            std::to_string(width)};
    // Only for columns that are present: at[c] of 0 would index far outside the fields. The
    // optional columns are therefore tested before each call.
    auto field = [&](int c) -> const std::string& {
      return fields[static_cast<std::size_t>(at[c] - 1)].text;
    };
    TableRow row;
    row.line = line_number;
    row.observable = field(kObservable);
    row.observable_column = at[kObservable];
    row.time_column = at[kTime];
    if (row.observable.empty())
      return TableError{line_number, at[kObservable], "the observable is empty"};
    for (int c : {kValue, kSd}) {
      const std::optional<double> x = number(field(c));
      if (!x)
        return TableError{
            line_number, at[c],
            std::string("the ") + kColumnNames[c] + " \"" + field(c) + "\" is not a finite number"};
      (c == kValue ? row.value : row.sd) = *x;
    }
    if (!(row.sd > 0.0)) return TableError{line_number, at[kSd], "the sd must be above 0"};
    // An empty time stays none, which differs from a time of 0.
    if (at[kTime] != 0 && !field(kTime).empty()) {
      const std::optional<double> t = number(field(kTime));
      if (!t)
        return TableError{line_number, at[kTime],
                          "the time \"" + field(kTime) + "\" is not a finite number"};
      if (*t < 0.0) return TableError{line_number, at[kTime], "the time must not be negative"};
      row.time = *t;
    }
    if (at[kSet] != 0) row.set = field(kSet);
    rows.push_back(std::move(row));
  }
  if (in.bad()) return TableError{0, 0, "cannot be read"};
  if (!header) return TableError{0, 0, "is empty: a table needs a header and rows"};
  if (rows.empty()) return TableError{0, 0, "has a header but no measurement"};
  return std::nullopt;
}

std::optional<TableError> read_table(const fs::path& path, Table& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return TableError{0, 0, "is a directory"};
  // Binary, so that the bytes arrive unchanged and parse_table deals with the line endings itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return TableError{0, 0, "cannot be read"};
  std::string text;
  char buffer[1 << 16];
  // The last, partial read sets the stream's fail state but still delivers bytes, hence gcount:
  // 100000 bytes come as 65536, then 34464, then none.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked per chunk, so an oversized file is given up at most one buffer past the limit.
    if (text.size() > kMaxTableBytes)
      return TableError{0, 0, "is larger than " + std::to_string(kMaxTableBytes >> 20) + " MB"};
  }
  // Tells a failed read from the end of the file; otherwise a truncated table could pass as
  // complete.
  if (in.bad()) return TableError{0, 0, "cannot be read"};
  const std::string extension = lower(path.extension().string());
  return parse_table(text, extension == ".tsv" || extension == ".tab", out);
}

}  // namespace cb::fit
