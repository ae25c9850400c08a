/*
 * Reads a data file from disk or memory and turns it back into text. Both readers set up the
 * DataFile, with its limit and byte sink in place before it is opened, and pass it to read_base,
 * which reports a RunFault as a message in DataRead instead of letting it through.
 */
#include "run/tool_data.hpp"

#include <cstdio>

#include "run/data_file.hpp"
#include "run/explain.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb {

namespace {

DataRead read_base(DataFile& file, std::string_view name, BaseData& out) {
  // After a fault the three texts stay empty, but params may hold what was read before it.
  out = BaseData{};
  DataRead read;
  RunOutcome outcome;
  try {
    file.check();
    DataFileTexts texts;
    read_data_file(file, out.params, &texts);
    out.header1 = std::move(texts.header1);
    out.header2 = std::move(texts.header2);
    out.trailer = std::move(texts.trailer);
    read.ok = true;
  } catch (const RunFault& fault) {
    outcome.end = RunEnd{RunEndKind::kFatalError, fault.code, fault};
  }
  outcome.data_notes = file.notes();
  const std::string shown = escape_control_bytes(name);
  // Tested before anything else, since a read cut off by the limit counts as failed even when it
  // ended without a fault.
  if (outcome.data_notes.over_limit) {
    read.ok = false;
    read.error = explain_over_limit(shown);
    return read;
  }
  read.warning = explain_missing_values(outcome.data_notes, shown);
  if (!read.ok) {
    // Padded to three digits, so status 7 is shown as 007.
    char code[8];
    std::snprintf(code, sizeof code, "%03d", outcome.end.status);
    read.code = outcome.end.status;
    read.error = explain_fault(outcome, shown, "") +
                 " (the simulator would stop on it with fault " + code + ")";
  }
  return read;
}

}  // namespace

DataRead read_tool_data_file(const std::string& path, BaseData& out, StopToken stop,
                             const ConsumedBytes& consumed) {
  DataFile file(stop);
  file.set_read_limit(kToolInputLimit);
  if (consumed) file.set_consumed_sink(consumed);
  file.open(path.c_str());
  return read_base(file, path, out);
}

DataRead read_tool_data_text(std::string_view text, std::string_view name, BaseData& out,
                             const ConsumedBytes& consumed) {
  DataFile file;
  if (consumed) file.set_consumed_sink(consumed);
  file.open_text(text);
  return read_base(file, name, out);
}

std::string data_file_text(const BaseData& base, const ModelParams& params) {
  std::string text = base.header1 + "\r\n";
  for (int field = 0; field < kFirstLineValues; ++field) {
    if (field > 0) text += ' ';
    text += shortest_text(field_value(params, field));
  }
  text += "\r\n" + base.header2 + "\r\n";
  // Each real leaves a space behind it, so hp can follow directly and close the line.
  for (int field = kFirstLineValues; field < kHpField; ++field) {
    text += shortest_text(field_value(params, field));
    text += ' ';
  }
  text += std::to_string(params.hp) + "\r\n" + base.trailer + "\r\n";
  return text;
}

}  // namespace cb
