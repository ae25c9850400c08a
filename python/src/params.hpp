#pragma once
// Params: the 25 values of a data file, with the texts of its other lines.

#include <pybind11/pybind11.h>

#include <string>

#include "run/tool_data.hpp"

namespace cbpy {

namespace py = pybind11;

struct Params {
  cb::BaseData data;

  double get(int field) const;
  void set(int field, const py::handle& value);
  // A data file holding the values, which reads back as the same doubles.
  std::string text() const;
};

// Params with the default header lines, every value 0.
Params default_params();

void bind_params(py::module_& m);

}  // namespace cbpy
