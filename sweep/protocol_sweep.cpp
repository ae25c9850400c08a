/*
 * Turns a description that varies a protocol's constants into a grid of variants, and runs a
 * variant into a CSV row or a block of rows. parse_protocol_sweep fills the axes, names and
 * stages, three lists that share one index, against a protocol that must already be set.
 * protocol_source makes variants by index from them, and protocol_row puts a variant's values into
 * a copy of the protocol, runs the course and formats it. The columns it writes must keep the
 * order of protocol_csv_header.
 */
#include "sweep/protocol_sweep.hpp"

#include <memory>
#include <span>

#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "model/flux_law.hpp"
#include "model/names.hpp"
#include "sweep/csv.hpp"
#include "sweep/variant.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::sweep {

namespace {

// The tolerance is absolute up to a time of 1 and relative above it: 1e-9 near 0, but 1e-6 at
// 1000. It absorbs rounding in times reached by computation.
bool same_time(double a, double b) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// A course's state columns: its columns after t and stage.
constexpr std::span<const std::string_view> kStateColumns = std::span(kCourseColumns).subspan(2);

}  // namespace

// Leaves `out.protocol` alone, as its stage names are needed to read the lines. After an error
// `out` may hold the axes of the lines before it.
std::optional<SweepError> parse_protocol_sweep(std::string_view text, ProtocolSweep& out) {
  out.sweep = Sweep{};
  out.names.clear();
  out.stages.clear();
  std::uint64_t size = 1;
  int line_number = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    // Lines end at LF, CR LF or a lone CR, as in a description.
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end +
         (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n'
              ? 2
              : 1);
    ++line_number;
    const std::size_t first = line.find_first_not_of(" \t");
    // Blank lines and comments set nothing but still count, so errors name the line the user sees.
    if (first == std::string::npos || line[first] == '#') {
      if (end >= text.size()) break;
      continue;
    }
    // A stage's name may hold spaces: the longest that the line names.
    std::size_t name_end = line.find_first_of(" \t", first);
    int stage = -1;
    std::string stage_name;
    if (line.compare(first, 6, "stage.") == 0) {
      for (std::size_t s = 0; s < out.protocol.stages.size(); ++s) {
        const std::string& candidate = out.protocol.stages[s].name;
        // The dot is part of the comparison, so a stage "wash" does not match "stage.washout.".
        // With stages "a" and "a.b", the line "stage.a.b.X" matches both and the longer one wins.
        if (line.compare(first + 6, candidate.size() + 1, candidate + ".") == 0 &&
            (stage < 0 || candidate.size() > stage_name.size())) {
          stage = static_cast<int>(s);
          stage_name = candidate;
        }
      }
      if (stage < 0) {
        // Without a further dot the length becomes huge, and substr then takes the rest of the
        // line.
        const std::size_t dot = line.find('.', first + 6);
        return SweepError{line_number, "no stage " +
                                           quoted_word(line.substr(first + 6, dot - first - 6)) +
                                           " in the protocol (write stage.NAME.FIELD)"};
      }
      // The search starts behind the stage's name and its dot, so spaces inside the name do not
      // end the word.
      name_end = line.find_first_of(" \t", first + 6 + stage_name.size() + 1);
    }
    const std::string name = line.substr(first, name_end - first);
    // For "stage.rest.X" this skips 6 + 4 + 1 characters and leaves "X".
    const std::string field = stage < 0 ? name : name.substr(6 + stage_name.size() + 1);
    const std::optional<int> named = field_named(field);
    // Only names of stages are checked here; an unknown plain name goes on to parse_sweep, which
    // reports it.
    if (stage >= 0 && (!named || *named == kHpField))
      return SweepError{line_number, "unknown constant " + quoted_word(field) + " of stage " +
                                         quoted_word(stage_name)};
    const std::size_t word_end = name_end;
    // The values as a description line of the plain field.
    Sweep one;
    // The stage prefix is gone from this line, so parse_sweep handles both kinds alike. It sees a
    // single line, hence the line number of its error is replaced below.
    const std::string plain =
        field + (word_end == std::string::npos ? std::string() : line.substr(word_end));
    if (auto bad = parse_sweep(plain, one)) {
      bad->line = line_number;
      return bad;
    }
    // Compares full names, so a field may vary both in the base and in a stage, or in two stages,
    // but not twice in the same place.
    for (std::size_t a = 0; a < out.sweep.axes.size(); ++a)
      if (out.names[a] == name) return SweepError{line_number, name + " is given twice"};
    Axis axis = one.axes.front();
    axis.line = line_number;
    // Dividing before multiplying keeps `size` within the limit and from overflowing. With 20000
    // variants so far and an axis of 6000, 100000000 / 6000 is 16666, so the line is refused.
    if (size > kMaxVariants / axis.count)
      return SweepError{line_number, "the grid is above the limit of 100000000 variants"};
    size *= axis.count;
    // The three lists must grow together, as later code uses one index for all of them.
    out.sweep.axes.push_back(axis);
    out.names.push_back(name);
    out.stages.push_back(stage);
    if (end >= text.size()) break;
  }
  if (out.sweep.axes.empty()) return SweepError{0, "the description sets nothing"};
  out.sweep.size = size;
  return std::nullopt;
}

