// Experiment protocols and their time courses.

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/lab_columns.hpp"
#include "experiment/protocol.hpp"
#include "params.hpp"

namespace cbpy {

namespace {

// The course's column names, from the CSV's header (with the lab's
// observables after the others, as --observables writes them).
std::vector<std::string> course_columns(bool pathways, const cb::experiment::LabColumns* lab) {
  std::vector<std::string> columns;
  std::stringstream header(cb::experiment::course_header(pathways) +
                           (lab != nullptr ? lab->header() : ""));
  for (std::string name; std::getline(header, name, ',');)
    columns.push_back(name);
  return columns;
}

// The rows as the structured array's memory: t, the stage's number, then the
// CSV's numbers, eight bytes each.
struct CourseRows {
  std::size_t width = 0;
  std::vector<double> slots;
  std::vector<double> numbers;  // one row's, reused

  void add(const cb::experiment::CourseRow& row, bool pathways, cb::experiment::LabColumns* lab) {
    numbers.clear();
    cb::experiment::course_numbers(row, pathways, numbers);
    if (lab != nullptr) lab->numbers(row, numbers);
    slots.push_back(row.t);
    const auto stage = static_cast<std::int64_t>(row.stage);
    double stage_slot;
    std::memcpy(&stage_slot, &stage, sizeof stage_slot);
    slots.push_back(stage_slot);
    // As the CSV's shortest text reads back: -0 is 0 there.
    for (double x : numbers)
      slots.push_back(x == 0.0 ? 0.0 : x);
  }
};

// The table's record type: one field per column, the stage's an integer.
py::dtype make_course_dtype(const std::vector<std::string>& columns) {
  py::list fields;
  for (std::size_t i = 0; i < columns.size(); ++i)
    fields.append(py::make_tuple(columns[i], i == 1 ? "<i8" : "<f8"));
  return py::dtype::from_args(fields);
}

// Formed once per set of columns without the lab's (with the pathways it has
// over a hundred fields, a good part of a short course's call to form), kept
// for the process's life: it outlives no interpreter that could free it. The
// lab's columns follow each protocol's blocks, so such a table gets its own.
py::dtype course_dtype(const std::vector<std::string>& columns, bool pathways, bool observables) {
  if (observables) return make_course_dtype(columns);
  static py::dtype* made[2] = {nullptr, nullptr};
  py::dtype*& dtype = made[pathways ? 1 : 0];
  if (dtype == nullptr) dtype = new py::dtype(make_course_dtype(columns));
  return *dtype;
}

const char* end_name(cb::experiment::CourseEnd end) {
  switch (end) {
    case cb::experiment::CourseEnd::kComplete:
      return "complete";
    case cb::experiment::CourseEnd::kNoSteadyStart:
      return "no steady start";
    default:
      break;
  }
  return "ended early";
}

// `base`, where given, is the protocol's base as numbers (a dict's Params).
py::dict experiment(const std::optional<std::string>& toml, const std::string& source,
                    const std::string& folder, bool pathways, bool observables,
                    const Params* base) {
  cb::experiment::Protocol protocol;
  std::optional<cb::experiment::ProtocolError> error;
  bool interrupted = false;
  {
    // A protocol or base file that is a FIFO can keep the read waiting.
    CallStop stop;
    {
      py::gil_scoped_release release;
      try {
        error = toml ? cb::experiment::parse_protocol(*toml, source, folder, protocol, stop.token(),
                                                      base ? &base->data.params : nullptr)
                     : cb::experiment::read_protocol(source, protocol, stop.token());
      } catch (const cb::RunInterrupted&) {
        interrupted = true;
      }
    }
    stop.finish(interrupted);
  }
  if (error)
    raise_python("protocol_error", py::make_tuple(error->text(), error->source, error->line));

  std::optional<cb::experiment::LabColumns> lab;
  if (observables) lab.emplace(protocol);
  cb::experiment::LabColumns* const lab_columns = lab ? &*lab : nullptr;
  const std::vector<std::string> columns = course_columns(pathways, lab_columns);
  CourseRows rows;
  rows.width = columns.size();
  cb::experiment::CourseResult result;
  CallStop stop;
  cb::experiment::CourseOptions options;
  options.stop = stop.token();
  {
    py::gil_scoped_release release;
    result = cb::experiment::run_course(
        protocol,
        [&](const cb::experiment::CourseRow& row) {
          rows.add(row, pathways, lab_columns);
          return true;
        },
        options);
  }
  stop.finish(result.end == cb::experiment::CourseEnd::kInterrupted);

  const auto count = static_cast<py::ssize_t>(rows.slots.size() / rows.width);
  py::array table(course_dtype(columns, pathways, observables), std::vector<py::ssize_t>{count});
  std::memcpy(table.mutable_data(), rows.slots.data(), rows.slots.size() * sizeof(double));

  py::dict out;
  out["end"] = end_name(result.end);
  out["message"] = result.message;
  out["steps"] = result.steps;
  out["table"] = table;
  const std::vector<double> starts = cb::experiment::stage_starts(protocol);
  py::list stages;
  for (std::size_t i = 0; i < protocol.stages.size(); ++i)
    stages.append(py::make_tuple(protocol.stages[i].name, starts[i], protocol.stages[i].duration));
  out["stages"] = stages;
  return out;
}

}  // namespace

void bind_experiment(py::module_& m) {
  m.def("experiment", &experiment, py::arg("toml"), py::arg("source"), py::arg("folder"),
        py::arg("pathways"), py::arg("observables") = false, py::arg("base") = py::none());
}

}  // namespace cbpy
