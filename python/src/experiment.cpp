// Experiment protocols and their time courses.

#include <charconv>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/protocol.hpp"

namespace cbpy {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A CSV line of the course: skips the time and the (possibly quoted) stage
// and reads the numbers after them.
void read_course_numbers(const std::string& line, std::vector<double>& out) {
  std::size_t pos = line.find(',') + 1;
  if (pos < line.size() && line[pos] == '"') {
    for (++pos; pos < line.size(); ++pos) {
      if (line[pos] != '"') continue;
      if (pos + 1 < line.size() && line[pos + 1] == '"') {
        ++pos;
        continue;
      }
      break;
    }
  }
  pos = line.find(',', pos);
  while (pos != std::string::npos) {
    ++pos;
    double x = kNaN;
    std::from_chars(line.data() + pos, line.data() + line.size(), x);
    out.push_back(x);
    pos = line.find(',', pos);
  }
}

py::dict experiment(const std::optional<std::string>& toml, const std::string& source,
                    const std::string& folder, bool pathways) {
  cb::experiment::Protocol protocol;
  std::optional<cb::experiment::ProtocolError> error;
  {
    py::gil_scoped_release release;
    error = toml ? cb::experiment::parse_protocol(*toml, source, folder, protocol)
                 : cb::experiment::read_protocol(source, protocol);
  }
  if (error)
    raise_python("protocol_error", py::make_tuple(error->text(), error->source, error->line));

  std::vector<std::string> columns;
  {
    std::stringstream header(cb::experiment::course_header(pathways));
    for (std::string name; std::getline(header, name, ',');)
      columns.push_back(name);
  }
  std::vector<double> times, numbers;
  std::vector<long> stages;
  cb::experiment::CourseResult result;
  CallStop stop;
  cb::experiment::CourseOptions options;
  options.stop = stop.token();
  {
    py::gil_scoped_release release;
    std::string line;
    result = cb::experiment::run_course(
        protocol,
        [&](const cb::experiment::CourseRow& row) {
          line = cb::experiment::course_row(protocol, row, pathways);
          times.push_back(row.t);
          stages.push_back(static_cast<long>(row.stage));
          read_course_numbers(line, numbers);
          return true;
        },
        options);
  }
  stop.finish(result.end == cb::experiment::CourseEnd::kInterrupted);

  py::dict out;
  switch (result.end) {
    case cb::experiment::CourseEnd::kComplete:
      out["end"] = "complete";
      break;
    case cb::experiment::CourseEnd::kNoSteadyStart:
      out["end"] = "no steady start";
      break;
    default:
      out["end"] = "ended early";
      break;
  }
  out["message"] = result.message;
  out["steps"] = result.steps;
  out["columns"] = columns;
  out["t"] = array_of(times);
  py::array_t<long> stage_array(static_cast<py::ssize_t>(stages.size()));
  std::copy(stages.begin(), stages.end(), stage_array.mutable_data());
  out["stage"] = stage_array;
  out["values"] = matrix_of(numbers, columns.size() - 2);
  py::list names, starts, durations;
  for (std::size_t i = 0; i < protocol.stages.size(); ++i) {
    names.append(protocol.stages[i].name);
    starts.append(cb::experiment::stage_start(protocol, i));
    durations.append(protocol.stages[i].duration);
  }
  out["stage_names"] = names;
  out["stage_starts"] = starts;
  out["stage_durations"] = durations;
  return out;
}

}  // namespace

void bind_experiment(py::module_& m) {
  m.def("experiment", &experiment, py::arg("toml"), py::arg("source"), py::arg("folder"),
        py::arg("pathways"));
}

}  // namespace cbpy