// Undoes the naming that protocol_source gives an axis of a stage, without knowing the protocol's
// stages. "stage.wash out.X list 0.5 1" becomes "X list 0.5 1". Other lines, and those without a
// known keyword, come back unchanged.
std::string plain_axis_line(std::string_view line) {
  if (line.rfind("stage.", 0) != 0) return std::string(line);
  std::size_t kind = std::string_view::npos;
  for (std::string_view word : {" list ", " lin ", " log "}) {
    const std::size_t at = line.rfind(word);
    // The rightmost keyword counts, since a stage's name may itself contain such a word.
    if (at != std::string_view::npos && (kind == std::string_view::npos || at > kind)) kind = at;
  }
  if (kind == std::string_view::npos) return std::string(line);
  // The last dot before the keyword ends the stage's name, which may hold dots of its own; dots in
  // the values come later and are not considered.
  const std::size_t dot = line.rfind('.', kind);
  return std::string(line.substr(dot + 1));
}

experiment::Protocol variant_protocol(const ProtocolSweep& sweep,
                                      const std::vector<double>& values) {
  // A copy, so variants do not affect each other or the sweep. `values` must be in the order of
  // the axes.
  experiment::Protocol p = sweep.protocol;
  for (std::size_t a = 0; a < values.size(); ++a) {
    const int field = sweep.sweep.axes[a].field;
    if (sweep.stages[a] < 0) {
      set_field_value(p.base, field, values[a]);
      continue;
    }
    experiment::Stage& stage = p.stages[static_cast<std::size_t>(sweep.stages[a])];
    // A change the stage already makes to this field gets the new value and keeps its other
    // settings; only if there is none is one added.
    bool found = false;
    for (experiment::Change& c : stage.changes)
      if (c.field == field) c.value = values[a], found = true;
    if (!found) stage.changes.push_back({field, values[a], false, sweep.sweep.axes[a].line});
  }
  return p;
}

