// The compiled core of the Python package: the simulator's own library with
// numbers and NumPy arrays at its edges. The package (cellbalance/*.py) turns
// what these functions return into its result objects and exceptions.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pythread.h>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/protocol.hpp"
#include "fit_call.hpp"
#include "model/cell.hpp"
#include "model/flux_law.hpp"
#include "model/interrupt.hpp"
#include "model/potential_double.hpp"
#include "plot/results_reader.hpp"
#include "row_table.hpp"
#include "run/explain.hpp"
#include "run/results_layout.hpp"
#include "run/run.hpp"
#include "sensitivity.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"
#include "sweep/collect.hpp"
#include "sweep/description.hpp"
#include "sweep/runner.hpp"
#include "sweep/variant.hpp"

namespace py = pybind11;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The header lines of a data file made from values alone: the names of the
// values on the line after each, as in the bundled example.
constexpr const char* kHeader1 = "na0 k0 cl0 l0 B0 kv na k l cl alpha beta gamma pna pk";
constexpr const char* kHeader2 = "pl pcl inc ikc ilc inkcc ilkcc kln knn hp";

// ------------------------------------------------------------ interrupts

// Python's own handler only sets a flag that is seen when Python code runs
// again, so while the library works Ctrl-C goes to the library's flag
// instead, and afterwards is handed back to Python's handler.
unsigned long main_thread = 0;
int guards_open = 0;  // on the main thread, with the GIL held

extern "C" void on_interrupt(int) {
  cb::request_interrupt();
}

class InterruptGuard {
 public:
  // Constructed and finished with the GIL held.
  InterruptGuard() {
    if (PyThread_get_thread_ident() != main_thread || guards_open++ > 0) return;
    owner_ = true;
    sigaction(SIGINT, nullptr, &saved_);
    // A program that ignores Ctrl-C, or leaves it to the system, keeps that.
    if (saved_.sa_handler == SIG_IGN || saved_.sa_handler == SIG_DFL) return;
    cb::clear_interrupt();
    struct sigaction ours {};
    ours.sa_handler = on_interrupt;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGINT, &ours, nullptr);
    installed_ = true;
  }
  ~InterruptGuard() { restore(); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Raises KeyboardInterrupt (through Python's handler on the main thread)
  // when the work was interrupted.
  void finish(bool interrupted) {
    const bool requested = owner_ && cb::interrupt_requested();
    restore();
    if (!interrupted && !requested) return;
    if (owner_) {
      cb::clear_interrupt();
      PyErr_SetInterruptEx(SIGINT);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }

 private:
  void restore() {
    if (installed_) sigaction(SIGINT, &saved_, nullptr);
    installed_ = false;
    if (owner_ && !restored_) --guards_open;
    restored_ = true;
  }

  bool owner_ = false;
  bool installed_ = false;
  bool restored_ = false;
  struct sigaction saved_ {};
};

// ------------------------------------------------------------ exceptions

// The package's exception classes live in Python; these raise them.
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
  // Header lines may hold any bytes; they come back unchanged through
  // surrogateescape.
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

// -------------------------------------------------------------- Params

using cb::sweep::kFieldCount;
using cb::sweep::kHpField;

std::string shortest(double x) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

std::string shown(const py::handle& value) {
  std::string text = py::repr(value);
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return text;
}

[[noreturn]] void bad_value(int field, const std::string& why) {
  throw py::value_error(std::string(cb::sweep::field_name(field)) + ": " + why);
}

// A value a data file can hold, as the simulator would read it back.
double checked_value(int field, const py::handle& value) {
  if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                                     PyObject_HasAttrString(value.ptr(), "__float__") ||
                                     PyObject_HasAttrString(value.ptr(), "__index__")))
    bad_value(field, shown(value) + " is not a number");
  if (field == kHpField) {
    double whole;
    if (PyFloat_Check(value.ptr()) || !PyObject_HasAttrString(value.ptr(), "__index__")) {
      whole = PyFloat_AsDouble(value.ptr());
      if (whole == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      if (!(std::floor(whole) == whole)) bad_value(field, shown(value) + " is not a whole number");
    } else {
      const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
      if (!index) throw py::error_already_set();
      const long long integer = PyLong_AsLongLong(index.ptr());
      if (integer == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        bad_value(field, shown(value) + " is outside -32768 to 32767");
      }
      whole = static_cast<double>(integer);
    }
    if (whole < -32768.0 || whole > 32767.0)
      bad_value(field, shown(value) + " is outside -32768 to 32767");
    return whole;
  }
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    bad_value(field, shown(value) + " is not a number");
  }
  if (!std::isfinite(x)) bad_value(field, shown(value) + " is not a finite number");
  if (std::fabs(x) > cb::REAL_MAX)
    bad_value(field, shown(value) + " is beyond the range of the reals (about 1.7e38)");
  if (x != 0.0 && std::fabs(x) < cb::REAL_MIN)
    bad_value(
        field,
        shown(value) + " is below the smallest real (about 2.9e-39), which a data file reads as 0");
  return x == 0.0 ? 0.0 : x;  // no -0, as the reader gives none
}

