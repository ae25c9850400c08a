/*
 * Turns a TOML protocol into a checked Protocol and works out the constants and times of its
 * stages. Control runs from reading the text through its keys and times to the base file, and last
 * to the stage constants, which need the base. Inside the parsing a problem is thrown as a
 * ProtocolError; the public functions catch it and return it as an optional, empty on success.
 * Changes are only recorded while parsing and take effect in apply_changes, which both the value
 * check and stage_params use.
 */
#include "experiment/protocol.hpp"

#include <toml++/toml.h>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>

#include "cli/files.hpp"
#include "cli/toml_keys.hpp"
#include "experiment/blocks.hpp"
#include "experiment/course.hpp"
#include "run/tool_data.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::experiment {

namespace fs = std::filesystem;

const char* integrator_name(Integrator integrator) {
  for (const IntegratorName& n : kIntegratorNames)
    if (n.integrator == integrator) return n.name;
  // Reached only for a value that the table of names does not hold.
  return "adaptive";
}

std::string ProtocolError::text() const {
  std::string where = escape_control_bytes(source);
  if (line > 0) where += ":" + std::to_string(line);
  return where + ": " + message;
}

namespace {}  // namespace

// Returns the problem as text, or nothing once `field` holds the constant's index. A known
// constant that stages may not change is told apart from an unknown name, so each gets a fitting
// message. Call it before adding the change to the stage, or the change would be found as its own
// duplicate.
std::optional<std::string> change_problem(const std::string& name, bool scale, const Stage& stage,
                                          int& field) {
  const std::optional<int> named = field_named(name);
  if (named && !stage_may_change(*named))
    return quoted_word(name) +
           " cannot change in a stage: the initial cell and hp belong to the base file";
  if (!named)
    return "unknown constant " + quoted_word(name) + " in " + (scale ? "scale" : "set") +
           "; the constants are " + field_names(stage_may_change);
  field = *named;
  // A TOML table cannot hold a key twice, so in a parsed protocol a match here comes from the
  // stage's other table: beta under set and again under scale.
  for (const Change& c : stage.changes)
    if (c.field == field) return quoted_word(name) + " is both set and scaled in one stage";
  return std::nullopt;
}

namespace {

// A count in full while a double holds it exactly, in six digits beyond.
std::string count_text(double n) {
  // 1e15 lies below 2^53, about 9.007e15, up to which a double holds each whole number. Fixed
  // notation without decimals writes 2500000 in full, where the stream's default would give
  // 2.5e+06.
  if (n < 1e15) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(0) << n;
    return out.str();
  }
  return significant_text(n);
}

int line_of(const toml::node& node) {
  return static_cast<int>(node.source().begin.line);
}

// Reads TOML values with checks of type and range. Each failed check throws a ProtocolError with
// the source and the value's line, so a Reader must be used inside a try block that catches it.
class Reader {
 public:
  Reader(std::string source) : source_(std::move(source)) {}

  [[noreturn]] void fail(int line, std::string message) const {
    throw ProtocolError{source_, line, std::move(message)};
  }

  // A finite number (integer or float) in a protocol value.
  double number(const toml::node& node, const std::string& what) const {
    double x = 0.0;
    if (const auto* f = node.as_floating_point()) {
      x = f->get();
    } else if (const auto* i = node.as_integer()) {
      // Integers are accepted so that 60 means the same as 60.0; one beyond 2^53 may be rounded.
      x = static_cast<double>(i->get());
    } else {
      fail(line_of(node), what + " must be a number");
    }
    // TOML itself allows inf and nan as floats, so they have to be refused here.
    if (!std::isfinite(x)) fail(line_of(node), what + " is not a finite number");
    return x;
  }

  double positive(const toml::node& node, const std::string& what) const {
    const double x = number(node, what);
    if (!(x > 0.0)) fail(line_of(node), what + " must be above 0");
    return x;
  }

  std::string text(const toml::node& node, const std::string& what) const {
    if (const auto* s = node.as_string()) return s->get();
    fail(line_of(node), what + " must be a string in quotes");
  }

