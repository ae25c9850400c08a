// The sensitivity analyses for the Python package: local coefficients at
// the steady state and global indices, numbers in and NumPy arrays out.

#include "sensitivity.hpp"

#include "common.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "experiment/course.hpp"
#include "experiment/protocol.hpp"
#include "model/names.hpp"
#include "sensitivity/global.hpp"
#include "sensitivity/local.hpp"
#include "sensitivity/ranges.hpp"
#include "sweep/description.hpp"
#include "sweep/protocol_sweep.hpp"
#include "sweep/runner.hpp"
#include "text/numbers.hpp"

namespace py = pybind11;

namespace cbpy {

namespace {

// Turns the flat list Python passes into a parameter set, entry i going to field i. The size check
// comes first because the loop indexes the vector unchecked; a list one value short raises
// ValueError instead of being read past its end.
cb::ModelParams params_of(const std::vector<double>& values) {
  if (values.size() != static_cast<std::size_t>(cb::kFieldCount))
    throw py::value_error("a data file has " + std::to_string(cb::kFieldCount) + " values");
  cb::ModelParams p{};
  for (int field = 0; field < cb::kFieldCount; ++field)
    cb::set_field_value(p, field, values[static_cast<std::size_t>(field)]);
  return p;
}

// Copies nested rows into a two-dimensional array. The column count is an argument of its own so
// that an empty `rows` still gives the shape (0, columns). Every row must hold at least `columns`
// values, since neither the vector nor the unchecked view tests its bounds.
py::array_t<double> matrix(const std::vector<std::vector<double>>& rows, std::size_t columns) {
  py::array_t<double> out({rows.size(), columns});
  auto view = out.mutable_unchecked<2>();
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < columns; ++c)
      view(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)) = rows[r][c];
  return out;
}

// The names come out in the order of the given indices, which have to be valid positions in
// kFieldNames.
std::vector<std::string> constant_names(const std::vector<int>& fields) {
  std::vector<std::string> out;
  for (int field : fields)
    out.emplace_back(cb::kFieldNames[field].name);
  return out;
}

}  // namespace

// Declared ahead because bind_sensitivity calls it, while its definition stands at the end of the
// file, after the helper it uses.
void bind_protocol_sweep(py::module_& m);

