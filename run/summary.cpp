#include <array>
#include <string_view>

#include "run/number_text.hpp"
#include "run/reports.hpp"

namespace cb {

namespace {

// The value an echo field shows: the data file's value of that name, or the
// cell's final z or A/V.
Real echo_value(int field, const ModelParams& p, const CellState& s) {
  if (field == layout::kEchoZ) return s.z;
  if (field == layout::kEchoAV) return s.AV;
  return p.*kParamFields<Real>[static_cast<std::size_t>(field)].field;
}

// `shown` is what each field shows, found while compiling: a sweep writes
// many echoes.
template <std::size_t N>
void write_echo_values(ResultsFile& out, const std::array<layout::NumberField, N>& fields,
                       const std::array<int, N>& shown, const ModelParams& p, const CellState& s) {
  write_text(out, layout::kEchoValueStart);
  for (std::size_t i = 0; i < N; ++i) {
    if (shown[i] == kHpField) {
      if (!out.discarding())
        write_text(out, format_integer(p.hp, fields[i].width));  // the only integer
    } else {
      write_real(out, echo_value(shown[i], p, s), fields[i]);
    }
  }
  write_line_end(out);
}

}  // namespace

void write_summary(ResultsFile& out, const ModelParams& p, const CellState& s) {
  write_text(out, layout::kEchoLabels1);
  write_line_end(out);
  static constexpr auto kShown1 = layout::echo_fields(layout::kEchoLine1);
  write_echo_values(out, layout::kEchoLine1, kShown1, p, s);
  write_text(out, layout::kEchoLabels2);
  write_line_end(out);
  static constexpr auto kShown2 = layout::echo_fields(layout::kEchoLine2);
  write_echo_values(out, layout::kEchoLine2, kShown2, p, s);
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
