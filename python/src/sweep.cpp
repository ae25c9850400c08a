// Sweeps: a grid's variants in C++ threads, its rows into a NumPy array.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "params.hpp"
#include "row_table.hpp"
#include "sweep/collect.hpp"
#include "sweep/description.hpp"
#include "sweep/runner.hpp"
#include "sweep/variant.hpp"

namespace cbpy {

namespace {

// A grid's rows straight into a NumPy array, numbers as numbers; nothing is
// written and no signal is sent, so sweeps in several threads leave each
// other (and the process's signal handlers) alone.
using cb::kHpField;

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

  // An exception in the callback stops this sweep alone (the callback's
  // false stops the sweep's own workers) and is raised afterwards.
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
  CallStop stop;
  options.stop = stop.token();
  {
    py::gil_scoped_release release;
    report = cb::sweep::collect_rows(
        source, options,
        [&](unsigned worker, std::uint64_t index, const std::vector<cb::sweep::Cell>& cells) {
          table.put(worker, index, cb::sweep::variant_values(grid, index), cells);
        });
  }
  if (progress_error) {
    stop.finish(false);
    throw std::move(*progress_error);
  }
  stop.finish(report.status == cb::sweep::SweepStatus::kInterrupted);
  if (report.status != cb::sweep::SweepStatus::kComplete)
    return py::make_tuple("failed", report.error, 0, py::none());
  return py::make_tuple("complete", "", 0, table.finish());
}

}  // namespace

void bind_sweep(py::module_& m) {
  m.def("sweep", &sweep, py::arg("base"), py::arg("description"), py::arg("jobs"),
        py::arg("steady"), py::arg("progress"));
  m.def("default_jobs", &cb::sweep::default_jobs);
}

}  // namespace cbpy