VariantSource protocol_source(const ProtocolSweep& sweep, const std::string& digest) {
  VariantSource source;
  source.count = sweep.sweep.size;
  source.columns = sweep.names;
  source.fingerprint.variants = sweep.sweep.size;
  source.fingerprint.description = digest;
  for (std::size_t a = 0; a < sweep.sweep.axes.size(); ++a) {
    std::string line = axis_line(sweep.sweep.axes[a]);
    // The axis line begins with the bare field name. Replacing it with the full name keeps the
    // stage in the fingerprint, so that the same field in two stages stays distinct.
    line.replace(0, line.find(' '), sweep.names[a]);
    source.fingerprint.axes.push_back(line);
  }
  // Names are padded to the width of the highest index, so they sort in index order: with 1000
  // variants, index 7 is named 007.
  const std::size_t width = std::to_string(sweep.sweep.size - 1).size();
  // The function may outlive the `sweep` argument, so it shares ownership of a copy.
  auto shared = std::make_shared<const Sweep>(sweep.sweep);
  source.make = [shared, width](std::uint64_t index, Variant& out, VariantForm) {
    out.values = variant_values(*shared, index);
    out.varied = varied_texts(*shared, out.values);
    out.name = std::to_string(index);
    if (out.name.size() < width) out.name.insert(0, width - out.name.size(), '0');
    // Clears what a Variant used before may still hold; these variants are described by their
    // values alone.
    out.data_text.clear();
    out.data_path.clear();
    out.params.reset();
  };
  return source;
}

std::string protocol_csv_header(const ProtocolSweep& sweep) {
  std::string header(names::kIndex);
  for (const std::string& name : sweep.names)
    header += "," + csv_field(name);
  // Whole courses have several rows a variant, so `row` and `rows` come before `end` to tell them
  // apart, and the time is a column instead of part of the names.
  if (sweep.whole_course) {
    header += ",row,rows,end";
    for (std::string_view column : kCourseColumns)
      header += "," + std::string(column);
    return header;
  }
  header += ",end";
  // Times on the outside and columns on the inside, the same order in which protocol_cells lays
  // out its values.
  for (double t : sweep.times)
    for (std::string_view column : kStateColumns)
      header += "," + std::string(column) + "@" + shortest_text(unsigned_zero(t));
  return header;
}

std::vector<std::string> protocol_state_columns() {
  return std::vector<std::string>(kStateColumns.begin(), kStateColumns.end());
}

namespace {

// Runs one variant's course through `observer` and says how it ended in
// `out` (interrupted, complete, or the message of why not).
template <class Cells>
void run_variant_course(const experiment::Protocol& protocol, StopToken stop,
                        const std::function<bool(const experiment::CourseRow&)>& observer,
                        Cells& out) {
  experiment::CourseOptions options;
  options.stop = stop;
  experiment::CourseResult result;
  // An interruption can arrive as an exception or as the result's end; both set the same flag, and
  // callers must test it before using the cells.
  try {
    result = experiment::run_course(protocol, observer, options);
  } catch (const RunInterrupted&) {
    out.interrupted = true;
    return;
  }
  out.interrupted = result.end == experiment::CourseEnd::kInterrupted;
  // kStopped counts as complete too: protocol_cells ends its course early on purpose once it has
  // the last time.
  out.complete = result.end == experiment::CourseEnd::kComplete ||
                 result.end == experiment::CourseEnd::kStopped;
  if (!out.complete) out.message = result.message;
}

}  // namespace

ProtocolCells protocol_cells(const ProtocolSweep& sweep, const std::vector<double>& values,
                             StopToken stop) {
  ProtocolCells out;
  const experiment::Protocol protocol = variant_protocol(sweep, values);
  constexpr std::size_t kColumns = kStateColumns.size();
  // Times the course does not reach stay NaN, which protocol_row writes as empty fields.
  out.values.assign(sweep.times.size() * kColumns, std::nan(""));
  // Needs at least one time, with the latest at the end, since the course is stopped by it.
  const double last = sweep.times.back();
  run_variant_course(
      protocol, stop,
      [&](const experiment::CourseRow& row) {
        // Rows at the last time itself are still taken, so a stage's change at that time is seen;
        // only a later row stops the course.
        if (row.t > last && !same_time(row.t, last)) return false;
        for (std::size_t i = 0; i < sweep.times.size(); ++i) {
          if (!same_time(sweep.times[i], row.t)) continue;
          const BasicCellState<double>& s = row.state;
          const NetFluxes<double> j = net_fluxes(*row.params, s, s.U);
          // The last row at a time: after a stage's change.
          const double state[kColumns] = {s.U * kMillivoltsPerUnit.value(),
                                          s.na,
                                          s.k,
                                          s.l,
                                          s.cl,
                                          s.VA,
                                          s.z,
                                          s.AV,
                                          j.jna,
                                          j.jk,
                                          j.jl,
                                          j.jcl};
          // Row i of a flat table. The values above must follow the order of kStateColumns, as
          // nothing but the position ties them to the header.
          std::copy(std::begin(state), std::end(state), out.values.begin() + i * kColumns);
        }
        return true;
      },
      out);
  return out;
}

