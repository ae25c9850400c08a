/*
 * Turns the text of a results file into a RunResults. Parser splits the text into lines and walks
 * them once, in the order the run writes them: trajectory rows, parameter echo, three pathway
 * tables and closing lines. Within a line, FieldReader moves a position over the fields, whose
 * labels, widths and decimals come from the layout constants. A line that ends before a field
 * returns false and leads to a result marked as cut, while text that is wrong throws
 * ResultsFormatError. The lines are views, so the caller's text must stay alive during the parse.
 */
#include "plot/results_reader.hpp"

#include <charconv>
#include <cstddef>

#include "run/results_layout.hpp"

namespace cbplot {

namespace {

namespace layout = cb::layout;

// The header as the reader compares it: without its trailing spaces.
constexpr std::string_view kTableHeader =
    layout::kTableHeader.substr(0, layout::kTableHeader.find_last_not_of(' ') + 1);
// The start of each label line, enough to tell the line.
constexpr std::string_view kEchoLabels1 = layout::kEchoLabels1.substr(0, 49);
constexpr std::string_view kEchoLabels2 = layout::kEchoLabels2.substr(0, 52);
// The start of each table's title.
constexpr std::array<std::string_view, 3> kFluxTitles = {layout::kFluxTitles[0].substr(0, 17),
                                                         layout::kFluxTitles[1].substr(0, 15),
                                                         layout::kFluxTitles[2].substr(0, 15)};

// Quotes at most 24 characters for an error message: a text of 30 shows its first 24 and then
// three dots.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 24;
  std::string s(text.substr(0, kMax));
  if (text.size() > kMax) s += "...";
  return "\"" + s + "\"";
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the fields of one line from left to right. A field reader returns
// false when the line has ended before the field, so a line cut short by a
// stopped run can be told from one that is wrong.
class FieldReader {
 public:
  // Keeps views of both strings, so a composed description has to be a named string that outlives
  // the reader, as in flux_table().
  FieldReader(std::string_view line, int line_no, std::string_view what)
      : line_(line), line_no_(line_no), what_(what) {}

  bool at_end() const { return pos_ == line_.size(); }

  // A number written right-aligned in `width` characters with `decimals`
  // places: it is padded to exactly `width`, or wider and unpadded.
  bool real(std::string_view name, int width, int decimals, double& out,
            std::string* text = nullptr) {
    if (at_end()) return false;
    const std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] == ' ')
      ++pos_;
    const std::size_t number = pos_;
    if (pos_ < line_.size() && line_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < line_.size() && is_digit(line_[pos_]))
      ++pos_;
    bool ok = pos_ > digits;
    // Takes exactly the given decimals, since the next field may follow without a space: with
    // width 4 and one decimal, "12.5130.0" reads as 12.5 and leaves "130.0".
    if (ok && decimals > 0) {
      ok = pos_ < line_.size() && line_[pos_] == '.';
      ++pos_;
      for (int i = 0; ok && i < decimals; ++i, ++pos_) {
        ok = pos_ < line_.size() && is_digit(line_[pos_]);
      }
    }
    if (ok) {
      // A padded number must fill the width exactly; an unpadded one may exceed it. For width 8
      // and one decimal, "    12.5" and "123456.7" fit, "1234567.8" is accepted as too wide for
      // its field, and " 12.5" is refused.
      const std::size_t padding = number - start;
      const std::size_t length = pos_ - number;
      const auto w = static_cast<std::size_t>(width);
      ok = padding > 0 ? padding + length == w : length >= w;
    }
    // fail() throws, so the conversion below sees only a checked number. A number broken off in
    // the middle lands here too; false is kept for a line that ended before the field.
    if (!ok) {
      fail(start, name,
           "expected a number of " + std::to_string(width) + " characters with " +
               std::to_string(decimals) + (decimals == 1 ? " decimal" : " decimals"));
    }
    const char* first = line_.data() + number;
    const char* last = line_.data() + pos_;
    out = 0;
    std::from_chars(first, last, out);
    if (out == 0) out = 0;  // no negative zero from "-0.0"
    if (text != nullptr) *text = std::string(first, last);
    return true;
  }

