// The batch run: from Params, a data text or a data file, with what the
// results file says and, on request, every k-th state of the run.

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common.hpp"
#include "model/flux_law.hpp"
#include "params.hpp"
#include "plot/results_reader.hpp"
#include "run/explain.hpp"
#include "run/run.hpp"

namespace cbpy {

namespace {

// Stands for a number that does not exist, such as a potential that was not found.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// Every k-th state of a run as the observer sees it: after n steps, with the
// potential solved for that state.
struct Trajectory {
  // 0 means that no trajectory is kept, and then no observer is set.
  long stride = 0;
  // Parallel columns: entry i of each belongs to the same state, so add() must push to all eight.
  std::vector<double> t, U, na, k, l, cl, VA, z;

  void reserve(std::size_t n) {
    for (auto* v : {&t, &U, &na, &k, &l, &cl, &VA, &z})
      v->reserve(n);
  }
  void add(cb::EulerStepper& stepper) {
    double potential = kNaN;
    // Either failure leaves the potential NaN and the state is recorded all the same, so the
    // columns stay equally long and the run goes on.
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
    // Computed from the copied state and its VA, not read from a member.
    z.push_back(cb::impermeant_charge(s, s.VA));
  }
};

// The printed table as numbers, 15 columns a row (absent potential
// differences NaN), and what else the file says.
void add_printed(py::dict& out, const std::string& results) {
  std::vector<double> rows;
  // Set beforehand, so the key exists even when the reader throws.
  out["search_failure"] = py::none();
  try {
    const cbplot::RunResults read = cbplot::read_results(results);
    for (const cbplot::TrajectoryRow& r : read.rows) {
      // Seven numbers here; the potential differences and the rates must add the other eight of
      // the 15 that matrix_of is told.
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

// There is no default label, so a compiler can warn when a new kind lacks a name. The interrupted
// case leaves the switch for the final return.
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
  // A fault in creating the results file counts as coming before the values were read; later
  // faults on that file do not.
  return !(f.site == cb::Site::kResultsFile && f.operation == cb::Operation::kCreate);
}

std::string read_whole_file(const std::string& path) {
  // Binary mode keeps the CR LF line ends as they are. A file that cannot be opened gives an empty
  // string, which add_printed handles as a table without rows.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run: from Params, from a data text, or from a data file into a
// results file (`results_path`), which is read back.
py::dict run(const Params* params, const py::object& text, const std::string& data_path,
             const std::string& results_path, long stride) {
  if (stride < 0) throw py::value_error("stride must be 1 or more");
  // Params go to the run as numbers; a text is read as the simulator reads it.
  const std::string data_text = params || text.is_none() ? "" : bytes_of(text);
  const bool from_file = !params && text.is_none();
  cb::RunOptions options;
  Trajectory trajectory;
  trajectory.stride = stride;
  if (stride > 0) {
    if (params) {
      // hp is known beforehand only for Params; a negative one counts as 0 here. With hp 10 and
      // stride 5 this reserves 2 * (kRowCount - 1) + 2 entries. It is no limit, as the vectors can
      // still grow.
      const long hp = std::max<long>(params->data.params.hp, 0);
      trajectory.reserve(static_cast<std::size_t>(hp * (cb::kRowCount - 1) / stride + 2));
    }
    // Called without the GIL, so it may fill C++ vectors but make no Python objects. The reference
    // holds because `trajectory` outlives the run.
    options.observer = [&trajectory](cb::EulerStepper& stepper) {
      // Step 0 passes the test too: stride 3 keeps the states after 0, 3, 6 and so on.
      if (stepper.steps() % trajectory.stride == 0) trajectory.add(stepper);
    };
  }
  std::string results;
  cb::RunOutcome outcome;
  CallStop stop;
  options.stop = stop.token();
  {
    // The run, and the reading back of its results file, let other Python threads work. The dicts
    // and arrays are made after this block, with the GIL held again.
    py::gil_scoped_release release;
    if (from_file) {
      outcome = cb::run_cell(data_path.c_str(), results_path.c_str(), options);
      results = read_whole_file(results_path);
    } else {
      outcome = params ? cb::run_params_in_memory(params->data.params, results, options)
                       : cb::run_cell_in_memory(data_text, results, options);
    }
  }
  // Comes before any result is built, with the GIL held.
  stop.finish(outcome.end.kind == cb::RunEndKind::kInterrupted);

  // Runs from memory have no file, so their messages use the simulator's own data file name.
  const std::string data_name = from_file ? data_path : std::string(cb::kDataFileName);
  py::dict out;
  out["resp1"] = py::bytes(results);
  out["end"] = end_name(outcome.end.kind);
  out["status"] = outcome.end.status;
  // Defaults for a run without a fault, so callers find the same keys however it ended.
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
  // A caller who passed Params already has them, so "params" is then None.
  if (have_params && !params) {
    // Only the values come from the run; the header lines are the default ones, not those of the
    // file or text.
    Params read = default_params();
    read.data.params = outcome.params;
    out["params"] = py::cast(std::move(read));
  } else {
    out["params"] = py::none();
  }
  // None when the values were not all read, as there is then no state worth showing.
  out["state"] = have_params ? py::object(state_dict(outcome.state)) : py::none();
  out["rows_printed"] = outcome.rows_printed;
  out["bad_initial_data"] = outcome.bad_initial_data;
  out["finished"] = outcome.finished;
  // Given only for a run that finished and has the value defined; otherwise None.
  out["osor"] = outcome.finished && outcome.osor.defined
                    ? py::object(py::float_(outcome.osor.value.value()))
                    : py::none();
  out["low_sodium"] = outcome.low_sodium.low_na_seen
                          ? py::object(py::make_tuple(outcome.low_sodium.t_low.value(),
                                                      outcome.low_sodium.na_low.value()))
                          : py::none();
  // Works from the same bytes that are returned as "resp1", for runs in memory and from files
  // alike.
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

}  // namespace

// Three entries to the one run(), each leaving the unused sources null, None or empty. run() looks
// at params first, then text, and takes the file paths when both are absent.
void bind_run(py::module_& m) {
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
}

}  // namespace cbpy
