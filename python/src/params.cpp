// Params as Python sees it: every value checked to be one a data file can
// hold, so that a Params always reads back as itself.

#include "params.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "model/names.hpp"
#include "model/real.hpp"
#include "run/tool_data.hpp"
#include "text/numbers.hpp"

namespace cbpy {

namespace {

// The header lines of a data file made from values alone: the names of the
// values on the line after each, as in the bundled example.
constexpr const char* kHeader1 = "na0 k0 cl0 l0 B0 kv na k l cl alpha beta gamma pna pk";
// These ten names and the fifteen of kHeader1 make up the 25 values, hp being the last.
constexpr const char* kHeader2 = "pl pcl inc ikc ilc inkcc ilkcc kln knn hp";

using cb::kFieldCount;
using cb::kHpField;

// Copies the table's name into a string of its own, ready for joining into messages and for making
// Python keys.
std::string field_name(int field) {
  return std::string(cb::kFieldNames[static_cast<std::size_t>(field)].name);
}

// The repr of a value for an error message. Longer text is cut to 40 bytes and gets "...", so a
// huge int or a long list adds at most 43 bytes.
std::string shown(const py::handle& value) {
  std::string text = py::repr(value);
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return text;
}

// Raises the ValueError that refuses a value, with the field's name in front, as in "hp: 40000 is
// outside -32768 to 32767". It never returns, so the checks that call it need no else branch.
[[noreturn]] void bad_value(int field, const std::string& why) {
  throw py::value_error(std::string(field_name(field)) + ": " + why);
}

// A value a data file can hold, as the simulator would read it back.
double checked_value(int field, const py::handle& value) {
  // A bool is refused first because Python's bool is a subclass of int: PyLong_Check would let
  // True through as 1. Other objects pass if they offer __float__ or __index__, as NumPy's scalars
  // do; a str has neither, so "1.5" stops here.
  if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                                     PyObject_HasAttrString(value.ptr(), "__float__") ||
                                     PyObject_HasAttrString(value.ptr(), "__index__")))
    bad_value(field, shown(value) + " is not a number");
  // hp is the one whole-number field and has its own range, so it returns before the checks on
  // reals below.
  if (field == kHpField) {
    double whole;
    // Floats, and objects with __float__ alone, go through a double: 3.0 is taken and 3.5 refused.
    // Whatever has __index__ goes the exact integer way instead.
    if (PyFloat_Check(value.ptr()) || !PyObject_HasAttrString(value.ptr(), "__index__")) {
      whole = PyFloat_AsDouble(value.ptr());
      // -1.0 is both a legal value and the C API's sign of failure; only a pending Python error
      // tells them apart.
      if (whole == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      // Written as a negated equality so that NaN, which equals nothing, is refused too. An
      // infinity equals its own floor, passes here and is caught by the range check below.
      if (!(std::floor(whole) == whole)) bad_value(field, shown(value) + " is not a whole number");
    } else {
      // PyNumber_Index returns a new reference, which the steal takes over. An error raised by the
      // object's own __index__ goes on to the caller unchanged.
      const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
      if (!index) throw py::error_already_set();
      const long long integer = PyLong_AsLongLong(index.ptr());
      // An int too large for a long long, such as 2**70, sets an OverflowError. It is cleared and
      // reported as out of range, just as 40000 is.
      if (integer == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        bad_value(field, shown(value) + " is outside -32768 to 32767");
      }
      whole = static_cast<double>(integer);
    }
    // The range of a signed 16-bit integer, both ends included.
    if (whole < -32768.0 || whole > 32767.0)
      bad_value(field, shown(value) + " is outside -32768 to 32767");
    return whole;
  }
  // From here on the field is a real. Ints are converted to double as well, so beta=0 and beta=0.0
  // give the same value.
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    // Python's own error is dropped first, so that the caller sees one ValueError that names the
    // field.
    PyErr_Clear();
    bad_value(field, shown(value) + " is not a number");
  }
  if (!std::isfinite(x)) bad_value(field, shown(value) + " is not a finite number");
  if (std::fabs(x) > cb::REAL_MAX)
    bad_value(field, shown(value) + " is beyond the range of the reals (about 1.7e38)");
  // Zero itself is exempt. Any other magnitude under REAL_MIN would come back from a data file as
  // 0, and the Params would no longer equal its own text.
  if (x != 0.0 && std::fabs(x) < cb::REAL_MIN)
    bad_value(
        field,
        shown(value) + " is below the smallest real (about 2.9e-39), which a data file reads as 0");
  // -0.0 == 0.0 is true, so either zero returns as plain 0.0.
  return x == 0.0 ? 0.0 : x;  // no -0, as the reader gives none
}

