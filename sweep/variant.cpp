#include "sweep/variant.hpp"

#include <cstdint>

#include "sweep/description.hpp"
#include "text/numbers.hpp"

namespace cb::sweep {

void form_varied_texts(const Sweep& sweep, const std::vector<double>& values,
                       std::vector<std::string>& out) {
  out.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i].clear();
    if (sweep.axes[i].field == kHpField) {
      append_integer_text(out[i], std::int64_t{static_cast<std::int16_t>(values[i])});
    } else {
      append_shortest_text(out[i], values[i]);
    }
  }
}

std::vector<std::string> varied_texts(const Sweep& sweep, const std::vector<double>& values) {
  std::vector<std::string> texts;
  form_varied_texts(sweep, values, texts);
  return texts;
}

std::optional<ModelParams> variant_params(const ModelParams& base, const Sweep& sweep,
                                          const std::vector<double>& values) {
  ModelParams params = base;
  for (std::size_t i = 0; i < values.size(); ++i)
    set_field_value(params, sweep.axes[i].field, values[i]);
  // The text holds every real in its shortest exact form, which reads back
  // as the same double; the reader then holds it to the range.
  for (const ParamField<Real>& field : kParamFields<Real>) {
    Real& value = params.*field.field;
    if (!real_from_decimal(value.value(), value)) return std::nullopt;
  }
  return params;
}

}  // namespace cb::sweep
