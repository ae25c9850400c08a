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

}  // namespace cb::sweep
