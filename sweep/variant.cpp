#include "sweep/variant.hpp"

#include <cstdint>

#include "sweep/description.hpp"
#include "text/numbers.hpp"

namespace cb::sweep {

std::vector<std::string> varied_texts(const Sweep& sweep, const std::vector<double>& values) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    texts.push_back(sweep.axes[i].field == kHpField
                        ? std::to_string(static_cast<std::int16_t>(values[i]))
                        : shortest_text(values[i]));
  }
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
