/*
 * Runs one fit from description to JSON text and exposes it to Python. Input errors, interruption
 * and a failed fit come back as a status in the answer; the binding then turns an interruption
 * into a Python exception. The work runs without the GIL, so it handles plain C++ values, and
 * Python objects are built only once the GIL is held again.
 */
#include "fit_call.hpp"

#include "common.hpp"

#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/report.hpp"
#include "fit/solver.hpp"

namespace cbpy {

FitAnswer run_fit_call(const FitCall& call) {
  FitAnswer answer;
  cb::fit::FitDescription fit;
  try {
    std::optional<cb::fit::FitError> error =
        call.text ? cb::fit::parse_fit(*call.text, call.source, call.folder, fit)
                  : cb::fit::read_fit(call.source, fit);
    // Conditions are checked only on a description that was read without error; both kinds of
    // error share the report below.
    if (!error) error = cb::fit::check_conditions(fit);
    if (error) {
      answer.status = "bad input";
      answer.message = error->text();
      answer.file = error->source;
      answer.line = error->line;
      return answer;
    }
    cb::fit::FitOptions options;
    options.starts = call.starts;
    options.seed = call.seed;
    options.jobs = call.jobs;
    options.profile = call.profile;
    options.evaluate = call.evaluate;
    const cb::fit::FitModel model(fit, call.stop);
    const cb::fit::FitResult result = cb::fit::run_fit(model, options);
    // A stop requested late also counts, even if the summary does not say so; the result is then
    // dropped.
    if (result.summary.interrupted || call.stop.requested()) {
      answer.status = "interrupted";
      return answer;
    }
    std::vector<cb::fit::Curve> curves;
    if (result.ok) curves = cb::fit::fitted_curves(model, result, options.jobs);
    // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw.
    answer.json = cb::fit::fit_json(model, result, options, curves)
                      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    answer.status = result.ok ? "fitted" : "no fit";
    if (!result.ok) {
      answer.message = "no start ended where the model has values";
      // The last note replaces the general message if there is a best start or an evaluation;
      // otherwise the first start's message is appended.
      if ((result.summary.best >= 0 || result.summary.evaluated) && !result.notes.empty()) {
        answer.message = result.notes.back();
      } else if (!result.summary.starts.empty()) {
        answer.message += " (start 0: " + result.summary.starts.front().message + ")";
      }
    }
    for (const std::string& warning : result.warnings)
      answer.warnings += (answer.warnings.empty() ? "" : "\n") + warning;
  } catch (const cb::RunInterrupted&) {
    answer.status = "interrupted";
  }
  return answer;
}

void bind_fit(py::module_& m) {
  m.def(
      "fit",
      [](const std::optional<std::string>& text, const std::string& source,
         const std::string& folder, int starts, std::uint64_t seed, unsigned jobs, bool profile,
         bool evaluate) {
        FitAnswer answer;
        // Made before the GIL is released and finished after it is retaken, as CallStop requires.
        CallStop stop;
        {
          py::gil_scoped_release release;
          answer = run_fit_call(
              {text, source, folder, starts, seed, jobs, profile, evaluate, stop.token()});
        }
        // Raises on interruption, so Python never receives a tuple with that status.
        stop.finish(answer.status == "interrupted");
        return py::make_tuple(answer.status, answer.message, answer.file, answer.line,
                              py::bytes(answer.json), answer.warnings);
      },
      py::arg("text"), py::arg("source"), py::arg("folder"), py::arg("starts"), py::arg("seed"),
      py::arg("jobs"), py::arg("profile"), py::arg("evaluate"));
}

}  // namespace cbpy