  // As real(), or the single character "0" of an ion absent from the medium.
  // A written number never starts with 0: a short one is padded, and one
  // that fills its field has a non-zero integer part or a sign.
  bool real_or_absent(std::string_view name, int width, int decimals, std::optional<double>& out) {
    if (at_end()) return false;
    if (line_[pos_] == '0') {
      ++pos_;
      out.reset();
      return true;
    }
    double value = 0;
    real(name, width, decimals, value);
    out = value;
    return true;
  }

  // An integer that ends the line.
  bool integer_to_end(std::string_view name, int width, long& out) {
    if (at_end()) return false;
    const std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] == ' ')
      ++pos_;
    const std::size_t number = pos_;
    // from_chars takes no leading space or plus sign, and reports a value too big for a long
    // through ec, which the test below turns into an error.
    const auto result = std::from_chars(line_.data() + pos_, line_.data() + line_.size(), out);
    pos_ = static_cast<std::size_t>(result.ptr - line_.data());
    const std::size_t padding = number - start;
    const std::size_t length = pos_ - number;
    const auto w = static_cast<std::size_t>(width);
    // For width 4, "  12" and "12345" pass, while " 12" and "12x" do not.
    if (result.ec != std::errc() || !at_end() ||
        (padding > 0 ? padding + length != w : length < w)) {
      fail(start, name, "expected a whole number of " + std::to_string(width) + " characters");
    }
    return true;
  }

  // Fixed text; false at the end of the line, an error on anything else.
  bool literal(std::string_view text, std::string_view name) {
    if (at_end()) return false;
    const std::string_view rest = line_.substr(pos_);
    // Where "label" is expected, a rest of "lab" gives false, while "lax" throws.
    if (rest.substr(0, text.size()) != text) {
      // A line that stops inside the text is cut short, not wrong.
      if (text.substr(0, rest.size()) == rest) {
        pos_ = line_.size();
        return false;
      }
      fail(pos_, name, "expected " + shown(text));
    }
    pos_ += text.size();
    return true;
  }

  std::string_view rest() const { return line_.substr(pos_); }

  void expect_end() const {
    if (!at_end()) {
      throw ResultsFormatError(line_no_, std::string(what_) + ": unexpected " + shown(rest()) +
                                             " at column " + std::to_string(pos_ + 1));
    }
  }

  [[noreturn]] void fail(std::size_t at, std::string_view name, const std::string& why) const {
    throw ResultsFormatError(line_no_, std::string(what_) + ", field " + std::string(name) +
                                           " at column " + std::to_string(at + 1) + ": " + why +
                                           ", found " + shown(line_.substr(at)));
  }

 private:
  std::string_view line_;
  int line_no_;
  std::string_view what_;
  std::size_t pos_ = 0;
};

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// One line as a view into the caller's text, without its line ending. The flag is false for a last
// line that has no newline.
struct Line {
  std::string_view text;
  bool terminated;
};

// Splits at newlines and drops a carriage return before each: "a", a newline and "b" give a
// terminated "a" and an unterminated "b". Blank lines in the middle are kept, so that an index
// plus one is the line's number in the file.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), false});
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, true});
    start = end + 1;
  }
  // A file cut between the two characters of a line ending leaves a lone carriage return, which is
  // no part of the line.
  if (!lines.empty() && !lines.back().terminated && lines.back().text.ends_with('\r')) {
    lines.back().text.remove_suffix(1);
  }
  // Blank lines at the end carry nothing.
  while (!lines.empty() && trim_right(lines.back().text).empty())
    lines.pop_back();
  return lines;
}