// The one way from a Python keyword to a field number, shared by the constructor and replace(), so
// both accept the same names. An unknown name raises a ValueError that lists the possible ones.
int field_of(const std::string& name) {
  if (const std::optional<int> field = cb::field_named(name)) return *field;
  throw py::value_error("unknown field " + py::repr(py::str(name)).cast<std::string>() +
                        "; the fields are " + cb::field_names_and_aliases());
}

// Params(**values): every value named.
Params params_of(const py::kwargs& values) {
  // Starting from the defaults supplies the header lines. Their zero values do not survive, since
  // each field must be given below.
  Params p = default_params();
  // Marked by field number and not by the name used, so a value given under an alias counts as
  // given.
  std::vector<bool> given(kFieldCount, false);
  for (const auto& [key, value] : values) {
    const int field = field_of(py::cast<std::string>(key));
    // set() checks the value, so a bad value is reported before any missing name is.
    p.set(field, value);
    given[static_cast<std::size_t>(field)] = true;
  }
  // Gathers all the absent names, in field order, so that one error shows them together: without
  // beta and hp it reads "missing values: beta hp".
  std::string missing;
  for (int field = 0; field < kFieldCount; ++field)
    if (!given[static_cast<std::size_t>(field)])
      missing += std::string(missing.empty() ? "" : " ") + field_name(field);
  if (!missing.empty())
    throw py::value_error("missing values: " + missing + " (a Params names all " +
                          std::to_string(kFieldCount) +
                          "; read_data_file or "
                          "Params.from_text read them from a data file)");
  return p;
}

// The common end of reading a file and reading a text. A failed read becomes the Python error,
// with its code, message and name, before `data` is used; the warning is passed on for a good read
// only.
Params params_from_read(cb::BaseData&& data, const cb::DataRead& read, const std::string& name) {
  if (!read.ok) raise_python("data_file_error", py::make_tuple(read.code, read.error, name));
  warn_data_file(read.warning);
  return Params{std::move(data)};
}

Params read_params_file(const std::string& path) {
  cb::BaseData data;
  cb::DataRead read;
  // The interrupt is caught while the GIL is released and only noted here; it is acted on once the
  // GIL is held again.
  bool interrupted = false;
  // A FIFO can keep the read waiting; Ctrl-C ends it.
  CallStop stop;
  {
    // Other Python threads run while the read waits. Nothing inside this block may touch a Python
    // object.
    py::gil_scoped_release release;
    try {
      read = cb::read_tool_data_file(path, data, stop.token());
    } catch (const cb::RunInterrupted&) {
      interrupted = true;
    }
  }
  // Has to come before the result is used: after an interrupt `read` was never assigned.
  stop.finish(interrupted);
  return params_from_read(std::move(data), read, path);
}

// The text is already in memory, so there is no wait to interrupt and the GIL stays held. `name`
// serves for messages.
Params read_params_text(const py::handle& text, const std::string& name) {
  const std::string bytes = bytes_of(text);
  cb::BaseData data;
  const cb::DataRead read = cb::read_tool_data_text(bytes, name, data);
  return params_from_read(std::move(data), read, name);
}

// hp is taken from its integer member so that Python gets an int; the other fields come as floats.
// The attributes and to_dict() both use this.
py::object value_object(const Params& p, int field) {
  if (field == kHpField) return py::int_(p.data.params.hp);
  return py::float_(p.get(field));
}

// Writes the call that the constructor accepts, every value named and in field order:
// "Params(na0=..., ..., hp=...)".
std::string params_repr(const Params& p) {
  std::string text = "Params(";
  for (int field = 0; field < kFieldCount; ++field) {
    if (field > 0) text += ", ";
    text += field_name(field);
    text += '=';
    text += field == kHpField ? std::to_string(p.data.params.hp) : cb::shortest_text(p.get(field));
  }
  return text + ")";
}

