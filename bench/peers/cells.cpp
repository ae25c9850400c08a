#include "bench/peers/cells.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include "run/tool_data.hpp"

namespace cb::peers {

ModelParams example_cell(const std::string& data_path) {
  BaseData data;
  const DataRead read = read_tool_data_file(data_path, data);
  if (!read.ok) throw std::runtime_error(read.error);
  return data.params;
}

std::vector<ModelParams> random_cells(const ModelParams& base, int count, std::uint64_t seed) {
  // mt19937_64's sequence is fixed by the standard; the uniform doubles are
  // formed here rather than by a distribution, whose algorithm is not.
  std::mt19937_64 random(seed);
  auto uniform = [&] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
  auto scaled = [&](Real x, double low, double high) {
    const double factor = std::exp(std::log(low) + (std::log(high) - std::log(low)) * uniform());
    return Real(x.value() * factor);
  };
  Real ModelParams::*const constants[] = {
      &ModelParams::alpha, &ModelParams::beta,  &ModelParams::pna,   &ModelParams::pk,
      &ModelParams::pl,    &ModelParams::pcl,   &ModelParams::inc,   &ModelParams::ikc,
      &ModelParams::ilc,   &ModelParams::inkcc, &ModelParams::ilkcc, &ModelParams::kln,
      &ModelParams::knn};
  Real ModelParams::*const initial[] = {&ModelParams::na_init, &ModelParams::k_init,
                                        &ModelParams::l_init, &ModelParams::cl_init};
  std::vector<ModelParams> cells;
  cells.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ModelParams p = base;
    // Every factor is drawn, zero or not, so that each cell's draws do not
    // depend on which constants the base holds.
    for (auto field : constants)
      p.*field = scaled(p.*field, 1.0 / 3.0, 3.0);
    for (auto field : initial)
      p.*field = scaled(p.*field, 0.8, 1.2);
    cells.push_back(p);
  }
  return cells;
}

}  // namespace cb::peers
