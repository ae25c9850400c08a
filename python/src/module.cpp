// The compiled core of the Python package: the simulator's own library with
// numbers and NumPy arrays at its edges, one file of bindings per program.
// The package (cellbalance/*.py) turns what these functions return into its
// result objects and exceptions.

#include <pybind11/pybind11.h>

#include <string>

#include "common.hpp"
#include "fit_call.hpp"
#include "model/flux_law.hpp"
#include "model/names.hpp"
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

  // The names of the table of names, for the package's tables and checks.
  auto names = [](const auto& table, auto key) {
    py::tuple out(table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
      out[i] = std::string(table[i].*key);
    return out;
  };
  auto strings = [](const auto& list) {
    py::tuple out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      out[i] = std::string(list[i]);
    return out;
  };
  m.attr("FIELDS") = names(cb::kFieldNames, &cb::FieldName::name);
  m.attr("PATHWAYS") = names(cb::kPathwayNames, &cb::PathwayName::name);
  m.attr("IONS") = names(cb::kIonNames, &cb::IonName::symbol);
  m.attr("CONCENTRATIONS") = names(cb::kIonNames, &cb::IonName::name);
  py::dict aliases;
  for (const cb::FieldName& f : cb::kFieldNames)
    if (!f.alias.empty()) aliases[py::str(std::string(f.alias))] = py::str(std::string(f.name));
  m.attr("ALIASES") = aliases;
  m.attr("DIRECTIONS") = names(cb::kDirectionNames, &cb::DirectionName::name);
  m.attr("FLUX_TABLES") = names(cb::kDirectionNames, &cb::DirectionName::table);
  m.attr("ROW_FIELDS") = strings(cb::kPrintedRowColumns);
  m.attr("TRAJECTORY") = strings(cb::kTrajectoryColumns);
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
