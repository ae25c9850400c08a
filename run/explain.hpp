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
// (kToolInputLimit, run/tool_data.hpp) before its values ended.
std::string explain_over_limit(std::string_view data_name);

}  // namespace cb