// Reads the fields in the order of layout::kRowFields. False means the line ended before a field,
// and the fields ahead of it are then already in the row. Text after the last field throws.
bool read_row_fields(FieldReader& in, TrajectoryRow& row) {
  for (const layout::RowField& field : layout::kRowFields) {
    const layout::NumberField f = field.format;
    const std::string_view name = f.label;
    auto number = [&](double& out) { return in.real(name, f.width, f.decimals, out); };
    // An ion absent from the medium leaves its entry empty, which is not the same as a difference
    // of 0.
    auto mu = [&](int ion) { return in.real_or_absent(name, f.width, f.decimals, row.mu[ion]); };
    bool read = false;
    switch (field.value) {
      case layout::RowValue::kT:
        read = number(row.t);
        break;
      case layout::RowValue::kMillivolts:
        read = number(row.U_mV);
        break;
      case layout::RowValue::kNa:
        read = number(row.na);
        break;
      case layout::RowValue::kK:
        read = number(row.k);
        break;
      case layout::RowValue::kLi:
        read = number(row.l);
        break;
      case layout::RowValue::kCl:
        read = number(row.cl);
        break;
      case layout::RowValue::kVolume:
        read = number(row.va1000);
        break;
      case layout::RowValue::kMuNa:
        read = mu(kNa);
        break;
      case layout::RowValue::kMuK:
        read = mu(kK);
        break;
      case layout::RowValue::kMuLi:
        read = mu(kLi);
        break;
      case layout::RowValue::kMuCl:
        read = mu(kCl);
        break;
      case layout::RowValue::kPrna:
        read = number(row.rates[0]);
        break;
      case layout::RowValue::kPrk:
        read = number(row.rates[1]);
        break;
      case layout::RowValue::kPrl:
        read = number(row.rates[2]);
        break;
      case layout::RowValue::kPrcl:
        read = number(row.rates[3]);
        break;
    }
    if (!read) return false;
  }
  in.expect_end();
  return true;
}

