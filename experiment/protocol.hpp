#pragma once
// An experiment protocol: a base data file (the medium, the constants and the
// initial cell), where to start (its initial state or its steady state), the
// integrator and its tolerances, the time between output rows, and stages
// that each run for a duration with some constants set or scaled.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.hpp"
#include "model/observables.hpp"
#include "model/stop_token.hpp"

namespace cb::experiment {

enum class Start { kData, kSteady };
// kAdaptive chooses among the adaptive methods by the tolerance.
enum class Integrator { kAdaptive, kEuler, kDopri5, kFehlberg78, kBulirschStoer };

// The integrators by the names a protocol gives them.
struct IntegratorName {
  const char* name;
  Integrator integrator;
};
inline constexpr IntegratorName kIntegratorNames[] = {
    {"adaptive", Integrator::kAdaptive},
    {"euler", Integrator::kEuler},
    {"dopri5", Integrator::kDopri5},
    {"fehlberg78", Integrator::kFehlberg78},
    {"bulirsch-stoer", Integrator::kBulirschStoer},
};
const char* integrator_name(Integrator integrator);

// A change of one constant: set to a value, or the base file's value scaled.
struct Change {
  int field;  // a field of the data file (kFieldNames), one of its reals
  double value;
  bool scale;
  int line;  // where it stands in the protocol
};

struct Stage {
  std::string name;
  double duration = 0.0;
  std::vector<Change> changes;
  int line = 0;  // where it stands in the protocol
};

struct Protocol {
  std::filesystem::path base_path;  // as resolved: relative to the protocol's folder
  ModelParams base{};               // the base file's values
  Start start = Start::kSteady;
  Integrator integrator = Integrator::kAdaptive;
  double rtol = 1e-8;
  double atol = 1e-12;
  double sample = 1.0;
  int sample_line = 0;  // where sample stands, 0 when it is the default
  std::vector<Stage> stages;
  // The blocks its lab columns show: the standard ones and its [block.NAME]
  // tables.
  std::vector<Block> blocks = standard_blocks();
};

// A course writes at most this many rows (the rows of every sample and two
// at each stage boundary): a protocol that would write more is refused.
constexpr double kMaxCourseRows = 10'000'000;

// An Euler course counts its steps of 0.1 in a long: the whole protocol may
// take at most this many.
constexpr double kMaxEulerSteps = 1e18;

// What is wrong with a protocol: where, and what.
struct ProtocolError {
  std::string source;  // the protocol's name (its path, or what the caller calls it)
  int line = 0;        // 0 when no line is to blame
  std::string message;
  std::string text() const;
};

// Reads a protocol from its TOML text. `source` names it in messages and
// `folder` is where a relative base path is taken from. The base file is read
// as the simulator reads it. Nothing is run. A blocked read of the base file
// (a FIFO), once woken, ends in RunInterrupted when `stop` was requested.
// Where `given_base` is given (a caller's numbers), it is the base and no
// file is read: the text need not name one.
std::optional<ProtocolError> parse_protocol(std::string_view toml, const std::string& source,
                                            const std::filesystem::path& folder, Protocol& out,
                                            StopToken stop = {},
                                            const ModelParams* given_base = nullptr);

// The same from a file.
std::optional<ProtocolError> read_protocol(const std::filesystem::path& path, Protocol& out,
                                           StopToken stop = {});

// The parts of parse_protocol, for callers that bring the base values
// themselves: the protocol's own keys with the checks that need no base
// values (base_path is left as written, the base values untouched; the
// checks of check_protocol_times included); the checks of the sample and
// the durations against the integrator's step and the course's row limit;
// and the checks of the stages' constants once the base values are in place.
// With `base_given`, the text need not name a base file.
std::optional<ProtocolError> parse_protocol_keys(std::string_view toml, const std::string& source,
                                                 Protocol& out, bool base_given = false);
std::optional<ProtocolError> check_protocol_times(const Protocol& protocol,
                                                  const std::string& source);
std::optional<ProtocolError> check_stage_values(const Protocol& protocol,
                                                const std::string& source);

// Why a stage cannot change the constant `name` (set, or scaled when
// `scale`) beside its changes so far: one of the initial cell or hp, an
// unknown name, or one it changes already. Otherwise nothing, and `field`
// is the constant's index into kParamFields.
std::optional<std::string> change_problem(const std::string& name, bool scale, const Stage& stage,
                                          int& field);

// The constants of stage `index`: the base file's, with every change of the
// stages up to it, each stage's changes holding until a later one changes
// the same constant again. A scale multiplies the base file's value.
BasicModelParams<double> stage_params(const Protocol& protocol, std::size_t index);

// One stage's changes applied to `p`, which holds the constants of the stage
// before (or the base file's, `base`): going through the stages in order
// gives each stage's constants at a cost linear in their number.
void apply_changes(const Stage& stage, const BasicModelParams<double>& base,
                   BasicModelParams<double>& p);

// The time at which stage `index` starts (the sum of the durations before it).
double stage_start(const Protocol& protocol, std::size_t index);
// Every stage's start and, last, the protocol's end: the same sums, in one
// pass.
std::vector<double> stage_starts(const Protocol& protocol);
double protocol_end(const Protocol& protocol);

}  // namespace cb::experiment