int field_of(const std::string& name) {
  for (int field = 0; field < kFieldCount; ++field)
    if (name == cb::sweep::field_name(field)) return field;
  std::string names;
  for (int field = 0; field < kFieldCount; ++field)
    names += std::string(field > 0 ? " " : "") + cb::sweep::field_name(field);
  throw py::value_error("unknown field " + py::repr(py::str(name)).cast<std::string>() +
                        "; the fields are " + names);
}

struct Params {
  cb::sweep::BaseData data;

  double get(int field) const { return cb::sweep::get_field(data.params, field); }
  void set(int field, const py::handle& value) {
    cb::sweep::set_field(data.params, field, checked_value(field, value));
  }
  std::string text() const { return cb::sweep::data_file_text(data, data.params); }
};

Params default_params() {
  Params p;
  p.data.header1 = kHeader1;
  p.data.header2 = kHeader2;
  return p;
}

// Params(**values): every value named.
Params params_of(const py::kwargs& values) {
  Params p = default_params();
  std::vector<bool> given(kFieldCount, false);
  for (const auto& [key, value] : values) {
    const int field = field_of(py::cast<std::string>(key));
    p.set(field, value);
    given[static_cast<std::size_t>(field)] = true;
  }
  std::string missing;
  for (int field = 0; field < kFieldCount; ++field)
    if (!given[static_cast<std::size_t>(field)])
      missing += std::string(missing.empty() ? "" : " ") + cb::sweep::field_name(field);
  if (!missing.empty())
    throw py::value_error("missing values: " + missing +
                          " (a Params names all 25; read_data_file or "
                          "Params.from_text read them from a data file)");
  return p;
}

Params params_from_read(cb::sweep::BaseData&& data, const cb::sweep::BaseRead& read,
                        const std::string& name) {
  if (!read.ok) raise_python("data_file_error", py::make_tuple(read.code, read.error, name));
  warn_data_file(read.warning);
  return Params{std::move(data)};
}

Params read_params_file(const std::string& path) {
  cb::sweep::BaseData data;
  cb::sweep::BaseRead read;
  bool interrupted = false;
  // A FIFO can keep the read waiting; Ctrl-C ends it.
  InterruptGuard guard;
  {
    py::gil_scoped_release release;
    try {
      read = cb::sweep::read_base_file(path, data);
    } catch (const cb::RunInterrupted&) {
      interrupted = true;
    }
  }
  guard.finish(interrupted);
  return params_from_read(std::move(data), read, path);
}

Params read_params_text(const py::handle& text, const std::string& name) {
  const std::string bytes = bytes_of(text);
  cb::sweep::BaseData data;
  const cb::sweep::BaseRead read = cb::sweep::read_base_text(bytes, name, data);
  return params_from_read(std::move(data), read, name);
}

py::object value_object(const Params& p, int field) {
  if (field == kHpField) return py::int_(p.data.params.hp);
  return py::float_(p.get(field));
}

std::string params_repr(const Params& p) {
  std::string text = "Params(";
  for (int field = 0; field < kFieldCount; ++field) {
    if (field > 0) text += ", ";
    text += cb::sweep::field_name(field);
    text += '=';
    text += field == kHpField ? std::to_string(p.data.params.hp) : shortest(p.get(field));
  }
  return text + ")";
}

