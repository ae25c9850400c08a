#pragma once
// The sensitivity analyses' bindings, in a source file of their own.

#include <pybind11/pybind11.h>

namespace cbpy {

void bind_sensitivity(pybind11::module_& m);

}  // namespace cbpy
