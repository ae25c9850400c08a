// The compiled core of the Python package: the simulator's own library with
// numbers and NumPy arrays at its edges, one file of bindings per program.
// The package (cellbalance/*.py) turns what these functions return into its
// result objects and exceptions.

#include <pybind11/pybind11.h>

#include <string>

#include "common.hpp"
#include "fit_call.hpp"
#include "model/flux_law.hpp"
#include "run/results_layout.hpp"
#include "sensitivity.hpp"

namespace cbpy {
void bind_params(py::module_& m);
void bind_run(py::module_& m);
void bind_steady(py::module_& m);
void bind_experiment(py::module_& m);
void bind_sweep(py::module_& m);
}  // namespace cbpy

void add_plot_style(pybind11::module_& m);  // plot_style.cpp

PYBIND11_MODULE(_core, m) {
  namespace py = pybind11;
  m.doc() =
      "The compiled core of cellbalance: the simulator's library, bound. Use the "
      "cellbalance package, which wraps these functions.";
  cbpy::set_main_thread();

  py::tuple pathways(cb::kPathways);
  for (int w = 0; w < cb::kPathways; ++w)
    pathways[w] = std::string(cb::layout::kPathwayNames[w]);
  m.attr("PATHWAYS") = pathways;
  m.attr("IONS") = py::make_tuple("Na", "K", "Li", "Cl");
  m.attr("MILLIVOLTS_PER_UNIT") = cb::kMillivoltsPerUnit.value();
  add_plot_style(m);

  cbpy::bind_params(m);
  cbpy::bind_run(m);
  cbpy::bind_steady(m);
  cbpy::bind_experiment(m);
  cbpy::bind_sweep(m);
  cbpy::bind_sensitivity(m);
  cbpy::bind_fit(m);
}
