#pragma once
// The sensitivity analyses' bindings, in a source file of their own.

#include <pybind11/pybind11.h>

#include <functional>

namespace cbpy {

// Runs work with the GIL released and Ctrl-C turned into KeyboardInterrupt,
// as the module's other long calls do.
using Guarded = std::function<void(const std::function<void()>& work)>;

void bind_sensitivity(pybind11::module_& m, const Guarded& guarded);

}  // namespace cbpy