  void changes(const toml::node& node, bool scale, Stage& stage) const {
    const char* kind = scale ? "scale" : "set";
    const auto* table = node.as_table();
    if (table == nullptr)
      fail(line_of(node), std::string(kind) + " must be a table, such as { beta = 0 }");
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      const int line = line_of(value);
      int field = -1;
      if (auto problem = change_problem(name, scale, stage, field)) fail(line, std::move(*problem));
      const double x = number(value, std::string(kind) + "." + name);
      // The value is stored as written together with its line, which check_stage_values needs
      // later to report a constant that is out of range.
      stage.changes.push_back({field, x, scale, line});
    }
  }

 private:
  std::string source_;
};

}  // namespace

// Works from the text alone and does not open the base file; `base_given` lifts the demand for a
// base key. `out` is reset first, so keys left out keep their defaults, and after an error it may
// be partly filled.
std::optional<ProtocolError> parse_protocol_keys(std::string_view toml_text,
                                                 const std::string& source, Protocol& out,
                                                 bool base_given) {
  out = Protocol{};
  if (const auto line = cli::too_deep_toml_key(toml_text))
    return ProtocolError{source, *line, cli::too_deep_toml_key_message()};
  toml::table root;
  try {
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    return ProtocolError{source, static_cast<int>(e.source().begin.line),
                         std::string(e.description())};
  }
  const Reader in(source);
  try {
    bool have_base = false;
    // toml++ keeps a table sorted by key, so with several mistakes the one reported need not be
    // the first in the file. No branch may rely on another key having been read.
    for (const auto& [key, value] : root) {
      const std::string name(key.str());
      const int line = line_of(value);
      if (name == "base") {
        out.base_path = in.text(value, "base");
        have_base = true;
      } else if (name == "start") {
        const std::string start = in.text(value, "start");
        if (start == "steady") {
          out.start = Start::kSteady;
        } else if (start == "data") {
          out.start = Start::kData;
        } else {
          in.fail(line, "start must be \"steady\" or \"data\", not " + quoted_word(start));
        }
      } else if (name == "integrator") {
        const std::string integrator = in.text(value, "integrator");
        const IntegratorName* named = nullptr;
        std::string names;
        for (const IntegratorName& n : kIntegratorNames) {
          if (integrator == n.name) named = &n;
          // The list of choices is gathered during the search, so the message below follows the
          // table of names by itself.
          names += std::string(names.empty() ? "" : ", ") + "\"" + n.name + "\"";
        }
        if (named == nullptr)
          in.fail(line, "integrator must be one of " + names + ", not " + quoted_word(integrator));
        out.integrator = named->integrator;
      } else if (name == "rtol") {
        out.rtol = in.positive(value, "rtol");
      } else if (name == "atol") {
        out.atol = in.positive(value, "atol");
      } else if (name == "sample") {
        out.sample = in.positive(value, "sample");
        out.sample_line = line;
      } else if (name == "stage") {
        const auto* stages = value.as_array();
        if (stages == nullptr) in.fail(line, "stage must be an array of tables, written [[stage]]");
        for (const auto& element : *stages) {
          const auto* table = element.as_table();
          if (table == nullptr) in.fail(line_of(element), "each stage must be a table");
          Stage stage;
          stage.line = line_of(element);
          bool have_duration = false;
          for (const auto& [stage_key, stage_value] : *table) {
            const std::string field(stage_key.str());
            if (field == "name") {
              stage.name = in.text(stage_value, "name");
            } else if (field == "duration") {
              stage.duration = in.number(stage_value, "duration");
              // Zero is allowed: such a stage still applies its changes and has its start as its
              // only row.
              if (!(stage.duration >= 0.0))
                in.fail(line_of(stage_value), "duration must not be negative");
              have_duration = true;
            } else if (field == "set" || field == "scale") {
              // Both tables go into the same stage, which is how a constant that is set and scaled
              // is noticed.
              in.changes(stage_value, field == "scale", stage);
            } else {
              in.fail(line_of(stage_value),
                      "unknown key " + quoted_word(field) +
                          " in a stage; a stage has name, duration, set and scale");
            }
          }
          if (!have_duration) in.fail(stage.line, "a stage needs a duration");
          // The number is the stage's place counted from 1, so an unnamed third stage is "stage 3"
          // even when the first two have names. An empty name counts as none.
          if (stage.name.empty()) stage.name = "stage " + std::to_string(out.stages.size() + 1);
          out.stages.push_back(std::move(stage));
        }
      } else if (name == "block") {
        if (const auto error = read_blocks(value, out.blocks)) in.fail(error->line, error->message);
      } else {
        in.fail(line, "unknown key " + quoted_word(name) +
                          "; a protocol has base, start, integrator, rtol, atol, sample, "
                          "[block.NAME] and [[stage]] tables");
      }
    }
    if (!have_base && !base_given) in.fail(0, "no base data file (base = \"datap1.txt\")");
    if (out.stages.empty()) in.fail(0, "no stage ([[stage]] with a duration)");
  } catch (const ProtocolError& error) {
    return error;
  }
  // Runs after all keys are in, since it needs integrator, sample and stages together.
  return check_protocol_times(out, source);
}