bool params_equal(const Params& a, const Params& b) {
  for (int field = 0; field < kFieldCount; ++field)
    if (a.get(field) != b.get(field)) return false;
  return true;
}

// ---------------------------------------------------------------- arrays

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

py::dict state_dict(const cb::CellState& s) {
  py::dict d;
  d["t"] = s.t.value();
  d["na"] = s.na.value();
  d["k"] = s.k.value();
  d["l"] = s.l.value();
  d["cl"] = s.cl.value();
  d["U"] = s.U.value();
  d["AV"] = s.AV.value();
  d["VA"] = s.VA.value();
  d["z"] = s.z.value();
  d["prna"] = s.prna.value();
  d["prk"] = s.prk.value();
  d["prl"] = s.prl.value();
  d["prcl"] = s.prcl.value();
  return d;
}

// ------------------------------------------------------------------ runs

// Every k-th state of a run as the observer sees it: after n steps, with the
// potential solved for that state.
struct Trajectory {
  long stride = 0;
  std::vector<double> t, U, na, k, l, cl, VA, z;

  void reserve(std::size_t n) {
    for (auto* v : {&t, &U, &na, &k, &l, &cl, &VA, &z})
      v->reserve(n);
  }
  void add(cb::EulerStepper& stepper) {
    double potential = kNaN;
    try {
      potential = stepper.potential().value();
    } catch (const cb::PotentialRangeNotFound&) {
    } catch (const cb::RunFault&) {
    }
    const cb::BasicCellState<double> s = cb::state_as<double>(stepper.state());
    t.push_back(s.t);
    U.push_back(potential);
    na.push_back(s.na);
    k.push_back(s.k);
    l.push_back(s.l);
    cl.push_back(s.cl);
    VA.push_back(s.VA);
    z.push_back(cb::impermeant_charge(s, s.VA));
  }
};

// The printed table as numbers, 15 columns a row (absent potential
// differences NaN), and what else the file says.
void add_printed(py::dict& out, const std::string& results) {
  std::vector<double> rows;
  out["search_failure"] = py::none();
  try {
    const cbplot::RunResults read = cbplot::read_results(results);
    for (const cbplot::TrajectoryRow& r : read.rows) {
      rows.insert(rows.end(), {r.t, r.U_mV, r.na, r.k, r.l, r.cl, r.va1000});
      for (const auto& mu : r.mu)
        rows.push_back(mu ? *mu : kNaN);
      rows.insert(rows.end(), r.rates.begin(), r.rates.end());
    }
    if (read.search_failed)
      out["search_failure"] = py::make_tuple(read.unach.value_or(kNaN), read.ukon.value_or(kNaN));
  } catch (const cbplot::ResultsFormatError&) {
    // An empty or cut file before its table: no rows.
  }
  out["rows"] = matrix_of(rows, 15);
}

const char* end_name(cb::RunEndKind kind) {
  switch (kind) {
    case cb::RunEndKind::kNormal:
      return "normal";
    case cb::RunEndKind::kSearchFailed:
      return "diapazon not found";
    case cb::RunEndKind::kFatalError:
      return "fault";
    case cb::RunEndKind::kInterrupted:
      break;
  }
  return "interrupted";
}

