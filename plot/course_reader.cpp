#include "plot/course_reader.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "text/quoting.hpp"

namespace cbplot {

namespace {

struct Field {
  std::string text;
  int line = 0;
};

// One CSV record: its fields, and whether a line end closed it (a file cut
// inside its last line leaves that line without one).
struct Record {
  std::vector<Field> fields;
  std::size_t size = 0;  // fields in use; the vector keeps its strings between records
  int line = 0;
  bool complete = false;
};

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }

  void next(Record& record) {
    record.size = 0;
    record.line = line_;
    record.complete = false;
    for (;;) {
      if (record.size == record.fields.size()) record.fields.emplace_back();
      Field& field = record.fields[record.size++];
      field.line = line_;
      field.text.clear();
      if (!read_field(field, record.size)) return;
      if (pos_ >= text_.size()) return;
      const char c = text_[pos_++];
      if (c == ',') continue;
      if (c == '\r') ++pos_;  // read_field let it through only before '\n'
      ++line_;
      record.complete = true;
      return;
    }
  }

 private:
  // False when the text ends inside a quoted field.
  bool read_field(Field& field, std::size_t number) {
    const std::size_t size = text_.size();
    if (pos_ < size && text_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= size) return false;
        const char c = text_[pos_++];
        if (c == '"') {
          if (pos_ < size && text_[pos_] == '"') {
            field.text += '"';
            ++pos_;
            continue;
          }
          break;
        }
        if (c == '\n') ++line_;
        field.text += c;
      }
      if (pos_ < size && text_[pos_] != ',' && text_[pos_] != '\n' && !at_crlf()) {
        throw CourseFormatError(
            line_, "field " + std::to_string(number) + " has text after its closing quote");
      }
      return true;
    }
    std::size_t end = text_.find_first_of(",\n\"", pos_);
    if (end != std::string_view::npos && text_[end] == '"') {
      throw CourseFormatError(
          line_, "field " + std::to_string(number) + " has a quote but does not start with one");
    }
    if (end == std::string_view::npos) end = size;
    field.text.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    // CR LF line ends read as LF.
    if (pos_ < size && text_[pos_] == '\n' && !field.text.empty() && field.text.back() == '\r') {
      field.text.pop_back();
      --pos_;
    }
    return true;
  }

  bool at_crlf() const {
    return pos_ + 1 < text_.size() && text_[pos_] == '\r' && text_[pos_ + 1] == '\n';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

std::vector<std::string> column_names() {
  std::vector<std::string> names(kCourseColumns.begin(), kCourseColumns.end());
  for (int ion = 0; ion < cb::kIons; ++ion)
    for (int w = 0; w < cb::kPathways; ++w)
      for (cb::FluxDirection d : cb::kCourseDirections)
        names.push_back(
            cb::pathway_column(static_cast<cb::Ion>(ion), static_cast<cb::Pathway>(w), d));
  return names;
}

// Reads the header; false when it is cut but what there is of it fits.
bool read_header(const Record& header, Course& course) {
  static const std::vector<std::string> names = column_names();
  const std::size_t n = header.size;
  if (n > names.size()) {
    throw CourseFormatError(1, "the header has " + std::to_string(n) +
                                   " columns: a time course has " +
                                   std::to_string(kCourseColumns.size()) + ", or " +
                                   std::to_string(names.size()) + " with the pathway columns");
  }
  for (std::size_t c = 0; c < n; ++c) {
    const std::string& got = header.fields[c].text;
    const bool last_cut = !header.complete && c + 1 == n;
    if (got == names[c] || (last_cut && names[c].starts_with(got))) continue;
    throw CourseFormatError(1, "column " + std::to_string(c + 1) + " of the header is " +
                                   cb::quoted_word(got) + ", not \"" + names[c] + "\"");
  }
  if (!header.complete) return false;
  if (n != kCourseColumns.size() && n != names.size()) {
    throw CourseFormatError(1, "the header has " + std::to_string(n) +
                                   " columns: a time course has " +
                                   std::to_string(kCourseColumns.size()) + ", or " +
                                   std::to_string(names.size()) + " with the pathway columns");
  }
  course.pathways = n == names.size();
  return true;
}

double number(const Field& field, std::size_t column) {
  const std::string& s = field.text;
  double v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || error != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    static const std::vector<std::string> names = column_names();
    throw CourseFormatError(field.line,
                            names[column] + " is " + cb::quoted_word(s) + ", not a finite number");
  }
  return v;
}

void add_row(const Record& record, Course& course) {
  const std::size_t columns = kCourseColumns.size() + (course.pathways ? kPathwayColumns : 0);
  if (record.size != columns) {
    throw CourseFormatError(
        record.line, std::to_string(record.size) + (record.size == 1 ? " field" : " fields") +
                         ", but the header has " + std::to_string(columns) + " columns");
  }
  const auto& f = record.fields;
  CourseRow row;
  row.line = record.line;
  row.t = number(f[0], 0);
  double* const values[] = {&row.U_mV, &row.na, &row.k,    &row.l,    &row.cl,   &row.VA,
                            &row.z,    &row.AV, &row.j[0], &row.j[1], &row.j[2], &row.j[3]};
  for (std::size_t c = 0; c < std::size(values); ++c)
    *values[c] = number(f[c + 2], c + 2);
  for (std::size_t c = kCourseColumns.size(); c < columns; ++c)
    row.pathways.push_back(number(f[c], c));

  const std::string& name = f[1].text;
  if (course.rows.empty()) {
    course.stages.push_back({name, 0, 0});
  } else {
    const CourseRow& previous = course.rows.back();
    if (row.t < previous.t) {
      throw CourseFormatError(record.line, "t is " + cb::quoted_word(f[0].text) +
                                               ", before the previous row's: times go backwards");
    }
    if (row.t == previous.t) {
      course.stages.push_back({name, course.rows.size(), 0});
    } else if (name != course.stages.back().name) {
      throw CourseFormatError(record.line, "the stage changes from " +
                                               cb::quoted_word(course.stages.back().name) + " to " +
                                               cb::quoted_word(name) +
                                               " with no second row at the time of the change");
    }
  }
  row.stage = course.stages.size() - 1;
  ++course.stages.back().count;
  course.rows.push_back(std::move(row));
}

}  // namespace

bool looks_like_course(std::string_view text) {
  return text.starts_with("t,stage,");
}

Course read_course(std::string_view text) {
  if (text.empty()) throw CourseFormatError(1, "the file is empty: no header");
  Course course;
  CsvReader reader(text);
  Record record;
  reader.next(record);
  if (!read_header(record, course)) {
    course.cut = true;
    course.cut_line = 1;
    return course;
  }
  while (!reader.done()) {
    reader.next(record);
    if (!record.complete) {
      course.cut = true;
      course.cut_line = record.line;
      break;
    }
    add_row(record, course);
  }
  return course;
}

double pathway_value(const CourseRow& row, std::size_t ion, std::size_t pathway,
                     std::size_t direction) {
  return row.pathways.at((ion * kCoursePathways.size() + pathway) * kCourseDirections.size() +
                         direction);
}

}  // namespace cbplot