void bind_sensitivity(py::module_& m) {
  bind_protocol_sweep(m);
  // Runs the analysis on one parameter set and reports a failure in the dict, through "ok" and
  // "error", rather than as an exception. Only a list of the wrong length raises ValueError here,
  // before the analysis starts.
  m.def(
      "local_sensitivity",
      [](const std::vector<double>& values) {
        const cb::ModelParams p = params_of(values);
        cb::sensitivity::SteadyCoefficients r;
        run_stoppable(
            [&](cb::StopToken stop) { r = cb::sensitivity::steady_coefficients(p, stop); });
        py::dict out;
        out["ok"] = r.ok;
        out["error"] = r.why;
        // Tells data that cannot be used apart from the other ways an analysis can fail, so a
        // caller need not read the error text.
        out["unusable"] = r.state.outcome == cb::steady::Outcome::kUnusableData;
        const cb::sensitivity::Coefficients& c = r.coefficients;
        std::vector<std::string> outputs;
        for (const auto& o : c.outputs)
          outputs.push_back(o.name);
        out["outputs"] = outputs;
        out["constants"] = constant_names(c.constants);
        out["values"] = c.values;
        // The Eigen matrix is copied into nested vectors so that matrix() can build the array: one
        // row per output, one column per constant, in the order of the two name lists above.
        std::vector<std::vector<double>> rows(c.outputs.size(),
                                              std::vector<double>(c.constants.size()));
        for (std::size_t o = 0; o < rows.size(); ++o)
          for (std::size_t j = 0; j < c.constants.size(); ++j)
            rows[o][j] = c.c(static_cast<Eigen::Index>(o), static_cast<Eigen::Index>(j));
        out["coefficients"] = matrix(rows, c.constants.size());
        // The state depends on the solver's outcome and not on `ok`, so it is given whenever the
        // solver converged, even if the coefficients failed afterwards.
        if (r.state.outcome == cb::steady::Outcome::kConverged) {
          const auto& s = r.state.state;
          py::dict state;
          // The pairing is by position: the first four entries of kIonNames must stay in the order
          // na, k, l, cl, or the values would go out under the wrong names. The potential is
          // converted to millivolts on the way.
          const std::pair<std::string_view, double> values[] = {
              {cb::kIonNames[0].name, s.na},
              {cb::kIonNames[1].name, s.k},
              {cb::kIonNames[2].name, s.l},
              {cb::kIonNames[3].name, s.cl},
              {cb::names::kPotentialMv, s.U * cb::kMillivoltsPerUnit.value()},
              {cb::names::kVolume, s.VA},
              {cb::names::kCharge, s.z}};
          for (const auto& [name, value] : values)
            state[py::str(std::string(name))] = value;
          out["state"] = state;
        } else {
          out["state"] = py::none();
        }
        return out;
      },
      py::arg("values"));

  // Evaluated once, when the module is set up; Python then holds a plain list of names.
  m.attr("SENSITIVITY_OUTPUTS") = py::cast(cb::sensitivity::default_output_names());

  // Parses a ranges file without running anything. The pieces have the form that
  // global_sensitivity takes: the base as a list in field order, the ranges as (name, low, high,
  // log) tuples and the method as the same two words.
  m.def(
      "read_ranges",
      [](const std::string& path) {
        cb::sensitivity::Ranges ranges;
        if (const auto error = cb::sensitivity::read_ranges(path, ranges))
          throw py::value_error(error->text());
        py::dict out;
        std::vector<double> base;
        // Same field order as params_of reads, so the list can be passed back unchanged as a base.
        for (int field = 0; field < cb::kFieldCount; ++field)
          base.push_back(cb::field_value(ranges.base, field));
        out["base"] = base;
        std::vector<std::string> outputs;
        for (const auto& o : ranges.outputs)
          outputs.push_back(o.name);
        out["outputs"] = outputs;
        py::list factors;
        for (const auto& f : ranges.factors)
          factors.append(py::make_tuple(f.name, f.low, f.high, f.log));
        out["ranges"] = factors;
        out["method"] = ranges.method == cb::sensitivity::Method::kSobol ? "sobol" : "morris";
        out["samples"] = ranges.samples;
        out["seed"] = ranges.seed;
        out["bootstrap"] = ranges.bootstrap;
        out["levels"] = ranges.levels;
        return out;
      },
      py::arg("path"));

  // Rebuilds a Ranges object from plain Python values, checks it, runs the chosen method and
  // returns one output-by-constant matrix for each index. The arguments are checked before the
  // run, so a bad one costs no steady state.
  m.def(
      "global_sensitivity",
      [](const std::vector<double>& base,
         const std::vector<std::tuple<std::string, double, double, bool>>& factors,
         const std::vector<std::string>& outputs, const std::string& method, std::uint64_t samples,
         std::uint64_t seed, int bootstrap, int levels, unsigned jobs) {
        cb::sensitivity::Ranges ranges;
        ranges.base = params_of(base);
        for (const auto& [name, low, high, log] : factors) {
          const int field = cb::sensitivity::constant_index(name);
          if (field < 0) throw py::value_error("unknown constant " + name);
          // Written as a negation so that a NaN bound is refused too; `low >= high` would be false
          // for NaN and let it through. The log test below uses the same form.
          if (!(low < high)) throw py::value_error(name + ": low must be below high");
          if (log && !(low > 0.0)) throw py::value_error(name + ": a log scale needs low above 0");
          // `fields` and `factors` grow together, so entry i of one belongs to entry i of the
          // other.
          ranges.fields.push_back(field);
          ranges.factors.push_back({name, low, high, log});
        }
        if (ranges.factors.empty()) throw py::value_error("no ranges");
        for (const std::string& name : outputs) {
          const auto o = cb::sensitivity::output_named(name);
          if (!o)
            throw py::value_error("unknown output " + name + "; the outputs are " +
                                  cb::sensitivity::output_names());
          ranges.outputs.push_back(*o);
        }
        // Must come before the choice below, which would take any word other than "sobol" as
        // Morris.
        if (method != "sobol" && method != "morris")
          throw py::value_error("method must be \"sobol\" or \"morris\"");
        ranges.method =
            method == "sobol" ? cb::sensitivity::Method::kSobol : cb::sensitivity::Method::kMorris;
        ranges.samples = samples;
        if (samples < 2) throw py::value_error("samples must be 2 or more");
        // The first test is needed beside the parity test because 0 and -2 are even as well: 4
        // passes, while 3, 0 and -2 are refused. The check applies to Sobol runs too.
        if (levels < 2 || levels % 2 != 0) throw py::value_error("levels must be even");
        if (bootstrap < 10) throw py::value_error("bootstrap must be 10 or more");
        // Asked only once the factors, outputs, method and sample count are in place, since the
        // count is that of the object as filled so far.
        if (ranges.evaluations() > cb::sensitivity::kMaxEvaluations)
          throw py::value_error("the design needs " + std::to_string(ranges.evaluations()) +
                                " steady states, more than the " +
                                std::to_string(cb::sensitivity::kMaxEvaluations) +
                                " one analysis may hold");
        cb::sensitivity::GlobalOptions options;
        options.samples = samples;
        options.seed = seed;
        options.bootstrap = bootstrap;
        options.levels = levels;
        options.jobs = jobs;
        const int m_out = static_cast<int>(ranges.outputs.size());
        const std::size_t k = ranges.factors.size();
        py::dict out;
        std::vector<std::string> constants;
        for (const auto& f : ranges.factors)
          constants.push_back(f.name);
        // These two lists label the axes of every matrix in "indices": rows follow the outputs,
        // columns the constants.
        out["outputs"] = outputs;
        out["constants"] = constants;
        out["method"] = method;
        cb::sensitivity::GlobalCounts counts;
        std::map<std::string, std::vector<std::vector<double>>> arrays;
        // Stores one number, creating the matrix for that name on first use. Later calls find the
        // size already right, so resize changes nothing. With 2 outputs and 3 factors, the first
        // put("S1", 0, 0, v) makes a 2 by 3 block of zeros and the next five calls fill the rest.
        auto put = [&](const char* name, std::size_t o, std::size_t i, double v) {
          auto& a = arrays[name];
          a.resize(static_cast<std::size_t>(m_out), std::vector<double>(k, 0.0));
          a[o][i] = v;
        };
        if (ranges.method == cb::sensitivity::Method::kSobol) {
          cb::sensitivity::SobolResult r;
          run_stoppable([&](cb::StopToken stop) {
            // The stop token exists only inside this callable, so the options are completed here.
            // The same token goes to the model, so that both the analysis and its steady states
            // can see a stop.
            options.stop = stop;
            r = cb::sensitivity::sobol_indices(
                ranges.factors, m_out, cb::sensitivity::steady_model(ranges, stop), options);
          });
          // Copied out because `r` ends with this branch, while the counts are returned for either
          // method.
          counts = r.counts;
          for (std::size_t o = 0; o < static_cast<std::size_t>(m_out); ++o)
            for (std::size_t i = 0; i < k; ++i) {
              const auto& s = r.index[o][i];
              put("S1", o, i, s.S1);
              put("S1_low", o, i, s.S1_ci95.low);
              put("S1_high", o, i, s.S1_ci95.high);
              put("ST", o, i, s.ST);
              put("ST_low", o, i, s.ST_ci95.low);
              put("ST_high", o, i, s.ST_ci95.high);
              put("S1_at_N", o, i, s.S1_at_n);
              put("ST_at_N", o, i, s.ST_at_n);
            }
        } else {
          // Same steps as for Sobol, but with other index names, so a caller has to look at
          // "method" to know which keys to expect.
          cb::sensitivity::MorrisResult r;
          run_stoppable([&](cb::StopToken stop) {
            options.stop = stop;
            r = cb::sensitivity::morris_indices(
                ranges.factors, m_out, cb::sensitivity::steady_model(ranges, stop), options);
          });
          counts = r.counts;
          for (std::size_t o = 0; o < static_cast<std::size_t>(m_out); ++o)
            for (std::size_t i = 0; i < k; ++i) {
              const auto& s = r.index[o][i];
              put("mu_star", o, i, s.mu_star);
              put("mu_star_low", o, i, s.mu_star_ci95.low);
              put("mu_star_high", o, i, s.mu_star_ci95.high);
              put("mu", o, i, s.mu);
              put("sigma", o, i, s.sigma);
              put("sigma_low", o, i, s.sigma_ci95.low);
              put("sigma_high", o, i, s.sigma_ci95.high);
              put("mu_star_at_N", o, i, s.mu_star_at_n);
            }
        }
        py::dict indices;
        // A std::map iterates in sorted order, so the keys appear by name and not in the order of
        // the put calls.
        for (const auto& [name, rows] : arrays)
          indices[py::str(name)] = matrix(rows, k);
        out["indices"] = indices;
        out["evaluations"] = counts.evaluations;
        out["failed"] = counts.failed;
        out["rows"] = counts.rows;
        out["rows_used"] = counts.rows_used;
        return out;
      },
      py::arg("base"), py::arg("ranges"), py::arg("outputs"), py::arg("method"), py::arg("samples"),
      py::arg("seed"), py::arg("bootstrap"), py::arg("levels"), py::arg("jobs"));
}

