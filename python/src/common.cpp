#include "common.hpp"

#include <pythread.h>

#include <algorithm>

namespace cbpy {

namespace {

unsigned long main_thread = 0;
// The Ctrl-C source of the main thread's innermost call, or none.
std::atomic<cb::StopSource*> main_call{nullptr};
static_assert(std::atomic<cb::StopSource*>::is_always_lock_free);

// Ours stays installed after a call (each swap costs a system call, a good
// part of a short call's cost) and hands Ctrl-C to the handler it replaced
// while no call of the main thread is at work. That handler is kept in two
// slots so that a signal never reads one half written.
struct sigaction replaced[2]{};
std::atomic<int> replaced_slot{0};
bool ours_installed = false;  // as far as the main thread knows: Python code may replace it
struct sigaction ours {};

extern "C" void on_ctrl_c(int number, siginfo_t* info, void* context) {
  if (cb::StopSource* source = main_call.load(std::memory_order_relaxed)) {
    source->request();
    return;
  }
  const struct sigaction& to = replaced[replaced_slot.load(std::memory_order_acquire)];
  if (to.sa_flags & SA_SIGINFO)
    to.sa_sigaction(number, info, context);
  else if (to.sa_handler != SIG_IGN && to.sa_handler != SIG_DFL)
    to.sa_handler(number);
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_ctrl_c;
}

// Ours in place of `handler`, with its flags and mask, so that Ctrl-C breaks
// the same blocking calls (Python's handler does not restart them).
void hand_over_from(const struct sigaction& handler) {
  const int slot = 1 - replaced_slot.load(std::memory_order_relaxed);
  replaced[slot] = handler;
  replaced_slot.store(slot, std::memory_order_release);
  ours = handler;
  ours.sa_flags = handler.sa_flags | SA_SIGINFO;
  ours.sa_sigaction = on_ctrl_c;
}

}  // namespace

void set_main_thread() {
  main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

[[noreturn]] void raise_python(const char* factory, const py::tuple& args) {
  const py::object error = py::module_::import("cellbalance._errors").attr(factory)(*args);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void warn_data_file(const std::string& warning) {
  if (warning.empty()) return;
  const py::object category = py::module_::import("cellbalance._errors").attr("DataFileWarning");
  if (PyErr_WarnEx(category.ptr(), warning.c_str(), 2) != 0) throw py::error_already_set();
}

py::str text_of(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string bytes_of(const py::handle& text) {
  if (PyBytes_Check(text.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(text));
  if (PyUnicode_Check(text.ptr())) {
    const py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return std::string(py::reinterpret_borrow<py::bytes>(encoded));
  }
  throw py::type_error("expected str or bytes, not " +
                       std::string(py::str(py::type::of(text).attr("__name__"))));
}

py::array_t<double> array_of(const std::vector<double>& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

py::array_t<double> matrix_of(const std::vector<double>& values, std::size_t columns) {
  const auto rows = static_cast<py::ssize_t>(columns == 0 ? 0 : values.size() / columns);
  py::array_t<double> out({rows, static_cast<py::ssize_t>(columns)});
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

CallStop::CallStop() {
  if (PyThread_get_thread_ident() != main_thread) return;
  main_thread_ = true;
  outer_ = main_call.load(std::memory_order_relaxed);
  if (outer_ == nullptr) {
    struct sigaction found {};
    if (ours_installed) {
      // One system call where ours is still there: put it back, see what was.
      sigaction(SIGINT, &ours, &found);
      if (is_ours(found)) {
        main_call.store(&ctrl_c_, std::memory_order_relaxed);
        return;
      }
    } else {
      sigaction(SIGINT, nullptr, &found);
    }
    // Python code replaced a handler since: a program that ignores Ctrl-C,
    // or leaves it to the system, keeps that.
    if (found.sa_handler == SIG_IGN || found.sa_handler == SIG_DFL) {
      if (ours_installed) sigaction(SIGINT, &found, nullptr);
      ours_installed = false;
      main_thread_ = false;
      return;
    }
    hand_over_from(found);
    sigaction(SIGINT, &ours, nullptr);
    ours_installed = true;
  }
  main_call.store(&ctrl_c_, std::memory_order_relaxed);
}

CallStop::~CallStop() {
  restore();
}

void CallStop::restore() {
  if (restored_) return;
  restored_ = true;
  if (!main_thread_) return;
  main_call.store(outer_, std::memory_order_relaxed);
}

void CallStop::finish(bool interrupted) {
  const bool ctrl_c = ctrl_c_.requested();
  restore();
  if (ctrl_c && main_thread_ && outer_ == nullptr) {
    // Python's handler decides what Ctrl-C does: KeyboardInterrupt, or the
    // program's own handler.
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  if (ctrl_c || interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
}

void run_stoppable(const std::function<void(cb::StopToken)>& work) {
  bool interrupted = false;
  CallStop stop;
  {
    py::gil_scoped_release release;
    try {
      work(stop.token());
    } catch (const cb::RunInterrupted&) {
      interrupted = true;
    }
  }
  stop.finish(interrupted);
}

}  // namespace cbpy