std::optional<ProtocolError> check_protocol_times(const Protocol& out, const std::string& source) {
  const Reader in(source);
  try {
    // The Euler step counts time in steps of 0.1: every time must be a whole
    // number of them, and the count must fit its counter.
    if (out.integrator == Integrator::kEuler) {
      // 0.1 has no exact binary form, so a quotient such as 0.3 / 0.1 can miss 3 by rounding. The
      // tolerance is 1e-9 steps up to one step and relative beyond it: 0.3 passes, while 0.25
      // gives 2.5 steps and fails.
      auto whole_steps = [](double x) {
        const double steps = x / dt.value();
        return std::fabs(steps - std::round(steps)) <= 1e-9 * std::max(1.0, steps);
      };
      const double sample_steps = out.sample / dt.value();
      // The second test is for tiny samples: 1e-11 is 1e-10 steps, which whole_steps accepts as
      // zero. The Euler stepping takes a remainder by the sample's step count, so that count must
      // be at least 1.
      if (!whole_steps(out.sample) || std::round(sample_steps) < 1.0)
        in.fail(out.sample_line,
                "with the euler integrator, sample must be a whole multiple of 0.1 (0.1 or more)");
      if (sample_steps > kMaxEulerSteps)
        in.fail(out.sample_line,
                "with the euler integrator, sample = " + significant_text(out.sample) +
                    " is more steps of 0.1 than a course can count (" +
                    significant_text(kMaxEulerSteps) + ")");
      // Summed as a double, so that a huge duration cannot overflow an integer before the limit is
      // tested. Each stage is rounded by itself, as the stepping does, and testing inside the loop
      // names the stage that crosses the limit.
      double total_steps = 0.0;
      for (const Stage& stage : out.stages) {
        if (!whole_steps(stage.duration))
          in.fail(stage.line,
                  "with the euler integrator, a duration must be a whole multiple of 0.1");
        total_steps += std::round(stage.duration / dt.value());
        if (total_steps > kMaxEulerSteps)
          in.fail(stage.line, "with the euler integrator, the stages up to this one take " +
                                  significant_text(total_steps) +
                                  " steps of 0.1, more than a course can count (" +
                                  significant_text(kMaxEulerSteps) + ")");
      }
    }

    // Counted before anything runs, so that a course (or a fit's check of
    // its files) never starts what it cannot finish.
    const double rows = course_rows(out);
    if (rows > kMaxCourseRows)
      in.fail(out.sample_line, "the course would write " + count_text(rows) +
                                   " rows, more than the " + count_text(kMaxCourseRows) +
                                   " a course may have: raise sample or shorten the stages");
  } catch (const ProtocolError& error) {
    return error;
  }
  return std::nullopt;
}

