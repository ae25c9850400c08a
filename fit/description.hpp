#pragma once
// A fit description: a base data file, the constants to fit with their
// bounds, and data sets of measurements (value and standard deviation), each
// taken at the steady state of the base file's constants or at times of an
// experiment protocol.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiment/protocol.hpp"
#include "fit/observable.hpp"
#include "run/tool_data.hpp"

namespace cb::fit {

struct FittedConstant {
  // A field of the data file that a fit may change (kFieldNames,
  // is_fittable): the constants of the pathways. The medium and the initial
  // cell describe the experiment, not the cell's machinery.
  int field = 0;
  std::string name;
  double low = 0.0, high = 0.0;  // fitted as its logarithm within these
  int line = 0;
};

enum class Condition { kSteady, kProtocol };

struct Measurement {
  Observable observable;
  int time = -1;  // index into the data set's times; -1 at a steady state
  double value = 0.0, sd = 0.0;
  int line = 0;  // in the fit file, or in the data set's table
};

struct DataSet {
  Condition condition = Condition::kSteady;
  std::string name;                     // its own, or "steady" or the protocol as written
  std::string protocol_name;            // as written in the fit file
  std::filesystem::path protocol_path;  // as read
  std::string table;  // where the measurements come from a table: its name as written
  experiment::Protocol protocol;
  std::vector<double> times;  // increasing, each a row of the course
  std::vector<Measurement> measurements;
  int line = 0;
};

struct FitDescription {
  std::string source;  // the fit file as named
  std::filesystem::path base_path;
  BaseData base;
  std::string base_warning;  // values of the base file read as 0
  std::vector<FittedConstant> constants;
  // The blocks observables may name: the standard ones and the file's.
  std::vector<Block> blocks = standard_blocks();
  std::vector<DataSet> data;
  std::size_t measurement_count() const;
};

struct FitError {
  std::string source;
  int line = 0;  // 0 when no line is to blame
  std::string message;
  int column = 0;  // of a table, 0 elsewhere
  std::string text() const;
};

// Reads a fit description from its TOML text; `folder` is where relative
// paths are taken from. The base file and the protocols are read (a blocked
// read, once woken, ends in RunInterrupted when `stop` was requested);
// nothing is run.
std::optional<FitError> parse_fit(std::string_view toml, const std::string& source,
                                  const std::filesystem::path& folder, FitDescription& out,
                                  StopToken stop = {});
std::optional<FitError> read_fit(const std::filesystem::path& path, FitDescription& out,
                                 StopToken stop = {});

// Why a constant cannot be fitted within its bounds, if it cannot.
std::optional<std::string> bounds_problem(const FittedConstant& constant);

// The measurements of data set `set` from a table read elsewhere, as a data
// set with `table = "..."` takes them: the rows of its set, checked against
// its protocol's course; `table_shown` names the table and `source` the fit
// file (with `line`, where the data set names its table) in messages.
struct Table;
std::optional<FitError> table_measurements(const Table& table, const std::string& table_shown,
                                           const std::string& source, bool times_given,
                                           const std::vector<Block>& blocks, int line,
                                           DataSet& set);

// Whether each condition can be computed at its base file's constants: the
// steady state of a cell the model can balance, a protocol that runs to its
// end. The message names the data set's line.
std::optional<FitError> check_conditions(const FitDescription& fit, StopToken stop = {});

// Whether t is the time of a row of the protocol's course.
bool is_row_time(const experiment::Protocol& protocol, double t);
bool same_time(double a, double b);

}  // namespace cb::fit
