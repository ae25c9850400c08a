#include "sweep/variant.hpp"

#include <charconv>

#include "run/data_file.hpp"
#include "run/explain.hpp"
#include "sweep/description.hpp"
#include "sweep/fingerprint.hpp"

namespace cb::sweep {

namespace {

BaseRead read_base(DataFile& file, std::string_view name, BaseData& out) {
  out = BaseData{};
  BaseRead read;
  Sha256 hash;
  file.set_consumed_sink([&hash](std::string_view bytes) { hash.update(bytes); });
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
  read.digest = hash.hex_digest();
  outcome.data_notes = file.notes();
  if (outcome.data_notes.over_limit) {
    read.ok = false;
    read.error = explain_over_limit(escape_control_bytes(name));
    return read;
  }
  read.warning = explain_missing_values(outcome.data_notes, escape_control_bytes(name));
  if (!read.ok) {
    read.code = outcome.end.status;
    read.error = explain_fault(outcome, escape_control_bytes(name), "") +
                 " (the simulator would stop on it with fault " +
                 std::to_string(outcome.end.status) + ")";
  }
  return read;
}

}  // namespace

BaseRead read_base_file(const std::string& path, BaseData& out, StopToken stop) {
  DataFile file(stop);
  file.set_read_limit(kToolInputLimit);
  file.open(path.c_str());
  return read_base(file, path, out);
}

BaseRead read_base_text(std::string_view text, std::string_view name, BaseData& out) {
  DataFile file;
  file.open_text(text);
  return read_base(file, name, out);
}

namespace {

void append_shortest(std::string& text, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text.append(buffer, result.ptr);
}

}  // namespace

std::string data_file_text(const BaseData& base, const ModelParams& params) {
  std::string text = base.header1 + "\r\n";
  for (int field = 0; field < kBlockOneReals; ++field) {
    if (field > 0) text += ' ';
    append_shortest(text, get_field(params, field));
  }
  text += "\r\n" + base.header2 + "\r\n";
  for (int field = kBlockOneReals; field < kHpField; ++field) {
    append_shortest(text, get_field(params, field));
    text += ' ';
  }
  text += std::to_string(params.hp) + "\r\n" + base.trailer + "\r\n";
  return text;
}

std::vector<std::string> varied_texts(const Sweep& sweep, const std::vector<double>& values) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    texts.push_back(sweep.axes[i].field == kHpField
                        ? std::to_string(static_cast<std::int16_t>(values[i]))
                        : exact_text(values[i]));
  }
  return texts;
}

std::string exact_text(double value) {
  std::string text;
  append_shortest(text, value);
  return text;
}

}  // namespace cb::sweep