// Walks the lines with next_ as the index of the current one. A section reader leaves next_ past
// its lines when it succeeds and on the unfinished line when that line stops early, which
// cut_inside() relies on for its line number. The results build up in out_, so one Parser serves
// one run().
class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(split_lines(text)) {}

  RunResults run() {
    if (lines_.empty()) throw ResultsFormatError(1, "the file is empty: the run wrote nothing");
    if (peek() == layout::kBadInitialData) {
      out_.bad_initial_data = true;
      ++next_;
    }
    if (done()) return cut();
    if (peek() == layout::kSearchFailed) return search_failed();
    if (trim_right(peek()) != kTableHeader) {
      if (out_.bad_initial_data) {
        fail("expected the trajectory table header or \"diapazon not found\"");
      }
      fail("expected \"BAD INITIAL DATA\", the trajectory table header or \"diapazon not found\"");
    }
    out_.table_header = true;
    ++next_;
    // Blank lines at the end were dropped, so a file that stops after the empty line ends here as
    // well.
    if (done()) return cut();
    if (!trim_right(peek()).empty()) fail("expected the empty line under the table header");
    ++next_;

    // The rows carry no count; they last until a line with a leading asterisk, which echo() then
    // checks, or the failure message.
    while (!done() && !peek().starts_with("*") && peek() != layout::kSearchFailed) {
      TrajectoryRow row;
      FieldReader in(peek(), line_no(), "trajectory row");
      // An unfinished row is not stored, so out_.rows holds complete rows only.
      if (!read_row_fields(in, row)) return cut_inside();
      out_.rows.push_back(row);
      ++next_;
    }
    if (done()) return cut();
    if (peek() == layout::kSearchFailed) return search_failed();

    if (!echo()) return cut_inside();
    // echo() also returns true when the file ends between its lines, so the end is tested here.
    if (done()) return cut();
    for (int table = 0; table < 3; ++table) {
      FluxTable values{};
      // A table is stored only once it is complete, because the two early returns drop the local
      // values.
      const Section got = flux_table(table, values);
      if (got == Section::kCutInside) return cut_inside();
      if (got == Section::kFileEnds) return cut();
      (table == 0 ? out_.net : table == 1 ? out_.influx : out_.efflux) = values;
      // This holds after the third table too, since the OSOR line is still due.
      if (done()) return cut();
    }
    if (!osor()) return cut_inside();
    if (!done() && peek().starts_with(layout::kLowSodiumStart.substr(0, 10))) {
      if (!low_sodium()) return cut_inside();
    }
    if (!done()) fail("unexpected text after the end of the results: " + shown(peek()));
    return out_;
  }

 private:
  bool done() const { return next_ >= lines_.size(); }
  std::string_view peek() const { return lines_[next_].text; }
  int line_no() const { return static_cast<int>(next_) + 1; }
  bool last_line() const { return next_ + 1 == lines_.size(); }

  [[noreturn]] void fail(const std::string& why) const { throw ResultsFormatError(line_no(), why); }

  // Ends the reading between two lines; cut_line becomes the number of the last line that is not
  // blank.
  RunResults cut() {
    out_.cut = true;
    out_.cut_line = static_cast<int>(lines_.size());
    return out_;
  }

  // The current line stopped between two fields; only the last line of the
  // file can, since the run writes nothing after it.
  RunResults cut_inside() {
    if (!last_line()) fail("the line ends early: " + shown(peek()));
    out_.cut = true;
    out_.cut_line = line_no();
    out_.cut_inside_line = true;
    return out_;
  }

  // This ending does not count as a cut. The line after the message may be missing or stop early:
  // unach and ukon are stored one by one, and whichever was not reached stays empty.
  RunResults search_failed() {
    out_.search_failed = true;
    ++next_;
    if (done()) return out_;
    FieldReader in(peek(), line_no(), "search failure line");
    double unach = 0;
    double ukon = 0;
    const layout::NumberField end = layout::kSearchEnd;
    if (in.literal(layout::kSearchBracketStart, "unach") &&
        in.literal(layout::kSearchLowerLabel, "unach") &&
        in.real("unach", end.width, end.decimals, unach)) {
      out_.unach = unach;
      if (in.literal(layout::kSearchUpperLabel, "ukon") &&
          in.real("ukon", end.width, end.decimals, ukon)) {
        out_.ukon = ukon;
        in.expect_end();
      }
    }
    ++next_;
    if (!done()) fail("unexpected text after \"diapazon not found\": " + shown(peek()));
    return out_;
  }

  // Where an echoed value goes, by the field its label names; the medium's
  // values keep their printed text too.
  static double& echo_slot(ParameterEcho& e, int field, std::string*& text) {
    static constexpr std::string ParameterEcho::*kMediumTexts[] = {
        &ParameterEcho::na0_text, &ParameterEcho::k0_text, &ParameterEcho::cl0_text,
        &ParameterEcho::l0_text, &ParameterEcho::B0_text};
    // Field numbers below the table's size index it directly, so the medium's fields must come
    // first and in this order. The build stops if another medium field follows them.
    static_assert(cb::kFieldNames[std::size(kMediumTexts)].group != cb::FieldGroup::kMedium);
    text = nullptr;
    // z and AV have members of their own, so they are caught before the field number is used as an
    // index.
    if (field == layout::kEchoZ) return e.z;
    if (field == layout::kEchoAV) return e.AV;
    if (field < static_cast<int>(std::size(kMediumTexts))) text = &(e.*kMediumTexts[field]);
    return e.params.*cb::kParamFields<double>[field].field;
  }

  // One value line of the echo; false where the line ends early.
  template <const auto& fields>
  bool echo_values(ParameterEcho& e) {
    static constexpr auto kShown = layout::echo_fields(fields);
    FieldReader in(peek(), line_no(), "parameter echo");
    if (!in.literal(layout::kEchoValueStart, "label")) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const layout::NumberField& f = fields[i];
      if (kShown[i] == cb::kHpField) {  // the integer that ends the first line
        if (!in.integer_to_end(f.label, f.width, e.hp)) return false;
        continue;
      }
      std::string* text = nullptr;
      double& value = echo_slot(e, kShown[i], text);
      if (!in.real(f.label, f.width, f.decimals, value, text)) return false;
    }
    in.expect_end();
    return true;
  }

  // Reads four lines: labels, values, labels, values. True means that no value line was left
  // unfinished, not that all four lines were there.
  bool echo() {
    ParameterEcho e;
    if (!peek().starts_with(kEchoLabels1)) fail("expected a trajectory row or the parameter echo");
    ++next_;
    if (done()) return true;  // the caller sees the end of the file
    if (!echo_values<layout::kEchoLine1>(e)) return false;
    out_.echo = e;  // the medium and hp are known from here on
    ++next_;
    if (done()) return true;
    if (!peek().starts_with(kEchoLabels2)) fail("expected the second label line of the echo");
    ++next_;
    if (done()) return true;
    if (!echo_values<layout::kEchoLine2>(e)) return false;
    out_.echo = e;
    ++next_;
    return true;
  }

  // kFileEnds is a stop between lines, kCutInside one within a line; run() turns them into cut()
  // and cut_inside().
  enum class Section { kComplete, kFileEnds, kCutInside };

  Section flux_table(int table, FluxTable& values) {
    if (!peek().starts_with(kFluxTitles[table])) {
      fail("expected the title " + shown(kFluxTitles[table]) + " of a pathway table");
    }
    ++next_;
    for (int ion = 0; ion < cb::kIons; ++ion) {
      if (done()) return Section::kFileEnds;
      const std::string what = std::string("pathway table, row ") + kIonNames[ion];
      FieldReader in(peek(), line_no(), what);
      if (!in.literal(layout::kFluxRowLabels[ion], "label")) return Section::kCutInside;
      const layout::NumberField entry = layout::kFluxEntry;
      for (int c = 0; c < kPathways; ++c) {
        if (!in.real(kPathwayNames[c], entry.width, entry.decimals, values[ion][c]))
          return Section::kCutInside;
      }
      in.expect_end();
      ++next_;
    }
    return Section::kComplete;
  }

  bool osor() {
    FieldReader in(peek(), line_no(), "OSOR line");
    if (!in.literal(layout::kOsorLabel, "label")) return false;
    out_.osor_line = true;
    const std::string_view rest = in.rest();
    // With no digit in the rest, as in blanks or "nan", osor stays empty and nothing is refused.
    // With a digit the line is not at its end, so real() either reads the value or throws.
    if (rest.find_first_of("0123456789") != std::string_view::npos) {
      double value = 0;
      in.real(layout::kOsor.label, layout::kOsor.width, layout::kOsor.decimals, value);
      in.expect_end();
      out_.osor = value;
    }
    ++next_;
    return true;
  }

  // The chain of tests reads the fields from left to right and stops at the first one missing.
  // Both values are stored after the whole line has been read, so they are set together or not at
  // all.
  bool low_sodium() {
    FieldReader in(peek(), line_no(), "low-sodium line");
    double t = 0;
    double na = 0;
    const layout::NumberField time = layout::kLowSodiumTime;
    const layout::NumberField sodium = layout::kLowSodiumNa;
    if (!in.literal(layout::kLowSodiumStart, "label") ||
        !in.literal(layout::kLowSodiumTimeLabel, "label") ||
        !in.real(time.label, time.width, time.decimals, t) ||
        !in.literal(layout::kLowSodiumNaLabel, "na") ||
        !in.real(sodium.label, sodium.width, sodium.decimals, na)) {
      return false;
    }
    in.expect_end();
    out_.low_t = t;
    out_.low_na = na;
    ++next_;
    return true;
  }

  // Views into the text given to the constructor; the results hold their own copies and may
  // outlive it.
  std::vector<Line> lines_;
  std::size_t next_ = 0;
  RunResults out_;
};

}  // namespace

RunResults read_results(std::string_view text) {
  return Parser(text).run();
}

// The line must come without its line ending, which would count as unexpected text. When complete
// comes back false, the fields read so far are in the row and the rest keep their defaults.
TrajectoryRow read_trajectory_row(std::string_view line, bool& complete) {
  TrajectoryRow row;
  FieldReader in(line, 0, "trajectory row");
  complete = read_row_fields(in, row);
  return row;
}

}  // namespace cbplot
