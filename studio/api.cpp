/*
 * Turns each request into a JSON reply. `handle` sorts requests by path and method: job paths go
 * to `job_request`, two GET paths are answered at once, and a POST body is parsed and passed to
 * `post`. There, file-reading requests come first, then the cell is read, and the rest compute
 * from it. Fits and sweeps start in `jobs_` and answer with an id that later job requests use;
 * shorter computations run inside the request, registered in `calls_` so that a newer one can stop
 * them. Refusals go through `error_reply`, which gives them one shape.
 */
#include "studio/api.hpp"

#include "experiment/csv.hpp"
#include "fit/description.hpp"
#include "model/names.hpp"
#include "run/results_layout.hpp"
#include "studio/cell.hpp"
#include "studio/fit_panel.hpp"
#include "studio/limits.hpp"
#include "studio/panels.hpp"
#include "studio/protocol_json.hpp"
#include "sweep/csv.hpp"

namespace cb::studio {

using nlohmann::json;

// The body is an object with `error` and `field`, where `field` names the input at fault, such as
// "file" for a refused upload.
Reply error_reply(int status, const std::string& message, const std::string& field) {
  Reply reply;
  reply.status = status;
  reply.body = {{"error", message}, {"field", field}};
  return reply;
}

Reply input_error_reply(const InputError& error) {
  return error_reply(400, error.message, error.field);
}

namespace {

// The Cell panel's heading of each group of the data file's values.
const char* group_heading(FieldGroup group) {
  // With no default label, compilers that check switches over enums can point out a group that has
  // no heading here.
  switch (group) {
    case FieldGroup::kMedium:
      return "medium";
    case FieldGroup::kInitialCell:
      return "initial cell";
    case FieldGroup::kPump:
      return "pump";
    case FieldGroup::kChannels:
      return "channels";
    case FieldGroup::kCarriers:
      return "carriers";
    case FieldGroup::kOutput:
      return "output";
  }
  return "";
}

}  // namespace

// Built afresh from the libraries' own tables on each call, so a field or column added there shows
// up here without a change. `fields` keeps the index order of `kFieldNames`, and `fittable`
// repeats the names of those that pass `is_fittable`.
json names_json() {
  json fields = json::array();
  for (int field = 0; field < kFieldCount; ++field) {
    const FieldName& f = kFieldNames[static_cast<std::size_t>(field)];
    fields.push_back({{"name", f.name},
                      {"group", group_heading(f.group)},
                      {"unit", f.unit},
                      {"meaning", f.meaning},
                      {"line", field < kFirstLineValues ? 1 : 2}});
  }
  json pathways = json::array();
  for (const Pathway pathway : kResultsFilePathwayOrder)
    pathways.push_back(names_of(pathway).name);
  json ions = json::array();
  for (const IonName& ion : kIonNames)
    ions.push_back(ion.symbol);
  // Every column kind other than text counts as numeric.
  json steady_columns = json::array();
  for (const sweep::Column& column : sweep::steady_columns())
    steady_columns.push_back(
        {{"name", column.name}, {"numeric", column.kind != sweep::Cell::Kind::kText}});
  json fittable = json::array();
  for (int field = 0; field < kFieldCount; ++field)
    if (is_fittable(field)) fittable.push_back(kFieldNames[static_cast<std::size_t>(field)].name);
  return {{"fields", fields},
          {"fittable", fittable},
          {"ions", ions},
          {"pathways", pathways},
          {"steady_columns", steady_columns},
          {"limits",
           {{"body_bytes", kMaxBody},
            {"upload_bytes", kMaxUpload},
            {"sweep_axes", kMaxSweepAxes},
            {"sweep_variants", kMaxSweepVariants},
            {"course_rows", kMaxStudioCourseRows},
            {"stages", kMaxStudioStages},
            {"course_fluxes", kMaxCourseFluxes}}}};
}

Api::Api(json initial) : initial_(std::move(initial)) {}

// Only requests the stops and returns without waiting; job threads are joined later, when `jobs_`
// is destroyed.
void Api::stop_all() {
  calls_.stop_all();
  jobs_.stop_all();
}

Reply Api::handle(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& client, const std::string& query) {
  // Tested before the method, so a job path with an unsupported method gets the 404 of
  // `job_request`, not the 405 below. The prefix is 10 characters long: "/api/jobs/ab12/stop"
  // passes on "ab12/stop".
  if (path.rfind("/api/jobs/", 0) == 0) return job_request(method, path.substr(10), query);
  if (method == "GET") {
    if (path == "/api/names") return {200, names_json(), {}};
    if (path == "/api/initial") return {200, initial_, {}};
    return error_reply(404, "no such request: GET " + path);
  }
  if (method != "POST") return error_reply(405, "the studio takes GET and POST requests");
  json request;
  try {
    request = json::parse(body);
  } catch (const json::exception&) {
    return error_reply(400, "the request is not JSON");
  }
  // Valid JSON may still be an array or a bare number; the handlers look up members by name, which
  // needs an object.
  if (!request.is_object()) return error_reply(400, "the request must be a JSON object");
  return post(path, request, client);
}

namespace {

// Gives the uploaded text, or nothing with `refusal` filled in, which the caller must then return.
std::optional<std::string> upload_text(const json& request, Reply& refusal) {
  const auto text = request.find("text");
  if (text == request.end() || !text->is_string()) {
    refusal = error_reply(400, "no file's text in the request", "file");
    return std::nullopt;
  }
  // `get_ref` measures the string in place, so an oversized text is refused before it is copied.
  // The shift by 20 turns bytes into whole units of 1,048,576 for the message.
  if (text->get_ref<const std::string&>().size() > kMaxUpload) {
    refusal = error_reply(
        413, "the file is over the limit of " + std::to_string(kMaxUpload >> 20) + " MB", "file");
    return std::nullopt;
  }
  return text->get<std::string>();
}

}  // namespace

Reply Api::post(const std::string& path, const json& request, const std::string& client) {
  Reply refusal;
  if (path == "/api/cell/read") {
    const auto text = upload_text(request, refusal);
    if (!text) return refusal;
    std::string error, warning;
    const auto cell = cell_from_text(*text, kCellFileName, error, warning);
    if (!cell) return error_reply(400, error, "file");
    return {200, {{"cell", *cell}, {"warning", warning}}, {}};
  }
  if (path == "/api/protocol/read") {
    // Only the check matters here; the text itself is dropped because `protocol_from_text` takes
    // the whole request.
    if (!upload_text(request, refusal)) return refusal;
    return protocol_from_text(request);
  }

  // Everything from here on needs a cell, so an unknown path with an unreadable cell is refused
  // for the cell and not with the final 404.
  const auto cell = read_cell(request, refusal);
  if (!cell) return refusal;
  if (path == "/api/cell/check")
    return {200, {{"data", cell->data_text}, {"warning", cell->warning}}, {}};

  // Client and path together make the key, so a fit and a sweep of one page run side by side, and
  // two pages never stop each other's work.
  const std::string key = client + " " + path;
  if (path == "/api/fit") {
    // Checked before the job starts: bad input is answered at once with a 400 and leaves the
    // panel's earlier job running.
    if (const auto error = check_fit(*cell, request)) return input_error_reply(*error);
    // The cell and the request are captured by copy, since the job's thread outlives this call and
    // its references.
    const auto id = jobs_.start(key, [cell = *cell, request](const Stop& stop, Progress& progress) {
      return fit_reply(cell, request, stop, progress);
    });
    if (!id)
      return error_reply(429, "the studio runs " + std::to_string(Jobs::kMaxRunning) +
                                  " long computations already; stop one or wait for it");
    return {202, {{"job", *id}}, {}};
  }
  // Runs directly, without a stop or an entry in `calls_`, so it neither replaces another call nor
  // is replaced.
  if (path == "/api/fit/files") return fit_files(*cell, request);
  if (path == "/api/sweep") {
    if (const auto error = check_sweep(*cell, request)) return input_error_reply(*error);
    const auto id = jobs_.start(key, [cell = *cell, request](const Stop& stop, Progress& progress) {
      return sweep_reply(cell, request, stop, progress);
    });
    if (!id)
      return error_reply(429, "the studio runs " + std::to_string(Jobs::kMaxRunning) +
                                  " long computations already; stop one or wait for it");
    return {202, {{"job", *id}}, {}};
  }

  // Must live until the reply is made: its destructor takes the call off the list. The path is
  // part of the key, so "/api/steady/file" does not stop a running "/api/steady".
  Calls::Scope call(calls_, key);
  if (path == "/api/steady") return steady_reply(*cell, call.stop());
  if (path == "/api/steady/file") return steady_file(*cell, call.stop());
  if (path == "/api/run") return run_reply(*cell, call.stop());
  if (path == "/api/experiment") return course_reply(*cell, request, call.stop());
  if (path == "/api/experiment/files") return course_files(*cell, request, call.stop());
  return error_reply(404, "no such request: POST " + path);
}

// Splits `rest` at the first slash only: "ab12/files/a.csv" gives the id "ab12" and the action
// "files/a.csv". Without a slash the whole of `rest` is the id and the action is empty, which asks
// for the status.
Reply Api::job_request(const std::string& method, const std::string& rest,
                       const std::string& query) {
  const std::size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (method == "GET" && action.empty()) {
    // ?wait: the answer once the job has finished, or after half a minute.
    const auto wait = std::chrono::milliseconds(query == "wait" ? 30'000 : 0);
    // A finished job's own status code travels inside the body, so a job that failed is still
    // found here.
    if (auto status = jobs_.status(id, wait)) return *status;
    return error_reply(404, "no such job (a newer one of its panel replaced it)");
  }
  if (method == "POST" && action == "stop") {
    if (!jobs_.stop(id)) return error_reply(404, "no such job");
    return {200, {{"stopping", true}}, {}};
  }
  if (method == "GET" && action.rfind("files/", 0) == 0) {
    // The shared pointer keeps the result alive while the file is read from it, even if the job is
    // replaced or evicted meanwhile.
    const auto result = jobs_.result(id);
    if (!result) return error_reply(404, "no such finished job");
    const auto file = result->files.find(action.substr(6));
    // The 6 characters of "files/" are cut off and the rest must match a name in the result's file
    // map exactly; no path on disk is involved.
    if (file == result->files.end()) return error_reply(404, "no such file of the job");
    return {200, {{"name", file->first}, {"text", file->second}}, {}};
  }
  return error_reply(404, "no such request of a job");
}

}  // namespace cb::studio
