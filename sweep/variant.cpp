#include "sweep/variant.hpp"

#include <charconv>
#include <cstdio>

#include "run/data_file.hpp"
#include "sweep/description.hpp"

namespace cb::sweep {

bool read_base_data(std::string_view text, BaseData& out, std::string& error) {
  out = BaseData{};
  try {
    DataFile params_file;
    params_file.open_text(text);
    read_data_file(params_file, out.params);

    // The header lines stand where the reader skips them: after the line on
    // which the 15th and the 25th values end.
    DataFile file;
    file.open_text(text);
    out.header1 = file.read_text_line(255);
    file.skip_line();
    for (int i = 0; i < kBlockOneReals; ++i)
      file.read_real();
    file.skip_line();
    out.header2 = file.read_text_line(255);
    file.skip_line();
    for (int i = kBlockOneReals; i < kHpField; ++i)
      file.read_real();
    file.read_integer();
    file.skip_line();
    out.trailer = file.read_text_line(255);
  } catch (const RunFault& fault) {
    error = "the simulator would stop on it with fault " + std::to_string(fault.code) +
            (fault.code == kBadNumber ? " (a bad number)" : "");
    return false;
  }
  return true;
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

std::string exact_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace cb::sweep
