/*
 * Turns the page's JSON into an experiment protocol, and a protocol back into JSON or TOML text.
 * Reading goes key by key through small helpers that throw a Refusal at the first fault;
 * read_protocol_json catches it and returns it as a value, so it never leaves this code. Once the
 * whole structure is read, the protocol's own checks run, and the line they name is turned back
 * into a field of the page. The row limit comes last. Both writers split a stage's one list of
 * changes into set and scale again.
 */
#include "studio/protocol_json.hpp"

#include "model/names.hpp"
#include "text/numbers.hpp"

#include <charconv>
#include <cmath>

#include "experiment/course.hpp"

namespace cb::studio {

namespace {

using experiment::Protocol;
using experiment::Stage;

// Thrown rather than returned, so that the nested readers need no error path of their own. It is
// not a std::exception and has to be caught by this type.
struct Refusal {
  InputError error;
};

[[noreturn]] void refuse(std::string field, std::string message) {
  throw Refusal{{std::move(field), std::move(message)}};
}

// Integers and floating-point values both pass, so 30 and 30.0 read alike, while a quoted "0.5" is
// refused. JSON text cannot spell infinity or NaN, but a json value built in code can hold them.
double number(const nlohmann::json& j, const std::string& field, const std::string& what) {
  if (!j.is_number()) refuse(field, what + " must be a number");
  const double x = j.get<double>();
  if (!std::isfinite(x)) refuse(field, what + " is not a finite number");
  return x;
}

double positive(const nlohmann::json& j, const std::string& field, const std::string& what) {
  const double x = number(j, field, what);
  if (!(x > 0.0)) refuse(field, what + " must be above 0");
  return x;
}

std::string text(const nlohmann::json& j, const std::string& field, const std::string& what) {
  if (!j.is_string()) refuse(field, what + " must be text");
  return j.get<std::string>();
}

// Stages carry their number as their line, so that a message of the
// protocol's own checks, which names a line, finds its stage again.
constexpr int kSampleLine = -1;

std::string field_of_line(int line, const std::string& fallback) {
  if (line == kSampleLine) return "sample";
  if (line > 0) return "stages." + std::to_string(line - 1);
  return fallback;
}

// A null counts as no changes. Each change keeps its stage's line, so that a later complaint about
// its value can still be traced to the stage.
void read_changes(const nlohmann::json& j, bool scale, const std::string& field, Stage& stage) {
  const char* kind = scale ? "scale" : "set";
  if (j.is_null()) return;
  if (!j.is_object()) refuse(field, std::string(kind) + " must map constants to numbers");
  for (const auto& [name, value] : j.items()) {
    const std::string place = field + "." + name;
    int index = -1;
    // The name is judged before the value, so an unknown constant with a bad value is reported as
    // unknown. The same call fills in index, which the change below stores in place of the name.
    if (auto problem = experiment::change_problem(name, scale, stage, index))
      refuse(place, *problem);
    const double x = number(value, place, std::string(kind) + "." + name);
    stage.changes.push_back({index, x, scale, stage.line});
  }
}

void read_stages(const nlohmann::json& j, Protocol& out) {
  if (!j.is_array() || j.empty()) refuse("stages", "a protocol needs a stage");
  // Checked before a stage is built: 1000 stages pass, 1001 do not.
  if (j.size() > kMaxStudioStages)
    refuse("stages", "at most " + std::to_string(kMaxStudioStages) + " stages in the studio");
  for (std::size_t i = 0; i < j.size(); ++i) {
    const nlohmann::json& element = j[i];
    const std::string field = "stages." + std::to_string(i);
    if (!element.is_object()) refuse(field, "each stage must be an object");
    Stage stage;
    // Counted from 1, because field_of_line takes 0 to mean no stage.
    stage.line = static_cast<int>(i) + 1;
    // nlohmann::json keeps an object's keys sorted, so scale is read before set whatever order the
    // page wrote them in.
    for (const auto& [key, value] : element.items()) {
      const std::string place = field + "." + key;
      if (key == "name") {
        stage.name = text(value, place, "name");
      } else if (key == "duration") {
        stage.duration = number(value, place, "duration");
        if (!(stage.duration >= 0.0)) refuse(place, "duration must not be negative");
      } else if (key == "set" || key == "scale") {
        read_changes(value, key == "scale", place, stage);
      } else {
        refuse(place, "unknown key in a stage; a stage has name, duration, set and scale");
      }
    }
    // Asked of the JSON and not of stage.duration, since 0 is a legal duration and cannot stand
    // for a missing one.
    if (!element.contains("duration")) refuse(field + ".duration", "a stage needs a duration");
    // An empty name is treated like a missing one; the third stage becomes "stage 3".
    if (stage.name.empty()) stage.name = "stage " + std::to_string(i + 1);
    out.stages.push_back(std::move(stage));
  }
}

}  // namespace

// Keys the page leaves out keep the defaults of Protocol{}. After a refusal `out` may be half
// filled, so it is of use only when nothing is returned.
std::optional<InputError> read_protocol_json(const nlohmann::json& j, const ModelParams& base,
                                             Protocol& out) {
  // read_stages appends, so stages left from an earlier reading have to go first.
  out = Protocol{};
  out.base = base;
  out.base_path = "datap1.txt";
  try {
    if (!j.is_object()) refuse("", "the protocol is missing");
    // Keys come in sorted order and the first fault ends the reading: with both a bad atol and a
    // bad start, atol is reported.
    for (const auto& [key, value] : j.items()) {
      if (key == "start") {
        const std::string start = text(value, key, "start");
        if (start == "steady")
          out.start = experiment::Start::kSteady;
        else if (start == "data")
          out.start = experiment::Start::kData;
        else
          refuse(key, "start must be \"steady\" or \"data\"");
      } else if (key == "integrator") {
        const std::string integrator = text(value, key, "integrator");
        if (integrator == "adaptive")
          out.integrator = experiment::Integrator::kAdaptive;
        else if (integrator == "euler")
          out.integrator = experiment::Integrator::kEuler;
        else
          refuse(key, "integrator must be \"adaptive\" or \"euler\"");
      } else if (key == "rtol") {
        out.rtol = positive(value, key, "rtol");
      } else if (key == "atol") {
        out.atol = positive(value, key, "atol");
      } else if (key == "sample") {
        out.sample = positive(value, key, "sample");
        out.sample_line = kSampleLine;
      } else if (key == "stages") {
        read_stages(value, out);
      } else {
        refuse(key, "unknown key; a protocol has start, integrator, rtol, atol, sample and stages");
      }
    }
    // Catches a protocol without the key "stages"; an empty array was already refused in
    // read_stages.
    if (out.stages.empty()) refuse("stages", "a protocol needs a stage");
  } catch (const Refusal& refusal) {
    return refusal.error;
  }
  // These need the finished protocol, since a sample that suits one integrator may not suit the
  // other. The first error wins, so a fault in the times hides one in the values.
  for (auto check : {experiment::check_protocol_times, experiment::check_stage_values})
    if (const auto error = check(out, "the protocol"))
      return InputError{field_of_line(error->line, ""), error->message};
  // Kept as a double, so that a tiny sample cannot overflow an integer before the comparison.
  // Durations adding up to 160.25 at a sample of 0.001 come to about 160,000 rows, over the 50,000
  // allowed.
  const double rows = experiment::course_rows(out);
  if (rows > kMaxStudioCourseRows)
    return InputError{"sample", "the course would have " + std::to_string(std::llround(rows)) +
                                    " rows; the studio draws at most " +
                                    std::to_string(std::llround(kMaxStudioCourseRows)) +
                                    " (raise sample or shorten the stages; "
                                    "cellbalance-experiment runs longer courses)"};
  return std::nullopt;
}

namespace {

std::string field_name(int field) {
  return std::string(kFieldNames[static_cast<std::size_t>(field)].name);
}

}  // namespace

// The base is left out, as read_protocol_json takes it from its caller.
nlohmann::json protocol_json(const Protocol& protocol) {
  nlohmann::json stages = nlohmann::json::array();
  for (const Stage& stage : protocol.stages) {
    // Made as objects from the start, so that a stage without changes gives {} and not null.
    nlohmann::json set = nlohmann::json::object(), scale = nlohmann::json::object();
    for (const experiment::Change& c : stage.changes)
      (c.scale ? scale : set)[field_name(c.field)] = c.value;
    stages.push_back(
        {{"name", stage.name}, {"duration", stage.duration}, {"set", set}, {"scale", scale}});
  }
  return {{"start", protocol.start == experiment::Start::kSteady ? "steady" : "data"},
          {"integrator",
           protocol.integrator == experiment::Integrator::kAdaptive ? "adaptive" : "euler"},
          {"rtol", protocol.rtol},
          {"atol", protocol.atol},
          {"sample", protocol.sample},
          {"stages", stages}};
}

std::string toml_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Six characters and the closing zero need 7 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string protocol_toml(const Protocol& protocol, const std::string& base_name) {
  std::string text = "# Saved from cellbalance-studio; cellbalance-experiment runs it.\n";
  text += "base = " + toml_string(base_name) + "\n";
  text += std::string("start = \"") +
          (protocol.start == experiment::Start::kSteady ? "steady" : "data") + "\"\n";
  text += std::string("integrator = \"") +
          (protocol.integrator == experiment::Integrator::kAdaptive ? "adaptive" : "euler") +
          "\"\n";
  text += "rtol = " + shortest_text(protocol.rtol) + "\n";
  text += "atol = " + shortest_text(protocol.atol) + "\n";
  text += "sample = " + shortest_text(protocol.sample) + "\n";
  for (const Stage& stage : protocol.stages) {
    text += "\n[[stage]]\nname = " + toml_string(stage.name) + "\n";
    text += "duration = " + shortest_text(stage.duration) + "\n";
    // TOML allows a key once in a table, so the changes of one kind are gathered into a single
    // inline table, as in scale = { inkcc = 0.3333333333333333 }. A kind without changes writes no
    // line.
    for (const bool scale : {false, true}) {
      std::string changes;
      for (const experiment::Change& c : stage.changes) {
        if (c.scale != scale) continue;
        changes += (changes.empty() ? "" : ", ") + std::string(field_name(c.field)) + " = " +
                   shortest_text(c.value);
      }
      if (!changes.empty())
        text += std::string(scale ? "scale" : "set") + " = { " + changes + " }\n";
    }
  }
  return text;
}

}  // namespace cb::studio
