/*
 * Turns the text of a time-course CSV into a Course in one pass. The header is read first and
 * fixes which columns follow, and the row code relies on that for its field count and offsets.
 * Each complete record then becomes a row, and the stages grow out of the rows' times and names as
 * they arrive. Malformed input throws with its line number, while an unfinished last line only
 * sets the cut mark and keeps the rows before it.
 */
#include "plot/course_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "plot/csv.hpp"
#include "text/quoting.hpp"

namespace cbplot {

namespace {

// The nesting, ion outermost and direction innermost, is the order the header is checked against
// and the one pathway_value computes its offset from, so the three must change together.
std::vector<std::string> column_names() {
  std::vector<std::string> names(kCourseColumns.begin(), kCourseColumns.end());
  for (int ion = 0; ion < cb::kIons; ++ion)
    for (int w = 0; w < cb::kPathways; ++w)
      for (cb::FluxDirection d : cb::kCourseDirections)
        names.push_back(
            cb::pathway_column(static_cast<cb::Ion>(ion), static_cast<cb::Pathway>(w), d));
  return names;
}

// Reads the header; false when it is cut but what there is of it fits. The
// known columns come first, the pathway columns next if there are any;
// columns a later writer appends after them are kept by their names.
bool read_header(const Record& header, Course& course) {
  static const std::vector<std::string> names = column_names();
  const std::size_t n = header.size;
  const auto count_error = [&] {
    return CourseFormatError(1, "the header has " + std::to_string(n) +
                                    " columns: a time course has " +
                                    std::to_string(kCourseColumns.size()) + ", or " +
                                    std::to_string(names.size()) + " with the pathway columns");
  };
  // The first name after the fixed columns alone decides whether the whole pathway block is
  // expected. The size test comes first because header.fields may be no longer than n.
  course.pathways = n > kCourseColumns.size() &&
                    header.fields[kCourseColumns.size()].text == names[kCourseColumns.size()];
  const std::size_t known = course.pathways ? names.size() : kCourseColumns.size();
  for (std::size_t c = 0; c < n; ++c) {
    const std::string& got = header.fields[c].text;
    const bool last_cut = !header.complete && c + 1 == n;
    // A pathway column out of its place is a wrong header, not an appended column.
    const bool pathway_name =
        std::find(names.begin() + static_cast<std::ptrdiff_t>(kCourseColumns.size()), names.end(),
                  got) != names.end();
    if (c >= known && !(pathway_name && c < names.size())) {
      // An appended column needs a name because number() takes an empty extra_name to mean a known
      // column.
      if (got.empty() && !last_cut) {
        throw CourseFormatError(1,
                                "column " + std::to_string(c + 1) + " of the header has no name");
      }
      course.extra_columns.push_back(got);
      continue;
    }
    // A cut last name passes if it is a prefix, so a header ending in "t,sta" counts as cut, not
    // wrong.
    if (got == names[c] || (last_cut && names[c].starts_with(got))) continue;
    if (c >= kCourseColumns.size() && c + 1 == n && header.complete) throw count_error();
    throw CourseFormatError(1, "column " + std::to_string(c + 1) + " of the header is " +
                                   cb::quoted_word(got) + ", not \"" + names[c] + "\"");
  }
  // A cut header may rightly be short, so the count is checked only on a complete one.
  if (!header.complete) return false;
  if (n < known) throw count_error();
  return true;
}

// A known column's value is a finite number; an appended column's may be
// inf or nan too, as a lab ratio whose denominator is zero is written.
double number(const Field& field, std::size_t column, const std::string& extra_name = "") {
  const std::string& s = field.text;
  double v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  const bool appended = !extra_name.empty();
  // Comparing `end` refuses trailing text such as "1.5x". A value too large for a double sets
  // `error`, so 1e999 fails even in an appended column where a written inf passes.
  if (s.empty() || error != std::errc() || end != s.data() + s.size() ||
      !(appended || std::isfinite(v))) {
    static const std::vector<std::string> names = column_names();
    const std::string name = appended ? cb::escape_control_bytes(extra_name) : names[column];
    throw CourseFormatError(field.line, name + " is " + cb::quoted_word(s) + ", not " +
                                            (appended ? "a number" : "a finite number"));
  }
  return v;
}

void add_row(const Record& record, Course& course) {
  const std::size_t known = kCourseColumns.size() + (course.pathways ? kPathwayColumns : 0);
  const std::size_t columns = known + course.extra_columns.size();
  // The count must match before any field is indexed. An empty line is a record of one field, so
  // it throws here too.
  if (record.size != columns) {
    throw CourseFormatError(
        record.line, std::to_string(record.size) + (record.size == 1 ? " field" : " fields") +
                         ", but the header has " + std::to_string(columns) + " columns");
  }
  const auto& f = record.fields;
  CourseRow row;
  row.line = record.line;
  row.t = number(f[0], 0);
  // The order is that of the columns from the third on, after t and the stage name.
  double* const values[] = {&row.U_mV, &row.na, &row.k,    &row.l,    &row.cl,   &row.VA,
                            &row.z,    &row.AV, &row.j[0], &row.j[1], &row.j[2], &row.j[3]};
  for (std::size_t c = 0; c < std::size(values); ++c)
    *values[c] = number(f[c + 2], c + 2);
  for (std::size_t c = kCourseColumns.size(); c < known; ++c)
    row.pathways.push_back(number(f[c], c));
  for (std::size_t c = known; c < columns; ++c)
    row.extra.push_back(number(f[c], c, course.extra_columns[c - known]));

  const std::string& name = f[1].text;
  if (course.rows.empty()) {
    course.stages.push_back({name, 0, 0});
  } else {
    const CourseRow& previous = course.rows.back();
    if (row.t < previous.t) {
      throw CourseFormatError(record.line, "t is " + cb::quoted_word(f[0].text) +
                                               ", before the previous row's: times go backwards");
    }
    // An equal time opens a new stage even under the same name. Rows (0, A), (10, A), (10, B),
    // (20, B) give A first 0, count 2 and B first 2, count 2.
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
  // Without this check an empty text would read as a header cut in its first name.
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
    // The line is dropped even if all its fields are there, since its last number may have lost
    // digits: 12.5 could be the start of 12.57.
    if (!record.complete) {
      course.cut = true;
      course.cut_line = record.line;
      break;
    }
    add_row(record, course);
  }
  return course;
}

// With three directions, ion 0, pathway 2, direction 1 is at 2 * 3 + 1 = 7. Only the combined
// offset is bounds-checked, so each index must be within its own array; a row without pathway
// columns throws std::out_of_range.
double pathway_value(const CourseRow& row, std::size_t ion, std::size_t pathway,
                     std::size_t direction) {
  return row.pathways.at((ion * kCoursePathways.size() + pathway) * kCourseDirections.size() +
                         direction);
}

}  // namespace cbplot