// Whether the run got as far as reading every value of its data.
bool params_read(const cb::RunOutcome& outcome) {
  if (outcome.end.kind != cb::RunEndKind::kFatalError) return true;
  const cb::RunFault& f = outcome.end.fault;
  if (f.site == cb::Site::kDataFile) return false;
  return !(f.site == cb::Site::kResultsFile && f.operation == cb::Operation::kCreate);
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run: from Params, from a data text, or from a data file into a
// results file (`results_path`), which is read back.
py::dict run(const Params* params, const py::object& text, const std::string& data_path,
             const std::string& results_path, long stride) {
  if (stride < 0) throw py::value_error("stride must be 1 or more");
  const std::string data_text = params ? params->text() : text.is_none() ? "" : bytes_of(text);
  const bool from_file = !params && text.is_none();
  cb::RunOptions options;
  Trajectory trajectory;
  trajectory.stride = stride;
  if (stride > 0) {
    if (params) {
      const long hp = std::max<long>(params->data.params.hp, 0);
      trajectory.reserve(static_cast<std::size_t>(hp * (cb::kRowCount - 1) / stride + 2));
    }
    options.observer = [&trajectory](cb::EulerStepper& stepper) {
      if (stepper.steps() % trajectory.stride == 0) trajectory.add(stepper);
    };
  }
  std::string results;
  cb::RunOutcome outcome;
  InterruptGuard guard;
  {
    py::gil_scoped_release release;
    if (from_file) {
      outcome = cb::run_cell(data_path.c_str(), results_path.c_str(), options);
      results = read_whole_file(results_path);
    } else {
      outcome = cb::run_cell_in_memory(data_text, results, options);
    }
  }
  guard.finish(outcome.end.kind == cb::RunEndKind::kInterrupted);

  const std::string data_name = from_file ? data_path : std::string(cb::kDataFileName);
  py::dict out;
  out["resp1"] = py::bytes(results);
  out["end"] = end_name(outcome.end.kind);
  out["status"] = outcome.end.status;
  out["fault"] = py::none();
  out["console"] = "";
  out["explanation"] = "";
  if (outcome.end.kind == cb::RunEndKind::kFatalError) {
    const cb::RunFault& f = outcome.end.fault;
    out["fault"] = py::make_tuple(f.code, static_cast<int>(f.site), static_cast<int>(f.operation));
    out["console"] = cb::fault_report(f);
    out["explanation"] = cb::explain_fault(outcome, data_name, "resp1");
  }
  out["warning"] = cb::explain_missing_values(outcome.data_notes, data_name);
  const bool have_params = params_read(outcome);
  if (have_params && !params) {
    Params read = default_params();
    read.data.params = outcome.params;
    out["params"] = py::cast(std::move(read));
  } else {
    out["params"] = py::none();
  }
  out["state"] = have_params ? py::object(state_dict(outcome.state)) : py::none();
  out["rows_printed"] = outcome.rows_printed;
  out["bad_initial_data"] = outcome.bad_initial_data;
  out["finished"] = outcome.finished;
  out["osor"] = outcome.finished && outcome.osor.defined
                    ? py::object(py::float_(outcome.osor.value.value()))
                    : py::none();
  out["low_sodium"] = outcome.low_sodium.low_na_seen
                          ? py::object(py::make_tuple(outcome.low_sodium.t_low.value(),
                                                      outcome.low_sodium.na_low.value()))
                          : py::none();
  add_printed(out, results);
  if (stride > 0) {
    py::dict arrays;
    arrays["t"] = array_of(trajectory.t);
    arrays["U"] = array_of(trajectory.U);
    arrays["na"] = array_of(trajectory.na);
    arrays["k"] = array_of(trajectory.k);
    arrays["l"] = array_of(trajectory.l);
    arrays["cl"] = array_of(trajectory.cl);
    arrays["VA"] = array_of(trajectory.VA);
    arrays["z"] = array_of(trajectory.z);
    out["trajectory"] = arrays;
  } else {
    out["trajectory"] = py::none();
  }
  return out;
}

// ---------------------------------------------------------- steady states

// The JSON as Python objects, as json.loads would read its dump (a
// non-finite number is written as null).
py::object python_of(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double x = j.get<double>();
      return std::isfinite(x) ? py::object(py::float_(x)) : py::none();
    }
    case nlohmann::json::value_t::string:
      return py::str(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      py::list list(j.size());
      std::size_t i = 0;
      for (const auto& item : j)
        list[i++] = python_of(item);
      return list;
    }
    case nlohmann::json::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : j.items())
        dict[py::str(key)] = python_of(item);
      return dict;
    }
    default:
      break;
  }
  return py::none();
}

// A steady state as the solver gave it; its JSON object is formed only when
// asked for, most callers reading a few of its values.
struct SteadyResult {
  cb::steady::SteadyState result;
  cb::ModelParams params{};  // those the state was found for
  // A result rebuilt from a pickle holds its JSON object alone.
  std::optional<nlohmann::json> restored;

  nlohmann::json json() const {
    return restored ? *restored : cb::steady::steady_json(result, &params);
  }
};