std::vector<std::string> course_columns() {
  return protocol_state_columns();
}

CourseCells protocol_course(const ProtocolSweep& sweep, const std::vector<double>& values,
                            StopToken stop) {
  CourseCells out;
  const experiment::Protocol protocol = variant_protocol(sweep, values);
  run_variant_course(
      protocol, stop,
      [&](const experiment::CourseRow& row) {
        out.t.push_back(row.t);
        out.stage.push_back(row.stage);
        // course_block reads these numbers in strides of course_columns().size(), so each row has
        // to add exactly that many.
        experiment::course_numbers(row, false, out.values);
        return true;
      },
      out);
  return out;
}

namespace {

std::optional<std::pair<std::string, bool>> course_block(const ProtocolSweep& sweep,
                                                         std::uint64_t index,
                                                         const Variant& variant, StopToken stop) {
  const CourseCells cells = protocol_course(sweep, variant.values, stop);
  // Nothing is returned for an interrupted variant, so a partial course is not taken for its
  // result.
  if (cells.interrupted) return std::nullopt;
  std::string first = std::to_string(index);
  for (const std::string& v : variant.varied)
    first += "," + v;
  const std::string end = csv_field(cells.complete ? std::string("complete") : cells.message);
  // A course that fails before its first row still gets one row, so the variant appears in the
  // file with its message.
  const std::size_t rows = std::max<std::size_t>(1, cells.t.size());
  const std::size_t width = course_columns().size();
  std::string block;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) block += "\n";
    // Each row repeats the index, the varied columns and the total. Merging relies on this to
    // check a block's rows and to notice one that is cut short.
    block += first + "," + std::to_string(r + 1) + "," + std::to_string(rows) + "," + end;
    if (cells.t.empty()) {
      block.append(width + 2, ',');  // t, stage and the columns, empty
      continue;
    }
    block += "," + shortest_text(unsigned_zero(cells.t[r])) + "," +
             csv_field(sweep.protocol.stages[static_cast<std::size_t>(cells.stage[r])].name);
    for (std::size_t c = 0; c < width; ++c)
      block += "," + shortest_text(cells.values[r * width + c]);
  }
  // The flag is true when the course ended early; the block has no line end after its last row.
  return std::make_pair(block, !cells.complete);
}

}  // namespace

// Returns the text without a final line end and whether the course ended early, or nothing if it
// was interrupted.
std::optional<std::pair<std::string, bool>> protocol_row(const ProtocolSweep& sweep,
                                                         std::uint64_t index,
                                                         const Variant& variant, StopToken stop) {
  if (sweep.whole_course) return course_block(sweep, index, variant, stop);
  const ProtocolCells cells = protocol_cells(sweep, variant.values, stop);
  if (cells.interrupted) return std::nullopt;
  std::string row = std::to_string(index);
  for (const std::string& v : variant.varied)
    row += "," + v;
  row += "," + csv_field(cells.complete ? std::string("complete") : cells.message);
  // An empty field marks a time that was not reached, so it cannot be mistaken for a value of 0.
  for (double x : cells.values)
    row += "," + (std::isnan(x) ? std::string() : shortest_text(unsigned_zero(x)));
  return std::make_pair(row, !cells.complete);
}

}  // namespace cb::sweep