namespace {

// Every variant's whole course as one long table, the CLI's --whole-course
// rows as numbers: per row the swept values, row, rows, t and the course's
// columns; the stage (an index into `stages`) and how the variant ended.
py::dict whole_courses(const cb::sweep::ProtocolSweep& sweep, unsigned jobs) {
  const std::uint64_t n = sweep.sweep.size;
  const std::size_t axes = sweep.names.size();
  // Sized before the workers start, with one slot per variant. Each call writes only the slots of
  // its own index, so no lock is needed and the order does not depend on which thread finishes
  // first.
  std::vector<cb::sweep::CourseCells> cells(n);
  std::vector<std::vector<double>> values(n);
  run_stoppable([&](cb::StopToken stop) {
    cb::sensitivity::parallel_for(
        n, jobs == 0 ? cb::sweep::default_jobs() : jobs, stop, [&](std::uint64_t index) {
          values[index] = cb::sweep::variant_values(sweep.sweep, index);
          cells[index] = cb::sweep::protocol_course(sweep, values[index], stop);
          // An interrupted course becomes an exception, so that its partial rows are not taken for
          // a finished variant.
          if (cells[index].interrupted) throw cb::RunInterrupted{};
        });
  });
  const std::vector<std::string> course = cb::sweep::course_columns();
  const std::size_t width = axes + 3 + course.size();  // the axes, row, rows, t, the course
  // A variant without any points still takes one row, so that its end message has a place. Courses
  // of 5, 0 and 3 points need 5 + 1 + 3 = 9 rows. The fill loop must use the same rule, because
  // the views below do not check bounds.
  std::size_t total = 0;
  for (const auto& c : cells)
    total += std::max<std::size_t>(1, c.t.size());
  py::array_t<double> table({static_cast<py::ssize_t>(total), static_cast<py::ssize_t>(width)});
  py::array_t<std::int64_t> index({static_cast<py::ssize_t>(total)});
  py::array_t<int> stage({static_cast<py::ssize_t>(total)});
  auto view = table.mutable_unchecked<2>();
  auto index_view = index.mutable_unchecked<1>();
  auto stage_view = stage.mutable_unchecked<1>();
  std::vector<std::string> ends;
  // Runs on across variants and is not reset, so it is the row of the whole table, while `r` is
  // the row within one course.
  py::ssize_t at = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const cb::sweep::CourseCells& c = cells[i];
    const std::size_t rows = std::max<std::size_t>(1, c.t.size());
    for (std::size_t r = 0; r < rows; ++r, ++at) {
      index_view(at) = static_cast<std::int64_t>(i);
      for (std::size_t a = 0; a < axes; ++a)
        view(at, static_cast<py::ssize_t>(a)) = values[i][a];
      // Counted from 1, so the last row of a course has "row" equal to "rows".
      view(at, static_cast<py::ssize_t>(axes)) = static_cast<double>(r + 1);
      view(at, static_cast<py::ssize_t>(axes + 1)) = static_cast<double>(rows);
      const bool empty = c.t.empty();
      view(at, static_cast<py::ssize_t>(axes + 2)) = empty ? std::nan("") : c.t[r];
      // -1 marks a course without points. Python code must test for it before indexing `stages`,
      // where -1 would pick the last name.
      stage_view(at) = empty ? -1 : c.stage[r];
      // The course values lie row after row in one flat vector: with 10 columns, row 2 and column
      // 3 are at 2 * 10 + 3 = 23.
      for (std::size_t k = 0; k < course.size(); ++k)
        view(at, static_cast<py::ssize_t>(axes + 3 + k)) =
            empty ? std::nan("") : c.values[r * course.size() + k];
      // Pushed once per table row, not once per variant, to keep the list as long as the arrays.
      ends.push_back(c.complete ? "complete" : c.message);
    }
  }
  // The headers must follow the order in which the loop above fills a row: axes, row, rows, t,
  // course.
  std::vector<std::string> columns = sweep.names;
  columns.insert(columns.end(), {"row", "rows", "t"});
  columns.insert(columns.end(), course.begin(), course.end());
  std::vector<std::string> stages;
  for (const auto& s : sweep.protocol.stages)
    stages.push_back(s.name);
  py::dict out;
  out["columns"] = columns;
  out["axes"] = axes;
  out["values"] = table;
  out["index"] = index;
  out["stage"] = stage;
  out["stages"] = stages;
  out["end"] = ends;
  return out;
}

}  // namespace