py::object steady_state_values(const SteadyResult& r) {
  static constexpr const char* kKeys[] = {"na", "k", "l", "cl", "U", "U_mV", "VA", "AV", "z"};
  py::dict d;
  if (r.restored) {
    const nlohmann::json& state = r.restored->at("state");
    if (state.is_null()) return py::none();
    for (const char* key : kKeys)
      d[key] = python_of(state.at(key));
    return d;
  }
  // The JSON's "state" without forming the rest of it.
  if (r.result.outcome != cb::steady::Outcome::kConverged) return py::none();
  const auto& s = r.result.state;
  const double values[] = {s.na, s.k,  s.l, s.cl, s.U, s.U * cb::kMillivoltsPerUnit.value(),
                           s.VA, s.AV, s.z};
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    d[kKeys[i]] = values[i];
  return d;
}

py::tuple steady_state(const Params& params) {
  SteadyResult found;
  bool interrupted = false;
  InterruptGuard guard;
  {
    py::gil_scoped_release release;
    try {
      found.params = params.data.params;
      found.result = cb::steady::find_steady_state(found.params);
    } catch (const cb::RunInterrupted&) {
      interrupted = true;
    }
  }
  guard.finish(interrupted);
  const cb::steady::Outcome outcome = found.result.outcome;
  const char* name = outcome == cb::steady::Outcome::kConverged      ? "converged"
                     : outcome == cb::steady::Outcome::kUnusableData ? "unusable data"
                                                                     : "no steady state";
  std::string error = found.result.error;
  return py::make_tuple(name, std::move(error), std::move(found));
}

// ------------------------------------------------------------------ fluxes

py::tuple fluxes(const Params& params, double na, double k, double l, double cl,
                 std::optional<double> U) {
  const cb::BasicModelParams<double> p = cb::params_as<double>(params.data.params);
  cb::BasicCellState<double> s{};
  s.na = na;
  s.k = k;
  s.l = l;
  s.cl = cl;
  s.AV = cb::impermeant_concentration(p, s, cb::SubtractionOrder::kLiThenCl);
  s.VA = cb::relative_volume(s.AV);
  s.z = cb::impermeant_charge(s, s.VA);
  if (!U) {
    const cb::PlainPotential solved = cb::plain_membrane_potential(p, s);
    if (!solved.U) throw py::value_error("no zero-current potential for this state: " + solved.why);
    U = solved.U;
  }
  s.U = *U;
  const cb::FluxTables<double> tables = cb::flux_tables(p, s, *U);
  py::array_t<double> out({3, cb::kIons, cb::kPathways});
  std::copy(&tables.entry[0][0][0], &tables.entry[0][0][0] + 3 * cb::kIons * cb::kPathways,
            out.mutable_data());
  const cb::OsorRatio<double> osor = cb::osor_ratio(p, s, *U, 1.0 - std::exp(*U));
  py::dict state;
  state["na"] = s.na;
  state["k"] = s.k;
  state["l"] = s.l;
  state["cl"] = s.cl;
  state["U"] = s.U;
  state["AV"] = s.AV;
  state["VA"] = s.VA;
  state["z"] = s.z;
  return py::make_tuple(out, osor.defined ? py::object(py::float_(osor.value)) : py::none(), state);
}

// -------------------------------------------------------------- experiments

// A CSV line of the course: skips the time and the (possibly quoted) stage
// and reads the numbers after them.
void read_course_numbers(const std::string& line, std::vector<double>& out) {
  std::size_t pos = line.find(',') + 1;
  if (pos < line.size() && line[pos] == '"') {
    for (++pos; pos < line.size(); ++pos) {
      if (line[pos] != '"') continue;
      if (pos + 1 < line.size() && line[pos + 1] == '"') {
        ++pos;
        continue;
      }
      break;
    }
  }
  pos = line.find(',', pos);
  while (pos != std::string::npos) {
    ++pos;
    double x = kNaN;
    std::from_chars(line.data() + pos, line.data() + line.size(), x);
    out.push_back(x);
    pos = line.find(',', pos);
  }
}

