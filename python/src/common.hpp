#pragma once
// What every binding of the compiled core shares: the package's exceptions,
// texts and arrays at the edge, and each call's stop.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "model/stop_token.hpp"

namespace cbpy {

namespace py = pybind11;

// The package's exception classes live in Python; these raise them.
[[noreturn]] void raise_python(const char* factory, const py::tuple& args);
void warn_data_file(const std::string& warning);

// Bytes as Python text, and back: header lines may hold any bytes, and they
// come back unchanged through surrogateescape.
py::str text_of(const std::string& bytes);
std::string bytes_of(const py::handle& text);

py::array_t<double> array_of(const std::vector<double>& values);
py::array_t<double> matrix_of(const std::vector<double>& values, std::size_t columns);

// The stop of one call into the library, made and finished with the GIL
// held. Its token goes to the library; a callback of the call that fails
// requests it, which stops this call alone. A call on the main thread is
// also stopped by Ctrl-C: while the library works, Ctrl-C requests the stop
// of the main thread's innermost call (Python's own handler would only set a
// flag seen when Python code runs again), and afterwards it goes on to
// Python's handler. Calls on other threads are left alone by Ctrl-C.
class CallStop {
 public:
  CallStop();
  ~CallStop();
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  cb::StopToken token() const { return call_.token(); }
  // For the call's own callbacks; Ctrl-C is not needed to end it then.
  void request() { call_.request(); }

  // Raises KeyboardInterrupt (through Python's handler on the main thread)
  // when Ctrl-C stopped the call, or when `interrupted` for another reason
  // that was not the call's own callback failing.
  void finish(bool interrupted);

 private:
  void restore();

  // Requested by Ctrl-C alone; the call's stop is its child.
  cb::StopSource ctrl_c_;
  cb::StopSource call_{ctrl_c_.token()};
  bool main_thread_ = false;  // and Ctrl-C not ignored
  bool restored_ = false;
  cb::StopSource* outer_ = nullptr;  // the main thread's call this one is inside
};

// Runs work with the GIL released under a CallStop of its own, handing it
// the call's token; a RunInterrupted from it, or Ctrl-C, raises
// KeyboardInterrupt afterwards.
void run_stoppable(const std::function<void(cb::StopToken)>& work);

// The main thread's identity, set when the module is imported.
void set_main_thread();

}  // namespace cbpy
