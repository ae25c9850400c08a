#pragma once
// Sweeps over experiments: variants of a protocol, each run as its course,
// with the state at given times in one row per variant, or its whole course
// in rows of its own.
//
// A description line names a constant of the base data file (it changes
// the protocol's base, and so every stage that does not set it), or one of
// a stage's, stage.NAME.FIELD: the value of that stage's change of FIELD,
// a set staying a set and a scale a scale (a stage that does not change
// FIELD sets it).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiment/protocol.hpp"
#include "model/stop_token.hpp"
#include "sweep/description.hpp"
#include "sweep/runner.hpp"

namespace cb::sweep {

struct ProtocolSweep {
  experiment::Protocol protocol;
  Sweep sweep;
  std::vector<std::string> names;  // per axis, as written
  std::vector<int> stages;         // per axis: its stage, or -1 for the base file
  std::vector<double> times;       // rows of the course; default its end
  bool whole_course = false;       // every row of the course, not `times`
};

std::optional<SweepError> parse_protocol_sweep(std::string_view text, ProtocolSweep& out);

// A fingerprint's axis line with a stage's name (stage.NAME.FIELD list ...)
// as the plain field's line (FIELD list ...), whose values it shares.
std::string plain_axis_line(std::string_view line);

// The protocol of variant `values` (one per axis).
experiment::Protocol variant_protocol(const ProtocolSweep& sweep,
                                      const std::vector<double>& values);

VariantSource protocol_source(const ProtocolSweep& sweep, const std::string& digest);

// The CSV's header and a variant's row: `end` (complete, or why the course
// ended early), then per time t the state's U_mV@t, na@t, k@t, l@t, cl@t,
// VA@t, z@t, AV@t and the net fluxes jna@t ... jcl@t; nothing when `stop`
// ended it.
std::string protocol_csv_header(const ProtocolSweep& sweep);
// The state columns per time, in the header's order.
std::vector<std::string> protocol_state_columns();

// A variant's course as numbers: per time the state's columns (NaN where
// the course ended before it), and how it ended; a stop of `stop` ends the
// course at its next step.
struct ProtocolCells {
  bool interrupted = false;
  bool complete = false;
  std::string message;  // where not complete
  std::vector<double> values;
};
ProtocolCells protocol_cells(const ProtocolSweep& sweep, const std::vector<double>& values,
                             StopToken stop = {});

// A variant's whole course as numbers: per row of the course its time,
// stage (an index into the protocol's stages) and the experiment CSV's
// columns after t and stage (course_columns()); how it ended.
struct CourseCells {
  bool interrupted = false;
  bool complete = false;
  std::string message;  // where not complete
  std::vector<double> t;
  std::vector<int> stage;
  std::vector<double> values;  // course_columns().size() per row
};
CourseCells protocol_course(const ProtocolSweep& sweep, const std::vector<double>& values,
                            StopToken stop = {});
// The experiment CSV's columns after t and stage.
std::vector<std::string> course_columns();

// A variant's rows: one at the times asked for, or with whole_course a block
// of rows (csv.hpp's block_rows) under "index,NAMES,row,rows,end,t,stage,
// U_mV,...": one per row of the course (one with its cells empty where the
// course has none); whether it ended early; nothing when `stop` ended it.
std::optional<std::pair<std::string, bool>> protocol_row(const ProtocolSweep& sweep,
                                                         std::uint64_t index,
                                                         const Variant& variant, StopToken stop);

}  // namespace cb::sweep