py::dict experiment(const std::optional<std::string>& toml, const std::string& source,
                    const std::string& folder, bool pathways) {
  cb::experiment::Protocol protocol;
  std::optional<cb::experiment::ProtocolError> error;
  {
    py::gil_scoped_release release;
    error = toml ? cb::experiment::parse_protocol(*toml, source, folder, protocol)
                 : cb::experiment::read_protocol(source, protocol);
  }
  if (error)
    raise_python("protocol_error", py::make_tuple(error->text(), error->source, error->line));

  std::vector<std::string> columns;
  {
    std::stringstream header(cb::experiment::course_header(pathways));
    for (std::string name; std::getline(header, name, ',');)
      columns.push_back(name);
  }
  std::vector<double> times, numbers;
  std::vector<long> stages;
  cb::experiment::CourseResult result;
  InterruptGuard guard;
  {
    py::gil_scoped_release release;
    std::string line;
    result = cb::experiment::run_course(protocol, [&](const cb::experiment::CourseRow& row) {
      line = cb::experiment::course_row(protocol, row, pathways);
      times.push_back(row.t);
      stages.push_back(static_cast<long>(row.stage));
      read_course_numbers(line, numbers);
      return true;
    });
  }
  guard.finish(result.end == cb::experiment::CourseEnd::kInterrupted);

  py::dict out;
  switch (result.end) {
    case cb::experiment::CourseEnd::kComplete:
      out["end"] = "complete";
      break;
    case cb::experiment::CourseEnd::kNoSteadyStart:
      out["end"] = "no steady start";
      break;
    default:
      out["end"] = "ended early";
      break;
  }
  out["message"] = result.message;
  out["steps"] = result.steps;
  out["columns"] = columns;
  out["t"] = array_of(times);
  py::array_t<long> stage_array(static_cast<py::ssize_t>(stages.size()));
  std::copy(stages.begin(), stages.end(), stage_array.mutable_data());
  out["stage"] = stage_array;
  out["values"] = matrix_of(numbers, columns.size() - 2);
  py::list names, starts, durations;
  for (std::size_t i = 0; i < protocol.stages.size(); ++i) {
    names.append(protocol.stages[i].name);
    starts.append(cb::experiment::stage_start(protocol, i));
    durations.append(protocol.stages[i].duration);
  }
  out["stage_names"] = names;
  out["stage_starts"] = starts;
  out["stage_durations"] = durations;
  return out;
}

// ------------------------------------------------------------------ sweeps

// A grid's rows straight into a NumPy array, numbers as numbers; nothing is
// written and no signal is sent, so sweeps in several threads leave each
// other (and the process's signal handlers) alone.
py::tuple sweep(const Params& base, const std::string& description, unsigned jobs, bool steady,
                const py::object& progress) {
  cb::sweep::Sweep grid;
  if (const auto bad = cb::sweep::parse_sweep(description, grid))
    return py::make_tuple("bad input", bad->message, bad->line, py::none());
  const cb::sweep::VariantSource source = cb::sweep::grid_source(base.data, grid, "", "");

  cb::sweep::CollectOptions options;
  options.jobs = static_cast<unsigned>(std::min<std::uint64_t>(
      jobs == 0 ? cb::sweep::default_jobs() : jobs, std::max<std::uint64_t>(source.count, 1)));
  options.steady = steady;
  std::vector<bool> integer;
  for (const cb::sweep::Axis& axis : grid.axes)
    integer.push_back(axis.field == kHpField);
  cbpy::RowTable table(source.columns, integer,
                       steady ? cb::sweep::steady_columns() : cb::sweep::run_columns(),
                       source.count, options.jobs);

  // An exception in the callback stops this sweep alone and is raised
  // afterwards.
  std::optional<py::error_already_set> progress_error;
  if (!progress.is_none()) {
    options.progress = [&](std::uint64_t ran) {
      py::gil_scoped_acquire acquire;
      try {
        progress(ran, source.count);
        return true;
      } catch (py::error_already_set& e) {
        progress_error.emplace(std::move(e));
        return false;
      }
    };
  }

  cb::sweep::CollectReport report;
  InterruptGuard guard;
  {
    py::gil_scoped_release release;
    report = cb::sweep::collect_rows(
        source, options,
        [&](unsigned worker, std::uint64_t index, const std::vector<cb::sweep::Cell>& cells) {
          table.put(worker, index, cb::sweep::variant_values(grid, index), cells);
        });
  }
  if (progress_error) {
    guard.finish(false);
    throw std::move(*progress_error);
  }
  guard.finish(report.status == cb::sweep::SweepStatus::kInterrupted);
  if (report.status != cb::sweep::SweepStatus::kComplete)
    return py::make_tuple("failed", report.error, 0, py::none());
  return py::make_tuple("complete", "", 0, table.finish());
}

}  // namespace