// Reads the protocol, settles the times, parses the sweep description and then runs the variants
// in parallel. The result has one row per variant, or one per course point with `whole_course`,
// which also adds "index", "stage" and "stages".
void bind_protocol_sweep(py::module_& m) {
  m.def(
      "protocol_sweep",
      [](const std::vector<double>& base, const std::optional<std::string>& text,
         const std::string& source, const std::string& folder, const std::string& description,
         const std::vector<double>& times, unsigned jobs, bool given_base, bool whole_course) {
        cb::sweep::ProtocolSweep sweep;
        sweep.whole_course = whole_course;
        // A dict's Params base is the sweep's base: no file to read.
        const cb::ModelParams given = params_of(base);
        // With `text` the protocol is parsed from memory; without it `source` is the path of a
        // file to read. `given` is passed by pointer and only when the caller says the base was
        // supplied directly.
        const auto bad = text
                             ? cb::experiment::parse_protocol(*text, source, folder, sweep.protocol,
                                                              {}, given_base ? &given : nullptr)
                             : cb::experiment::read_protocol(source, sweep.protocol);
        if (bad) throw py::value_error("protocol: " + bad->text());
        // Set after the parse, which fills the same object, so the caller's values are the ones
        // that stand.
        sweep.protocol.base = params_of(base);
        // Without times the table shows one moment, the end of the protocol, which is known only
        // after the parse above.
        sweep.times = times.empty()
                          ? std::vector<double>{cb::experiment::protocol_end(sweep.protocol)}
                          : times;
        // Times must be rows of the course and strictly ascending: 0, 10, 10 is refused at the
        // third entry. The first entry has no predecessor, hence the test on i.
        for (std::size_t i = 0; i < sweep.times.size(); ++i)
          if (!cb::experiment::has_row_at(sweep.protocol, sweep.times[i]) ||
              (i > 0 && !(sweep.times[i] > sweep.times[i - 1])))
            throw py::value_error("times: " + cb::shortest_text(sweep.times[i]) +
                                  " is not a row of the protocol's course after the time "
                                  "before it (rows come every sample and at the stage "
                                  "boundaries)");
        if (const auto error = cb::sweep::parse_protocol_sweep(description, sweep))
          throw py::value_error("sweep description line " + std::to_string(error->line) + ": " +
                                error->message);
        // The size and the axis names are filled in by the description's parse, so they are read
        // only after it succeeds.
        const std::uint64_t n = sweep.sweep.size;
        const std::size_t axes = sweep.names.size();
        if (whole_course) return whole_courses(sweep, jobs);
        // One block of state columns per time: 2 times and 9 state columns would give 18 columns
        // after the axes.
        const std::size_t width = sweep.times.size() * cb::sweep::protocol_state_columns().size();
        std::vector<cb::sweep::ProtocolCells> cells(n);
        std::vector<std::vector<double>> values(n);
        run_stoppable([&](cb::StopToken stop) {
          cb::sensitivity::parallel_for(
              n, jobs == 0 ? cb::sweep::default_jobs() : jobs, stop, [&](std::uint64_t index) {
                values[index] = cb::sweep::variant_values(sweep.sweep, index);
                cells[index] = cb::sweep::protocol_cells(sweep, values[index], stop);
                if (cells[index].interrupted) throw cb::RunInterrupted{};
              });
        });
        py::array_t<double> table(
            {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(axes + width)});
        auto view = table.mutable_unchecked<2>();
        std::vector<std::string> ends;
        for (std::uint64_t i = 0; i < n; ++i) {
          for (std::size_t a = 0; a < axes; ++a)
            view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(a)) = values[i][a];
          // Read for variants that ended early as well, so `values` has to hold `width` entries
          // whether or not the variant is complete.
          for (std::size_t c = 0; c < width; ++c)
            view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(axes + c)) =
                cells[i].values[c];
          ends.push_back(cells[i].complete ? "complete" : cells[i].message);
        }
        std::vector<std::string> columns = sweep.names;
        // Times outside, state columns inside, to match the order of the cells: columns a and b at
        // times 5 and 10 are headed a@5, b@5, a@10, b@10.
        for (double t : sweep.times)
          for (const std::string& c : cb::sweep::protocol_state_columns())
            columns.push_back(c + "@" + cb::shortest_text(t));
        py::dict out;
        out["columns"] = columns;
        out["axes"] = axes;
        out["values"] = table;
        out["end"] = ends;
        return out;
      },
      py::arg("base"), py::arg("text"), py::arg("source"), py::arg("folder"),
      py::arg("description"), py::arg("times"), py::arg("jobs"), py::arg("given_base") = false,
      py::arg("whole_course") = false);
}

}  // namespace cbpy
