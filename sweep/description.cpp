/*
 * Reads the text that describes a grid, one axis per line, and works out the values of any variant
 * from its index alone. Parsing goes line by line: comments are cut, words split, and the words
 * turned into an axis of listed values or of a range. Helpers report trouble by throwing a
 * message, to which the parser adds the line number before returning it as an error. The grid
 * itself is never stored: an index is taken apart into one position per axis, and each position
 * into a value.
 */
#include "sweep/description.hpp"

#include <cmath>
#include <limits>

#include "run/data_file.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::sweep {

namespace {

// The words are views into the line, so the description's text must outlive them. Runs of blanks,
// also at either end, give no empty words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A word of the description for a message.
std::string shown(std::string_view word) {
  return quoted_word(word);
}

struct LineError {
  std::string message;
};

// A value as the data file would read it, so that every variant can be
// written as a data file holding exactly this value.
double parse_value(int field, std::string_view word) {
  if (field == kHpField) {
    const auto value = parse_integer_token(word);
    if (!value) throw LineError{shown(word) + " is not a whole number"};
    if (*value < std::numeric_limits<std::int16_t>::min() ||
        *value > std::numeric_limits<std::int16_t>::max())
      throw LineError{"hp " + shown(word) + " is outside -32768 to 32767"};
    return *value;
  }
  const auto value = parse_real_token(word);
  if (!value) {
    throw LineError{shown(word) +
                    " is not a number (or is beyond the range of the reals, about 1.7e38)"};
  }
  return value->value();
}

std::uint64_t parse_count(std::string_view word) {
  std::uint64_t count = 0;
  if (word.empty()) throw LineError{"missing count"};
  for (char c : word) {
    if (c < '0' || c > '9') throw LineError{"count " + shown(word) + " is not a whole number"};
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a very long string of digits is refused long before `count`
    // could overflow.
    if (count > kMaxVariants)
      throw LineError{"count " + shown(word) + " is above the limit of 100000000 variants"};
  }
  if (count == 0) throw LineError{"empty range: the count is 0"};
  return count;
}

// Expects at least one word. After the field comes a single value, list with values, or lin or log
// with two ends and a count. The count is never 0 on return, and the grid limit and the splitting
// of an index both divide by it.
Axis parse_line(const std::vector<std::string_view>& words) {
  Axis axis;
  const std::optional<int> field = field_named(words[0]);
  if (!field)
    throw LineError{"unknown field " + shown(words[0]) + "; the fields are " +
                    field_names_and_aliases()};
  axis.field = *field;
  const std::string name(kFieldNames[axis.field].name);
  if (words.size() == 1) throw LineError{"no value for " + name};
  const std::string_view how = words[1];
  if (how == "list") {
    if (words.size() == 2) throw LineError{"empty list for " + name};
    for (std::size_t i = 2; i < words.size(); ++i)
      axis.list.push_back(parse_value(axis.field, words[i]));
    axis.count = axis.list.size();
    return axis;
  }
  if (how == "lin" || how == "log") {
    if (words.size() != 5)
      throw LineError{"expected: " + name + " " + std::string(how) + " FROM TO COUNT"};
    axis.kind = how == "lin" ? AxisKind::kLinear : AxisKind::kLogarithmic;
    axis.from = parse_value(axis.field, words[2]);
    axis.to = parse_value(axis.field, words[3]);
    axis.count = parse_count(words[4]);
    // The steps are powers of to / from, which need a nonzero start and a positive ratio.
    if (axis.kind == AxisKind::kLogarithmic && !(axis.from > 0.0 && axis.to > 0.0))
      throw LineError{"a log range needs both ends above zero"};
    return axis;
  }
  if (words.size() != 2) throw LineError{"expected one value, or list, lin or log after " + name};
  axis.list.push_back(parse_value(axis.field, how));
  axis.count = 1;
  return axis;
}

}  // namespace