// Compares exactly, without a tolerance, and hp as a double like the rest. __hash__ below rests on
// the same values, so change the two together.
bool params_equal(const Params& a, const Params& b) {
  for (int field = 0; field < kFieldCount; ++field)
    if (a.get(field) != b.get(field)) return false;
  return true;
}

}  // namespace

// Gives any field as a double, hp included; value_object is the one that restores hp's int type.
double Params::get(int field) const {
  return cb::field_value(data.params, field);
}

// The check runs before the assignment, so a refused value leaves the Params as it was.
void Params::set(int field, const py::handle& value) {
  cb::set_field_value(data.params, field, checked_value(field, value));
}

std::string Params::text() const {
  return cb::data_file_text(data, data.params);
}

// Sets the two header lines and leaves the rest as BaseData makes it. The batch run also starts
// from this when it wraps the values it read from a text or a file.
Params default_params() {
  Params p;
  p.data.header1 = kHeader1;
  p.data.header2 = kHeader2;
  return p;
}

void bind_params(py::module_& m) {
  py::tuple fields(kFieldCount);
  for (int field = 0; field < kFieldCount; ++field)
    fields[field] = field_name(field);
  m.attr("FIELDS") = fields;

  // is_final forbids subclasses in Python, so __new__ below need accept no class but Params
  // itself.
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
        // `cls` arrives as an ordinary argument, so a call such as Params.__new__(int) has to be
        // turned down by hand.
        if (!cls.is(py::type::of<Params>()))
          throw py::type_error("Params.__new__(X): X must be Params");
        return params_of(values);
      },
      py::arg("cls"));
  static const std::string init_doc =
      "Params(**values): every one of the " + std::to_string(kFieldCount) + " values by its name.";
  // Uses the same function as __new__, so the two cannot differ in the values they accept.
  params.def(py::init(&params_of), init_doc.c_str());
  for (int field = 0; field < kFieldCount; ++field) {
    // pybind11 takes the attribute's name as a C string, so the names in the table must end in a
    // null. `field` is captured by value because the getter outlives the loop.
    params.def_property_readonly(
        cb::kFieldNames[static_cast<std::size_t>(field)].name.data(),
        [field](const Params& p) { return value_object(p, field); },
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
        // Works on a copy, so a bad name or value raises with the original untouched, and a Params
        // used as a dict key keeps its hash. Without changes the result equals the original.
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
          d[py::str(field_name(field))] = value_object(p, field);
        return d;
      },
      "The 25 values by name, in the data file's order.");
  params.def("__repr__", &params_repr);
  params.def(
      "__eq__",
      [](const Params& a, const py::object& b) -> py::object {
        // For another type Python is told to try the other operand and then compare identities, so
        // p == 3 is False and not an error.
        if (!py::isinstance<Params>(b))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(params_equal(a, b.cast<const Params&>()));
      },
      py::is_operator());
  params.def("__hash__", [](const Params& p) {
    // Hashes the very doubles that params_equal compares, so equal Params hash alike even when
    // their header lines differ.
    py::tuple values(kFieldCount);
    for (int field = 0; field < kFieldCount; ++field)
      values[field] = p.get(field);
    return py::hash(values);
  });
  params.def("__reduce__", [](const Params& p) {
    // The state is one tuple of four bytes objects: the two headers, the trailer and the whole
    // data text that carries the values. Bytes keep header texts that are not valid UTF-8.
    return py::make_tuple(
        py::module_::import("cellbalance._restore").attr("params"),
        py::make_tuple(py::make_tuple(py::bytes(p.data.header1), py::bytes(p.data.header2),
                                      py::bytes(p.data.trailer), py::bytes(p.text()))));
  });
  params.attr("FIELDS") = fields;

  m.def("read_params_file", &read_params_file, py::arg("path"));
  m.def("read_params_text", &read_params_text, py::arg("text"), py::arg("name"));
  m.def(
      "_params_from_state",
      [](const py::tuple& state) {
        // The values come from the text, through the same checks as any data text. The three lines
        // are then overwritten with the pickled bytes, so they return exactly, whatever the reader
        // made of them.
        Params p = read_params_text(state[3], "<pickle>");
        p.data.header1 = state[0].cast<std::string>();
        p.data.header2 = state[1].cast<std::string>();
        p.data.trailer = state[2].cast<std::string>();
        return p;
      },
      py::arg("state"));
}

}  // namespace cbpy
