#pragma once
// Plain-language lines about a run, for a person at a terminal: which file,
// which line and which value a fault came from, and values that were read
// as 0 because the data ended early. The fault report itself stays as it is.

#include <string>
#include <string_view>

#include "run/run.hpp"

namespace cb {

// What a fault code means, in a few words ("a bad number in the data file").
std::string fault_meaning(int code);

// One line (without its line end) about the fault that ended `outcome`, a run
// of `data_name` into `results_name`; empty when the run had no fault.
std::string explain_fault(const RunOutcome& outcome, std::string_view data_name,
                          std::string_view results_name);

// One line about values read as 0 because the data ended early; empty when
// every value was in the file.
std::string explain_missing_values(const DataFileNotes& notes, std::string_view data_name);

// One line about a data file that reached the tools' read limit
// (kToolInputLimit) before its values ended.
std::string explain_over_limit(std::string_view data_name);

// A data file read as the simulator reads it, for the tools that take their
// parameters from one: on a fault, one line naming the file, the line and
// the value and the simulator's fault code; and a warning when values were
// read as 0 because the data ended early. At most kToolInputLimit bytes are
// read.
struct ParamsRead {
  bool ok = false;
  std::string error;
  std::string warning;
};
ParamsRead read_params_file(const std::string& path, ModelParams& out, StopToken stop = {});
ParamsRead read_params_text(std::string_view text, std::string_view name, ModelParams& out);

// Text for a message with its control bytes written as \xNN, so that
// nothing typed or read can move the terminal or forge a line.
std::string escape_control_bytes(std::string_view text);
// A word for a message: quoted, at most `max` bytes of it ("..." after a cut
// one), control bytes escaped.
std::string quoted_word(std::string_view word, std::size_t max = 40);

}  // namespace cb
