/*
 * Computes the replies behind the page's panels: the steady state, the simulator's run, a
 * protocol's course and a sweep over constants. Each takes the cell or the request's JSON, calls
 * the matching library and shapes the outcome into a Reply. Faults in a protocol or a sweep's axes
 * are carried as an InputError and answered before the computation starts. The long computations
 * are handed the caller's stop token, and once a stop is seen their partial results are dropped
 * for the stopped reply. A sweep is planned by one function for both the early check and the run,
 * so the two apply the same rules.
 */
#include "studio/panels.hpp"

#include <cmath>

#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "model/names.hpp"
#include "run/explain.hpp"
#include "run/run.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"
#include "studio/limits.hpp"
#include "studio/protocol_json.hpp"
#include "sweep/collect.hpp"
#include "sweep/csv.hpp"
#include "sweep/description.hpp"
#include "sweep/runner.hpp"
#include "text/quoting.hpp"

namespace cb::studio {

namespace {

using nlohmann::json;

// The switch has no default, so a compiler can warn when a kind is added without a name; the empty
// string after it only serves values outside the enumeration.
std::string end_name(RunEndKind kind) {
  switch (kind) {
    case RunEndKind::kNormal:
      return "normal";
    case RunEndKind::kSearchFailed:
      return "diapazon not found";
    case RunEndKind::kFatalError:
      return "fault";
    case RunEndKind::kInterrupted:
      return "interrupted";
  }
  return "";
}

// The run's end in a person's words.
std::string run_explanation(const RunOutcome& outcome) {
  switch (outcome.end.kind) {
    case RunEndKind::kNormal:
      return "";
    case RunEndKind::kSearchFailed:
      return "The potential search found no potential at which the net current across the "
             "membrane is zero in its scan range, so the run stopped there: the results end "
             "with \"diapazon not found\" and the step searched. cellbalance still ends with "
             "status 0. The cell has left the states the model can balance: look at the last "
             "rows for a concentration or a volume running away.";
    case RunEndKind::kFatalError:
      // A fault's text has three parts: the explanation in terms of the two file names, the
      // meaning of the status in brackets, and the status number the command-line program would
      // end with.
      return explain_fault(outcome, kCellFileName, kResultsFileName) + " (" +
             fault_meaning(outcome.end.status) + "; cellbalance ends with status " +
             std::to_string(outcome.end.status) + ").";
    case RunEndKind::kInterrupted:
      return "interrupted";
  }
  return "";
}

}  // namespace

Reply steady_reply(const CellInput& cell, const Stop& stop) {
  steady::SteadyOptions options;
  options.stop = stop.token();
  steady::SteadyState result;
  // A stop can show in two ways: the search throws RunInterrupted, or it returns although the stop
  // was requested meanwhile. Both give the stopped reply, so a result that may be cut short is not
  // shown as a steady state.
  try {
    result = steady::find_steady_state(cell.base.params, options);
  } catch (const RunInterrupted&) {
    return stopped_reply();
  }
  if (stop.requested()) return stopped_reply();
  Reply reply;
  reply.body = steady::steady_json(result, &cell.base.params);
  if (!cell.warning.empty()) reply.body["warning"] = cell.warning;
  return reply;
}

Reply steady_file(const CellInput& cell, const Stop& stop) {
  Reply reply = steady_reply(cell, stop);
  if (reply.status != 200) return reply;
  // The warning is the page's own addition and is taken out, which leaves the report alone in the
  // file. The new body is built from the old one's dump before the assignment replaces it, and a
  // reply other than 200 is passed on as it is.
  reply.body.erase("warning");
  reply.body = {{"text", reply.body.dump(2) + "\n"}};
  return reply;
}

Reply run_reply(const CellInput& cell, const Stop& stop) {
  // The figure's points: every printed row's step and enough steps between
  // them for a smooth line, at most about 2000.
  constexpr long kPoints = 2000;
  // Ten printed rows' worth of steps, with hp raised to at least 1. For hp = 1000 that is 10000
  // steps and a stride of 5; for hp = 100 it is 1000 steps, where the division gives 0 and the
  // stride is raised to 1, so every step is drawn.
  const long steps = std::max<long>(1, 10L * std::max<int>(1, cell.base.params.hp));
  const long stride = std::max<long>(1, steps / kPoints);
  json trajectory = {{"t", json::array()},  {"U_mV", json::array()}, {"na", json::array()},
                     {"k", json::array()},  {"l", json::array()},    {"cl", json::array()},
                     {"VA", json::array()}, {"step", json::array()}, {"printed", json::array()}};
  RunOptions options;
  options.stop = stop.token();
  const int hp = cell.base.params.hp;
  options.observer = [&](EulerStepper& stepper) {
    // hp is tested first because a remainder by zero is undefined. A printed step is kept even
    // when it falls between strides: with hp = 1001 the stride is 5, and step 1001 is recorded
    // although 5 does not divide it.
    const bool printed = hp >= 1 && stepper.steps() % hp == 0;
    if (stepper.steps() % stride != 0 && !printed) return;
    const CellState& s = stepper.state();
    // The potential is worked out before anything is appended. If it fails, the whole point is
    // left out and the trajectory's arrays keep equal lengths, which a reader pairing them by
    // index depends on.
    double u = 0.0;
    try {
      u = stepper.potential().value();
    } catch (...) {
      return;  // the run meets the same failure at its next step and reports it
    }
    trajectory["t"].push_back(s.t.value());
    trajectory["U_mV"].push_back(u * kMillivoltsPerUnit.value());
    trajectory["na"].push_back(s.na.value());
    trajectory["k"].push_back(s.k.value());
    trajectory["l"].push_back(s.l.value());
    trajectory["cl"].push_back(s.cl.value());
    trajectory["VA"].push_back(s.VA.value());
    trajectory["step"].push_back(stepper.steps());
    trajectory["printed"].push_back(printed);
  };
  std::string results;
  // The run starts from the data file's text, not from the parsed parameters used above for the
  // stride, and writes what would be the results file into the string.
  const RunOutcome outcome = run_cell_in_memory(cell.data_text, results, options);
  if (outcome.end.kind == RunEndKind::kInterrupted) return stopped_reply();

  Reply reply;
  json& j = reply.body;
  j["results"] = results;
  j["end"] = end_name(outcome.end.kind);
  j["status"] = outcome.end.status;
  j["console"] = outcome.end.kind == RunEndKind::kFatalError ? fault_report(outcome.end.fault) : "";
  j["explanation"] = run_explanation(outcome);
  j["rows_printed"] = outcome.rows_printed;
  j["bad_initial_data"] = outcome.bad_initial_data;
  // Null tells the page that low sodium was not seen; otherwise the object carries the time and
  // the concentration noted for it.
  j["low_sodium"] = outcome.low_sodium.low_na_seen ? json{{"t", outcome.low_sodium.t_low.value()},
                                                          {"na", outcome.low_sodium.na_low.value()}}
                                                   : json(nullptr);
  j["trajectory"] = trajectory;
  j["warning"] = explain_missing_values(outcome.data_notes, kCellFileName);
  return reply;
}

namespace {

// The course's columns after t and stage, as cellbalance-experiment names
// them with its pathway columns.
std::vector<std::string> course_columns() {
  // Splits the header at its commas and drops the first two names, so "t,stage,U_mV,na" gives
  // "U_mV" and "na". The last name ends at the capped position, which moves pos past the size and
  // ends the loop. The header must have at least two columns for the final range to be valid.
  std::vector<std::string> columns;
  const std::string header = experiment::course_header(true);
  std::size_t pos = 0;
  while (pos <= header.size()) {
    const std::size_t comma = std::min(header.find(',', pos), header.size());
    columns.push_back(header.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return {columns.begin() + 2, columns.end()};
}

// The state columns come first in the list, so indexes 0 to 11 are state and 12 onwards are
// pathway fluxes. A change to the state columns of the course header has to be matched here.
constexpr std::size_t kStateColumns = 12;  // U_mV to jcl

// The protocol is to be used only when error is empty; the callers test that first.
struct CourseRun {
  experiment::Protocol protocol;
  std::optional<InputError> error;
};

CourseRun read_course(const CellInput& cell, const json& request) {
  CourseRun run;
  const auto it = request.find("protocol");
  // A request without a protocol passes a null value on, so the reader of the form judges that
  // case along with the other faults.
  run.error =
      read_protocol_json(it != request.end() ? *it : json(), cell.base.params, run.protocol);
  return run;
}

json stages_json(const experiment::Protocol& protocol) {
  // There is one more start than there are stages, the last being the end of the course: starts of
  // 0, 10 and 30 give two stages, 0 to 10 and 10 to 30.
  const std::vector<double> starts = experiment::stage_starts(protocol);
  json stages = json::array();
  for (std::size_t i = 0; i < protocol.stages.size(); ++i)
    stages.push_back(
        {{"name", protocol.stages[i].name}, {"start", starts[i]}, {"end", starts[i + 1]}});
  return stages;
}

const char* course_end_name(experiment::CourseEnd end) {
  switch (end) {
    case experiment::CourseEnd::kComplete:
      return "complete";
    case experiment::CourseEnd::kNoSteadyStart:
      return "no steady start";
    case experiment::CourseEnd::kFailed:
      return "ended early";
    // Both ways of being halted read the same on the page.
    case experiment::CourseEnd::kStopped:
    case experiment::CourseEnd::kInterrupted:
      return "stopped";
  }
  return "";
}

}  // namespace

Reply course_reply(const CellInput& cell, const json& request, const Stop& stop) {
  CourseRun run = read_course(cell, request);
  if (run.error) return input_error_reply(*run.error);

  // Built once, on the first call, and shared by later ones; the language makes that
  // initialisation safe when several server threads arrive together.
  static const std::vector<std::string> columns = course_columns();
  // Holds indexes into columns, which must also be the positions course_numbers uses. The state
  // columns are shown in each course and the requested fluxes follow in the order asked for.
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < kStateColumns; ++i)
    shown.push_back(i);
  const auto fluxes = request.find("fluxes");
  if (fluxes != request.end() && !fluxes->is_null()) {
    if (!fluxes->is_array() || fluxes->size() > kMaxCourseFluxes)
      return error_reply(
          400, "at most " + std::to_string(kMaxCourseFluxes) + " pathway fluxes at once", "fluxes");
    for (const json& name : *fluxes) {
      // The search starts after the state columns, so naming one of those is refused like an
      // unknown name, and so is an entry that is not a string.
      const auto at = name.is_string() ? std::find(columns.begin() + kStateColumns, columns.end(),
                                                   name.get<std::string>())
                                       : columns.end();
      if (at == columns.end())
        return error_reply(400, "no such pathway flux column: " + name.dump(), "fluxes");
      shown.push_back(static_cast<std::size_t>(at - columns.begin()));
    }
  }
  // The pathway numbers are asked for only when a flux was chosen. Without them numbers need not
  // reach past the state columns, so an index of 12 or more in shown requires this to be true.
  const bool pathways = shown.size() > kStateColumns;

  json t = json::array(), stage = json::array();
  std::vector<json> series(shown.size(), json::array());
  std::vector<double> numbers;
  experiment::CourseOptions options;
  options.stop = stop.token();
  // Rows are gathered column by column as they arrive, reusing one buffer for the numbers. The
  // callback returns true each time, since stopping goes through the token in options.
  const experiment::CourseResult result = experiment::run_course(
      run.protocol,
      [&](const experiment::CourseRow& row) {
        numbers.clear();
        experiment::course_numbers(row, pathways, numbers);
        t.push_back(row.t);
        stage.push_back(row.stage);
        for (std::size_t i = 0; i < shown.size(); ++i)
          series[i].push_back(numbers[shown[i]]);
        return true;
      },
      options);
  // Only a stop discards the rows. A course that failed on its own is still sent, with its end and
  // message telling why it is short.
  if (stop.requested()) return stopped_reply();

  Reply reply;
  json values = json::object();
  for (std::size_t i = 0; i < shown.size(); ++i)
    values[columns[shown[i]]] = std::move(series[i]);
  reply.body = {{"t", std::move(t)},
                {"stage", std::move(stage)},
                {"values", std::move(values)},
                {"stages", stages_json(run.protocol)},
                {"end", course_end_name(result.end)},
                {"message", result.message},
                {"rows", result.rows}};
  return reply;
}

Reply course_files(const CellInput& cell, const json& request, const Stop& stop) {
  CourseRun run = read_course(cell, request);
  if (run.error) return input_error_reply(*run.error);
  const bool pathways = request.value("pathways", false);
  const double rows = experiment::course_rows(run.protocol);
  // The size is worked out from the protocol and refused before the run, because the whole CSV is
  // built in memory. The limit applies only with the pathway columns.
  if (pathways && rows > kMaxStudioPathwayRows)
    return error_reply(400,
                       "the course has " + std::to_string(std::llround(rows)) +
                           " rows; the studio saves at most " +
                           std::to_string(std::llround(kMaxStudioPathwayRows)) +
                           " with the pathway columns (cellbalance-experiment --pathways writes "
                           "longer ones)",
                       "pathways");
  std::string csv = experiment::course_header(pathways) + "\n";
  experiment::CourseOptions options;
  options.stop = stop.token();
  const experiment::CourseResult result = experiment::run_course(
      run.protocol,
      [&](const experiment::CourseRow& row) {
        csv += experiment::course_row(run.protocol, row, pathways) + "\n";
        return true;
      },
      options);
  if (stop.requested()) return stopped_reply();
  Reply reply;
  // The protocol is written with the cell's file name as its base, and the cell's text goes with
  // it, so the saved files refer to each other and not to a path from the user's machine.
  reply.body = {{"protocol", protocol_toml(run.protocol, kCellFileName)},
                {"csv", csv},
                {"data", cell.data_text},
                {"end", course_end_name(result.end)},
                {"message", result.message}};
  return reply;
}

Reply protocol_from_text(const json& request) {
  const std::string text = request.value("text", "");
  const std::string name = request.value("name", "protocol.toml");
  experiment::Protocol protocol;
  if (const auto error = experiment::parse_protocol_keys(text, name, protocol))
    return error_reply(400, error->text(), "protocol");
  Reply reply;
  // The base is returned as a path only, for the page to show or ignore; nothing is opened here.
  reply.body = {{"protocol", protocol_json(protocol)}, {"base", protocol.base_path.string()}};
  return reply;
}

namespace {

struct SweepPlan {
  sweep::Sweep sweep;
  std::optional<InputError> error;
};

// Values arrive as text and go through the data file's own token parsers, so a number is accepted
// here just when those accept it. The hp field is an integer and limited to 16 bits: "32767"
// passes and "32768" is refused. Faults are thrown with the place in the request, such as
// "axes.0.from".
double axis_number(const json& j, int field, const std::string& place) {
  if (!j.is_string()) throw InputError{place, "a value as the data file writes it, such as 0.01"};
  const std::string token = j.get<std::string>();
  if (field == kHpField) {
    const auto value = parse_integer_token(token);
    if (!value || *value < -32768 || *value > 32767)
      throw InputError{place, quoted_word(token) + " is not a whole number from -32768 to 32767"};
    return *value;
  }
  const auto value = parse_real_token(token);
  if (!value)
    throw InputError{place, quoted_word(token) +
                                " is not a number (or is beyond the range of the reals, about "
                                "1.7e38)"};
  return value->value();
}

// Checks throw an InputError from any depth, and the single catch at the end stores it in the
// plan. Axes accepted before the fault stay in the plan, so the sweep may be used only when error
// is empty.
SweepPlan plan_sweep(const json& request) {
  SweepPlan plan;
  try {
    const auto axes = request.find("axes");
    if (axes == request.end() || !axes->is_array() || axes->empty() || axes->size() > kMaxSweepAxes)
      throw InputError{"axes", "a sweep in the studio varies one or two constants"};
    for (std::size_t i = 0; i < axes->size(); ++i) {
      const json& a = (*axes)[i];
      const std::string place = "axes." + std::to_string(i);
      if (!a.is_object()) throw InputError{place, "each axis must be an object"};
      sweep::Axis axis;
      // The line counts from 1, while the place in messages counts from 0 as the request's array
      // does.
      axis.line = static_cast<int>(i) + 1;
      const std::string name = a.value("field", "");
      const std::optional<int> named = field_named(name);
      if (!named)
        throw InputError{place + ".field", "unknown field " + quoted_word(name) +
                                               "; the fields are " + field_names_and_aliases()};
      axis.field = *named;
      // Fields are compared by number after the name is looked up, so two spellings of one field
      // are also caught as a repeat.
      for (const sweep::Axis& earlier : plan.sweep.axes)
        if (earlier.field == axis.field)
          throw InputError{place + ".field", name + " is swept already"};
      const std::string kind = a.value("kind", "");
      if (kind == "list") {
        const auto values = a.find("values");
        if (values == a.end() || !values->is_array() || values->empty())
          throw InputError{place + ".values", "a list needs values"};
        // The length is checked before the values are parsed, so an overlong list costs no work.
        if (values->size() > kMaxSweepVariants)
          throw InputError{place + ".values", "too many values"};
        for (std::size_t k = 0; k < values->size(); ++k)
          axis.list.push_back(
              axis_number((*values)[k], axis.field, place + ".values." + std::to_string(k)));
        axis.count = axis.list.size();
      } else if (kind == "lin" || kind == "log") {
        axis.kind = kind == "lin" ? sweep::AxisKind::kLinear : sweep::AxisKind::kLogarithmic;
        axis.from = axis_number(a.value("from", json()), axis.field, place + ".from");
        axis.to = axis_number(a.value("to", json()), axis.field, place + ".to");
        const json count = a.value("count", json());
        // The type is tested before the conversion, which would otherwise turn 2.5 into 2. Zero is
        // refused too, as it would make the whole grid empty.
        if (!count.is_number_integer() || count.get<std::int64_t>() < 1)
          throw InputError{place + ".count", "the count must be a whole number, 1 or more"};
        if (count.get<std::int64_t>() > static_cast<std::int64_t>(kMaxSweepVariants))
          throw InputError{place + ".count", "at most " + std::to_string(kMaxSweepVariants) +
                                                 " variants in the studio"};
        axis.count = count.get<std::uint64_t>();
        // Written as a negation so that a value that compares false with everything, such as NaN,
        // is refused as well.
        if (axis.kind == sweep::AxisKind::kLogarithmic && !(axis.from > 0.0 && axis.to > 0.0))
          throw InputError{place, "a log range needs both ends above zero"};
      } else {
        throw InputError{place + ".kind", "the kind is lin, log or list"};
      }
      // The product is tested before it is stored: 200 variants so far and a count of 200 give
      // exactly 40000 and pass, while a count of 201 gives 40200 and is refused. Each count is
      // already at most 40000, so the multiplication cannot overflow 64 bits.
      if (plan.sweep.size * axis.count > kMaxSweepVariants)
        throw InputError{place + ".count", "the grid would have " +
                                               std::to_string(plan.sweep.size * axis.count) +
                                               " variants; the studio runs at most " +
                                               std::to_string(kMaxSweepVariants) +
                                               " (cellbalance-sweep runs larger ones)"};
      plan.sweep.size *= axis.count;
      plan.sweep.axes.push_back(std::move(axis));
    }
  } catch (const InputError& error) {
    plan.error = error;
  }
  return plan;
}

}  // namespace

std::optional<InputError> check_sweep(const CellInput&, const json& request) {
  // The whole plan is built and dropped; the job builds it again from the same request. The cell
  // plays no part in the check.
  return plan_sweep(request).error;
}

Reply sweep_reply(const CellInput& cell, const json& request, const Stop& stop,
                  Progress& progress) {
  const SweepPlan plan = plan_sweep(request);
  if (plan.error) return input_error_reply(*plan.error);
  const sweep::Sweep& grid = plan.sweep;
  const sweep::VariantSource source = sweep::grid_source(cell.base, grid, "", "");
  const std::span<const sweep::Column> columns = sweep::steady_columns();

  // One slot for each variant is made in advance, so results land by index whatever order the
  // parallel jobs finish in, and the vector is not resized while they run.
  std::vector<std::vector<sweep::Cell>> rows(grid.size);
  sweep::CollectOptions options;
  options.jobs = sweep::default_jobs();
  options.steady = true;
  options.stop = stop.token();
  options.progress = [&](std::uint64_t ran) {
    progress.set("variants", static_cast<std::int64_t>(ran), static_cast<std::int64_t>(grid.size));
    return true;
  };
  const sweep::CollectReport report = sweep::collect_rows(
      source, options, [&](unsigned, std::uint64_t index, const std::vector<sweep::Cell>& cells) {
        rows[index] = cells;
      });
  // The stop is tested before the status, since a stopped sweep is also not complete and would
  // otherwise be reported as a server error.
  if (stop.requested()) return stopped_reply();
  if (report.status != sweep::SweepStatus::kComplete)
    return error_reply(500, report.error.empty() ? "the sweep did not complete" : report.error);

  json axes = json::array();
  std::vector<std::string> varied_columns;
  std::string description;
  for (const sweep::Axis& axis : grid.axes) {
    json values = json::array();
    for (std::uint64_t k = 0; k < axis.count; ++k)
      values.push_back(sweep::axis_value(axis, k));
    // The name comes from the field table, so an alias in the request is answered with the table's
    // own name, and the CSV header uses the same one.
    const std::string name(kFieldNames[static_cast<std::size_t>(axis.field)].name);
    axes.push_back({{"field", name}, {"values", values}});
    varied_columns.push_back(name);
    description += sweep::axis_line(axis) + "\n";
  }
  json values = json::object();
  // The rows are turned into one array for each column, as the page wants them. Each kind of cell
  // appends exactly one entry, with null for an empty one, so position k in each column belongs to
  // variant k.
  std::vector<json> by_column(columns.size(), json::array());
  json errors = json::object();
  std::string csv = sweep::steady_csv_header(varied_columns) + "\n";
  for (std::uint64_t index = 0; index < grid.size; ++index) {
    const std::vector<sweep::Cell>& cells = rows[index];
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const sweep::Cell& cell_value = cells[c];
      switch (cell_value.kind) {
        case sweep::Cell::Kind::kReal:
          by_column[c].push_back(cell_value.real);
          break;
        case sweep::Cell::Kind::kInteger:
          by_column[c].push_back(cell_value.integer);
          break;
        case sweep::Cell::Kind::kText:
          by_column[c].push_back(cell_value.text);
          break;
        case sweep::Cell::Kind::kEmpty:
          by_column[c].push_back(nullptr);
          break;
      }
    }
    // The last cell of a row holds the variant's error text. Only variants with one are listed,
    // keyed by their index as a string, so the object stays empty when all went well.
    const sweep::Cell& error = cells.back();
    if (error.kind == sweep::Cell::Kind::kText && !error.text.empty())
      errors[std::to_string(index)] = error.text;
    csv += sweep::row_text(index, sweep::varied_texts(grid, sweep::variant_values(grid, index)),
                           cells) +
           "\n";
  }
  for (std::size_t c = 0; c < columns.size(); ++c)
    values[columns[c].name] = std::move(by_column[c]);

  Reply reply;
  reply.body = {{"axes", axes}, {"values", values}, {"errors", errors}, {"variants", grid.size}};
  // The files are kept beside the body, not in it: the table, a line describing each axis, and the
  // cell's data text, which together record what was swept and from which cell.
  reply.files["sweep.csv"] = std::move(csv);
  reply.files["sweep.txt"] = std::move(description);
  reply.files[kCellFileName] = cell.data_text;
  return reply;
}

}  // namespace cb::studio