void add_plot_style(py::module_& m);  // plot_style.cpp

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The compiled core of cellbalance: the simulator's library, bound. Use the "
      "cellbalance package, which wraps these functions.";
  main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

  py::tuple fields(kFieldCount);
  for (int field = 0; field < kFieldCount; ++field)
    fields[field] = cb::sweep::field_name(field);
  m.attr("FIELDS") = fields;
  py::tuple pathways(cb::kPathways);
  for (int w = 0; w < cb::kPathways; ++w)
    pathways[w] = std::string(cb::layout::kPathwayNames[w]);
  m.attr("PATHWAYS") = pathways;
  m.attr("IONS") = py::make_tuple("Na", "K", "Li", "Cl");
  m.attr("MILLIVOLTS_PER_UNIT") = cb::kMillivoltsPerUnit.value();
  add_plot_style(m);

  py::class_<Params> params(m, "Params", py::is_final(), R"(The 25 values of a data file.

One read-only attribute per value, named as sweeps name them: na0 k0 cl0 l0
B0 kv na_init k_init l_init cl_init alpha beta gamma pna pk pl pcl inc ikc
ilc inkcc ilkcc kln knn (floats) and hp (an int). Make one with
read_data_file(path), Params.from_text(text) or Params(**values) (every
value named), and change it with .replace(**changes). Every value is one a
data file can hold, so .to_text() reads back as the very same doubles.
Two Params are equal when their values are; the header lines do not count.
)");
  // __new__ makes the whole object, so that no Params exists without its
  // values (pybind11 then skips __init__ on it); pickles name a function of
  // the package that rebuilds one.
  params.def_static(
      "__new__",
      [](const py::object& cls, const py::kwargs& values) {
        if (!cls.is(py::type::of<Params>()))
          throw py::type_error("Params.__new__(X): X must be Params");
        return params_of(values);
      },
      py::arg("cls"));
  params.def(py::init(&params_of), "Params(**values): every one of the 25 values by its name.");
  for (int field = 0; field < kFieldCount; ++field) {
    params.def_property_readonly(
        cb::sweep::field_name(field), [field](const Params& p) { return value_object(p, field); },
        field == kHpField ? "Time steps between two printed rows (an int, -32768 to 32767)."
                          : "A value of the data file (a float).");
  }
  params.def_property_readonly(
      "headers",
      [](const Params& p) {
        return py::make_tuple(text_of(p.data.header1), text_of(p.data.header2),
                              text_of(p.data.trailer));
      },
      "The texts of the data file's two header lines and of the line after the values.");
  params.def_static("from_text", &read_params_text, py::arg("text"), py::arg("name") = "<text>",
                    R"(Reads a data file's text (str or bytes) as the simulator reads it.

Raises DataFileError (a ValueError) with the simulator's fault code where
the simulator would stop on it; warns (DataFileWarning) when values were
read as 0 because the data ended early. `name` stands for the file in
messages.)");
  params.def(
      "to_text", [](const Params& p) { return text_of(p.text()); },
      "A data file holding these values (CR LF line ends); the simulator reads it back to the "
      "same doubles.");
  params.def(
      "replace",
      [](const Params& p, const py::kwargs& changes) {
        Params out = p;
        for (const auto& [key, value] : changes)
          out.set(field_of(py::cast<std::string>(key)), value);
        return out;
      },
      "A copy with some values changed: p.replace(beta=0, hp=100).");
  params.def(
      "to_dict",
      [](const Params& p) {
        py::dict d;
        for (int field = 0; field < kFieldCount; ++field)
          d[cb::sweep::field_name(field)] = value_object(p, field);
        return d;
      },
      "The 25 values by name, in the data file's order.");
  params.def("__repr__", &params_repr);
  params.def(
      "__eq__",
      [](const Params& a, const py::object& b) -> py::object {
        if (!py::isinstance<Params>(b))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(params_equal(a, b.cast<const Params&>()));
      },
      py::is_operator());
  params.def("__hash__", [](const Params& p) {
    py::tuple values(kFieldCount);
    for (int field = 0; field < kFieldCount; ++field)
      values[field] = p.get(field);
    return py::hash(values);
  });
  params.def("__reduce__", [](const Params& p) {
    return py::make_tuple(
        py::module_::import("cellbalance._restore").attr("params"),
        py::make_tuple(py::make_tuple(py::bytes(p.data.header1), py::bytes(p.data.header2),
                                      py::bytes(p.data.trailer), py::bytes(p.text()))));
  });
  params.attr("FIELDS") = fields;

  m.def("read_params_file", &read_params_file, py::arg("path"));
  m.def("read_params_text", &read_params_text, py::arg("text"), py::arg("name"));
  m.def(
      "run_params",
      [](const Params& p, long stride) { return run(&p, py::none(), "", "", stride); },
      py::arg("params"), py::arg("stride"));
  m.def(
      "run_text",
      [](const py::object& text, long stride) { return run(nullptr, text, "", "", stride); },
      py::arg("text"), py::arg("stride"));
  m.def(
      "run_file",
      [](const std::string& data, const std::string& results, long stride) {
        return run(nullptr, py::none(), data, results, stride);
      },
      py::arg("data"), py::arg("results"), py::arg("stride"));
  py::class_<SteadyResult>(m, "SteadyResult", "A steady state as the solver found it.")
      .def(
          "json", [](const SteadyResult& r) { return python_of(r.json()); },
          "The object cellbalance-steady --json writes, as json.loads reads it.")
      .def("state", &steady_state_values,
           "The state of the JSON object, or None without a steady state.")
      .def("__reduce__", [](const SteadyResult& r) {
        // Its JSON object, whose numbers read back to the same doubles.
        return py::make_tuple(py::module_::import("cellbalance._restore").attr("steady_result"),
                              py::make_tuple(r.json().dump()));
      });
  m.def(
      "_steady_result_from_json",
      [](const std::string& text) {
        SteadyResult r;
        r.restored = nlohmann::json::parse(text);
        return r;
      },
      py::arg("text"));
  m.def(
      "_params_from_state",
      [](const py::tuple& state) {
        Params p = read_params_text(state[3], "<pickle>");
        p.data.header1 = state[0].cast<std::string>();
        p.data.header2 = state[1].cast<std::string>();
        p.data.trailer = state[2].cast<std::string>();
        return p;
      },
      py::arg("state"));
  m.def("steady_state", &steady_state, py::arg("params"));
  cbpy::bind_sensitivity(m, [](const std::function<void()>& work) {
    bool interrupted = false;
    InterruptGuard guard;
    {
      py::gil_scoped_release release;
      try {
        work();
      } catch (const cb::RunInterrupted&) {
        interrupted = true;
      }
    }
    guard.finish(interrupted);
  });
  m.def("fluxes", &fluxes, py::arg("params"), py::arg("na"), py::arg("k"), py::arg("l"),
        py::arg("cl"), py::arg("U"));
  m.def("experiment", &experiment, py::arg("toml"), py::arg("source"), py::arg("folder"),
        py::arg("pathways"));
  m.def("sweep", &sweep, py::arg("base"), py::arg("description"), py::arg("jobs"),
        py::arg("steady"), py::arg("progress"));
  m.def("default_jobs", &cb::sweep::default_jobs);
  m.def(
      "fit",
      [](const std::optional<std::string>& text, const std::string& source,
         const std::string& folder, int starts, std::uint64_t seed, unsigned jobs, bool profile,
         bool evaluate) {
        cbpy::FitAnswer answer;
        InterruptGuard guard;
        {
          py::gil_scoped_release release;
          answer =
              cbpy::run_fit_call({text, source, folder, starts, seed, jobs, profile, evaluate});
        }
        guard.finish(answer.status == "interrupted");
        return py::make_tuple(answer.status, answer.message, answer.file, answer.line,
                              py::bytes(answer.json), answer.warnings);
      },
      py::arg("text"), py::arg("source"), py::arg("folder"), py::arg("starts"), py::arg("seed"),
      py::arg("jobs"), py::arg("profile"), py::arg("evaluate"));
}
