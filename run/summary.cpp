#include <array>
#include <string_view>

#include "run/number_text.hpp"
#include "run/reports.hpp"

namespace cb {

namespace {

// The value an echo field shows: the data file's parameter of that name, or
// the cell's final z or A/V.
Real echo_value(std::string_view label, const ModelParams& p, const CellState& s) {
  if (label == "z") return s.z;
  if (label == "A/V") return s.AV;
  // The names with their lengths, once: a sweep writes many echoes.
  static const std::array<std::string_view, kParamReals> names = [] {
    std::array<std::string_view, kParamReals> out;
    for (int i = 0; i < kParamReals; ++i)
      out[i] = kParamFields<Real>[i].name;
    return out;
  }();
  for (int i = 0; i < kParamReals; ++i)
    if (label == names[i]) return p.*kParamFields<Real>[i].field;
  return 0.0;  // every label of the echo names one of the above
}

template <std::size_t N>
void write_echo_values(ResultsFile& out, const std::array<layout::NumberField, N>& fields,
                       const ModelParams& p, const CellState& s) {
  write_text(out, layout::kEchoValueStart);
  for (const layout::NumberField& field : fields) {
    if (field.decimals < 0) {
      if (!out.discarding())
        write_text(out, format_integer(p.hp, field.width));  // hp, the only integer
    } else {
      write_real(out, echo_value(field.label, p, s), field);
    }
  }
  write_line_end(out);
}

}  // namespace

void write_summary(ResultsFile& out, const ModelParams& p, const CellState& s) {
  write_text(out, layout::kEchoLabels1);
  write_line_end(out);
  write_echo_values(out, layout::kEchoLine1, p, s);
  write_text(out, layout::kEchoLabels2);
  write_line_end(out);
  write_echo_values(out, layout::kEchoLine2, p, s);
}

void write_low_sodium_line(ResultsFile& out, const LowSodiumRecord& low) {
  if (!low.low_na_seen) return;
  write_text(out, layout::kLowSodiumStart);
  write_text(out, layout::kLowSodiumTimeLabel);
  write_real(out, low.t_low, layout::kLowSodiumTime);
  write_text(out, layout::kLowSodiumNaLabel);
  write_real(out, low.na_low, layout::kLowSodiumNa);
  write_line_end(out);
}

}  // namespace cb