// With `given_base` no base file is read and the protocol's base path stays as written. Otherwise
// the base's constants are loaded first, because the last check scales them.
std::optional<ProtocolError> parse_protocol(std::string_view toml_text, const std::string& source,
                                            const fs::path& folder, Protocol& out, StopToken stop,
                                            const ModelParams* given_base) {
  if (auto error = parse_protocol_keys(toml_text, source, out, given_base != nullptr)) return error;
  if (given_base != nullptr) {
    out.base = *given_base;
  } else {
    // A relative base is looked up beside the protocol and not in the working directory:
    // "datap1.txt" with the folder "runs" becomes "runs/datap1.txt".
    if (out.base_path.is_relative()) out.base_path = folder / out.base_path;
    BaseData base_file;
    const DataRead read = read_tool_data_file(out.base_path.string(), base_file, stop);
    out.base = base_file.params;
    if (!read.ok) return ProtocolError{source, 0, "base file: " + read.error};
  }
  return check_stage_values(out, source);
}

std::optional<ProtocolError> check_stage_values(const Protocol& out, const std::string& source) {
  // Every stage's constants must be reals the model can hold.
  const BasicModelParams<double> base = params_as<double>(out.base);
  BasicModelParams<double> p = base;
  for (std::size_t i = 0; i < out.stages.size(); ++i) {
    // `p` carries over from stage to stage, so each stage is checked with the constants it would
    // run with.
    apply_changes(out.stages[i], base, p);
    for (const Change& c : out.stages[i].changes) {
      const double x = p.*kParamFields<double>[c.field].field;
      // Written as a negation so that NaN fails as well. Scaling can overflow even though both
      // factors are finite: 1e300 times 1e10 is infinite.
      if (!(std::fabs(x) <= REAL_MAX))
        return ProtocolError{
            source, c.line,
            std::string(kFieldNames[c.field].name) + " is beyond the range of the model's reals"};
    }
  }
  return std::nullopt;
}

std::optional<ProtocolError> read_protocol(const fs::path& path, Protocol& out, StopToken stop) {
  std::string text;
  if (auto error = cli::read_input_file(path.string(), kToolInputLimit, "a protocol", text, stop))
    return ProtocolError{path.string(), 0, std::move(*error)};
  return parse_protocol(text, path.string(), path.parent_path(), out, stop);
}

// A scale multiplies the base's value, not the one in force, so scales do not compound. With a
// base value of 2, a scale of 3 gives 6, and a scale of 0.5 in the next stage gives 1, not 3.
// Constants the stage does not name keep what `p` already holds.
void apply_changes(const Stage& stage, const BasicModelParams<double>& base,
                   BasicModelParams<double>& p) {
  for (const Change& c : stage.changes) {
    double BasicModelParams<double>::*field = kParamFields<double>[c.field].field;
    p.*field = c.scale ? base.*field * c.value : c.value;
  }
}

// Replays the stages up to and including `index`, because a constant stays changed until a later
// stage changes it again. An index past the end gives the last stage's constants.
BasicModelParams<double> stage_params(const Protocol& protocol, std::size_t index) {
  const BasicModelParams<double> base = params_as<double>(protocol.base);
  BasicModelParams<double> p = base;
  for (std::size_t i = 0; i <= index && i < protocol.stages.size(); ++i)
    apply_changes(protocol.stages[i], base, p);
  return p;
}

// Sums the durations before `index`: with 10, 5 and 20, index 2 starts at 15. An index at or past
// the number of stages gives the end of the course.
double stage_start(const Protocol& protocol, std::size_t index) {
  double t = 0.0;
  for (std::size_t i = 0; i < index && i < protocol.stages.size(); ++i)
    t += protocol.stages[i].duration;
  return t;
}

// Has one entry more than there are stages, the last being the end: durations 10, 5 and 20 give 0,
// 10, 15 and 35. The additions run in the same order as in stage_start, so rounding falls the same
// way in both.
std::vector<double> stage_starts(const Protocol& protocol) {
  std::vector<double> starts;
  starts.reserve(protocol.stages.size() + 1);
  double t = 0.0;
  for (const Stage& stage : protocol.stages) {
    starts.push_back(t);
    t += stage.duration;
  }
  starts.push_back(t);
  return starts;
}

double protocol_end(const Protocol& protocol) {
  return stage_start(protocol, protocol.stages.size());
}

}  // namespace cb::experiment