std::string axis_line(const Axis& axis) {
  std::string line(kFieldNames[axis.field].name);
  if (axis.kind == AxisKind::kList) {
    line += " list";
    for (double value : axis.list)
      line += " " + shortest_text(value);
    return line;
  }
  line += axis.kind == AxisKind::kLinear ? " lin " : " log ";
  return line + shortest_text(axis.from) + " " + shortest_text(axis.to) + " " +
         std::to_string(axis.count);
}

// Clears `out` first. After an error it holds the axes of the lines before the bad one, so it is a
// full grid only when nothing is returned.
std::optional<SweepError> parse_sweep(std::string_view text, Sweep& out) {
  out = Sweep{};
  int line_number = 0;
  std::size_t pos = 0;
  // With <= a last line without a line end is still read, and an empty text is one blank line.
  while (pos <= text.size()) {
    // LF, CR LF and a lone CR each end a line.
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    ++line_number;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const auto words = split_words(line);
    if (words.empty()) continue;
    try {
      Axis axis = parse_line(words);
      axis.line = line_number;
      // Compares the fields found, not the words written, so two names of one field clash as well.
      for (const Axis& earlier : out.axes) {
        if (earlier.field == axis.field)
          throw LineError{std::string(kFieldNames[axis.field].name) + " is already set on line " +
                          std::to_string(earlier.line)};
      }
      // Dividing first keeps the product from passing the limit even for a moment. At size 20000 a
      // count of 6000 allows at most 100000000 / 6000 = 16666, so the line is refused.
      if (out.size > kMaxVariants / axis.count)
        throw LineError{"the grid grows beyond the limit of 100000000 variants"};
      out.size *= axis.count;
      out.axes.push_back(std::move(axis));
    } catch (const LineError& e) {
      return SweepError{line_number, e.message};
    }
  }
  return std::nullopt;
}

// `position` must be below the axis's count. For lin 0 10 5, position 1 is a fraction of 0.25 and
// gives 2.5; for log 1 100 3 it is 0.5 and gives 10.
double axis_value(const Axis& axis, std::uint64_t position) {
  if (axis.kind == AxisKind::kList) return axis.list[position];
  // The ends are exactly the values given; the steps between them are even in
  // the value or in its logarithm.
  double value;
  // A range of one value is its start; this also keeps count - 1 = 0 out of the division below.
  if (position == 0 || axis.count == 1) {
    value = axis.from;
  } else if (position == axis.count - 1) {
    value = axis.to;
  } else {
    const double fraction = static_cast<double>(position) / static_cast<double>(axis.count - 1);
    if (axis.kind == AxisKind::kLinear) {
      value = axis.from + (axis.to - axis.from) * fraction;
    } else {
      value = axis.from * std::pow(axis.to / axis.from, fraction);
    }
  }
  // This field takes whole numbers only, so close steps can repeat: from 0 to 1 in 4 steps gives
  // 0, 0, 1, 1.
  if (axis.field == kHpField) return std::round(value);
  Real checked;
  real_from_decimal(value, checked);  // between two valid ends, so always in range
  return checked.value();
}

// The last axis changes fastest, like the last digit of a number. With counts 2 and 3, index 4
// gives position 4 % 3 = 1 on the last axis and 4 / 3 = 1 on the first. Changing this order would
// give existing indices other variants.
void variant_values(const Sweep& sweep, std::uint64_t index, std::vector<double>& out) {
  out.resize(sweep.axes.size());
  for (std::size_t i = sweep.axes.size(); i-- > 0;) {
    const Axis& axis = sweep.axes[i];
    out[i] = axis_value(axis, index % axis.count);
    index /= axis.count;
  }
}

std::vector<double> variant_values(const Sweep& sweep, std::uint64_t index) {
  std::vector<double> values;
  variant_values(sweep, index, values);
  return values;
}

}  // namespace cb::sweep
