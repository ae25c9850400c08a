// Steady states and flux tables.

#include <pybind11/numpy.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "common.hpp"
#include "model/cell.hpp"
#include "model/flux_law.hpp"
#include "model/names.hpp"
#include "model/potential_double.hpp"
#include "params.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"

namespace cbpy {

namespace {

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
  const auto& keys = cb::steady_key::kStateKeys;
  py::dict d;
  if (r.restored) {
    const nlohmann::json& state = r.restored->at(cb::steady_key::kState);
    if (state.is_null()) return py::none();
    for (std::string_view key : keys)
      d[py::str(std::string(key))] = python_of(state.at(key));
    return d;
  }
  // The JSON's "state" without forming the rest of it.
  if (r.result.outcome != cb::steady::Outcome::kConverged) return py::none();
  const auto& s = r.result.state;
  const double values[] = {s.na, s.k,  s.l, s.cl, s.U, s.U * cb::kMillivoltsPerUnit.value(),
                           s.VA, s.AV, s.z};
  static_assert(std::size(values) == std::size(cb::steady_key::kStateKeys));
  for (std::size_t i = 0; i < std::size(keys); ++i)
    d[py::str(std::string(keys[i]))] = values[i];
  return d;
}

std::unique_ptr<SteadyResult> solve(const Params& params) {
  const cb::ModelParams values =
      params.data.params;  // as they are now: another thread may set them
  std::unique_ptr<SteadyResult> found;
  bool interrupted = false;
  CallStop stop;
  cb::steady::SteadyOptions options;
  options.stop = stop.token();
  {
    py::gil_scoped_release release;
    try {
      // Made where Python will hold it, not moved there.
      found.reset(new SteadyResult{cb::steady::find_steady_state(values, options), values, {}});
    } catch (const cb::RunInterrupted&) {
      interrupted = true;
    }
  }
  stop.finish(interrupted);
  return found;
}

// A class of the package's Python side, looked up once.
PyObject* package_class(const char* module, const char* name) {
  return py::object(py::module_::import(module).attr(name)).release().ptr();
}

// The one argument `params`, given by position or by name, as a Python
// function takes it.
PyObject* params_argument(PyObject* const* args, Py_ssize_t count, PyObject* names) {
  if (count > 1) {
    PyErr_Format(PyExc_TypeError, "steady_state() takes 1 positional argument but %zd were given",
                 count);
    return nullptr;
  }
  const Py_ssize_t named = names ? PyTuple_GET_SIZE(names) : 0;
  for (Py_ssize_t i = 0; i < named; ++i) {
    PyObject* const name = PyTuple_GET_ITEM(names, i);
    if (PyUnicode_CompareWithASCIIString(name, "params") != 0) {
      PyErr_Format(PyExc_TypeError, "steady_state() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
  }
  if (count + named == 0) {
    PyErr_SetString(PyExc_TypeError,
                    "steady_state() missing 1 required positional argument: 'params'");
    return nullptr;
  }
  if (count + named > 1) {
    PyErr_SetString(PyExc_TypeError, "steady_state() got multiple values for argument 'params'");
    return nullptr;
  }
  return args[0];
}

// cellbalance.steady_state, called without pybind11's dispatch or a Python
// frame: a short solve takes a few microseconds, and those were most of what
// the call added to it.
PyObject* steady_state_call(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* names) {
  try {
    PyObject* const params = params_argument(args, count, names);
    if (params == nullptr) return nullptr;
    static PyObject* const params_type = py::type::of<Params>().release().ptr();
    const int is_params = PyObject_IsInstance(params, params_type);
    if (is_params < 0) return nullptr;
    if (is_params == 0) {
      const std::string type = py::str(py::type::handle_of(params).attr("__name__"));
      PyErr_Format(PyExc_TypeError, "steady_state() takes Params, not %s", type.c_str());
      return nullptr;
    }
    std::unique_ptr<SteadyResult> found = solve(py::cast<const Params&>(py::handle(params)));
    const cb::steady::Outcome outcome = found->result.outcome;
    const py::str error =
        outcome == cb::steady::Outcome::kConverged ? py::str() : py::str(found->result.error);
    static PyObject* const steady_state_class =
        package_class("cellbalance._results", "SteadyState");
    const py::object held = py::cast(std::move(found));
    PyObject* const init[] = {held.ptr(), params};
    py::object result = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(steady_state_class, init, 2, nullptr));
    if (!result) return nullptr;
    if (outcome != cb::steady::Outcome::kConverged) {
      static PyObject* const no_steady_state =
          package_class("cellbalance._errors", "NoSteadyState");
      const py::object raised = py::reinterpret_borrow<py::object>(no_steady_state)(
          error, result, py::arg("unusable") = outcome == cb::steady::Outcome::kUnusableData);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
      return nullptr;
    }
    return result.release().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (...) {
    // As pybind11's dispatch does: its translators, the module's first.
    if (!py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators))
      PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
  return nullptr;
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

}  // namespace

void bind_steady(py::module_& m) {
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
  static PyMethodDef steady_state_method{
      "steady_state",  // A METH_FASTCALL function is stored as a PyCFunction; void (*)() keeps the
      // compiler from warning about the cast.
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(steady_state_call)),
      METH_FASTCALL | METH_KEYWORDS,
      "steady_state(params)\n--\n\n"
      "The steady state of the cell, as cellbalance-steady finds it.\n\n"
      "The result has the content of ``cellbalance-steady --json`` as\n"
      "attributes and as ``.to_dict()``. Raises NoSteadyState, with the reason,\n"
      "where there is none (or the data do not describe a cell the model can\n"
      "balance)."};
  // Of the package, where pickle looks it up.
  const py::str package("cellbalance");
  const py::object function = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&steady_state_method, nullptr, package.ptr()));
  if (!function) throw py::error_already_set();
  m.attr("steady_state") = function;
  m.def("fluxes", &fluxes, py::arg("params"), py::arg("na"), py::arg("k"), py::arg("l"),
        py::arg("cl"), py::arg("U"));
}

}  // namespace cbpy
