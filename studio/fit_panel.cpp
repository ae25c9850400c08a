/*
 * Builds the fit that cellbalance-fit would run from the request's JSON, and answers with its
 * results or its files. plan_fit checks the request piece by piece into a FitPlan and throws a
 * Refusal at the first problem; checked_plan turns that into an InputError for check_fit,
 * fit_reply and fit_files, which each plan anew from the cell and the request. The fit file's text
 * and the line numbers in the description are made separately, in write_fit_file and plan_fit, and
 * must agree. fit_page_json goes the other way, from a fit description to what the page holds.
 */
#include "studio/fit_panel.hpp"

#include <filesystem>

#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/report.hpp"
#include "fit/solver.hpp"
#include "fit/table.hpp"
#include "model/names.hpp"
#include "model/stop_token.hpp"
#include "run/explain.hpp"
#include "studio/limits.hpp"
#include "studio/protocol_json.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::studio {

namespace {

using nlohmann::json;

constexpr const char* kFitName = "fit.toml";
constexpr const char* kSteadySet = "steady";
constexpr const char* kDefaultProtocolName = "protocol.toml";

// A file name the page gave: its last part, so that the saved fit file names
// a file beside it.
std::string plain_name(const std::string& name, const std::string& fallback) {
  // Without a separator find_last_of gives npos, and adding one wraps to 0, so the whole name is
  // kept. runs/a.csv becomes a.csv, while runs/ leaves nothing and gets the fallback.
  std::string last = name.substr(name.find_last_of("/\\") + 1);
  for (const char c : last)
    if (static_cast<unsigned char>(c) < 0x20) return fallback;
  return last.empty() || last == "." || last == ".." ? fallback : last;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles each inner
// quote: a"b becomes "a""b".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

struct SetPlan {
  std::string name;
  bool steady = false;
};

// Everything a fit from the page is: the description the fit program would
// read from the saved files, its options, and those files' texts.
struct FitPlan {
  fit::FitDescription description;
  fit::FitOptions options;
  // The protocol name stays empty when the table has no course; fit_files goes by that to leave
  // the protocol out.
  std::string table_name, table_text, protocol_name;
  experiment::Protocol protocol;
  std::string fit_toml;
  std::vector<SetPlan> sets;
};

struct Refusal {
  InputError error;
};

// Being noreturn, it lets plan_fit use a checked value right after the check, as with the field
// number behind named.
[[noreturn]] void refuse(std::string field, std::string message) {
  throw Refusal{{std::move(field), std::move(message)}};
}

// The fit file the panel saves: its constants on line 3, each data set
// from the second line after the one before (plan_fit counts its lines so,
// for the JSON's "line" keys).
void write_fit_file(FitPlan& plan) {
  std::string text = "# Saved from cellbalance-studio; cellbalance-fit fits it.\n";
  text += "base = " + toml_string(kCellFileName) + "\n";
  std::string constants;
  // Taken by reference because the loop also writes the line number back; the comment and the base
  // line come before the constants.
  for (fit::FittedConstant& c : plan.description.constants) {
    constants += (constants.empty() ? "" : ", ") + c.name + " = [" + shortest_text(c.low) + ", " +
                 shortest_text(c.high) + "]";
    c.line = 3;
  }
  text += "fit = { " + constants + (constants.empty() ? "}" : " }") + "\n";
  for (const SetPlan& set : plan.sets) {
    text += "\n[[data]]\n";
    text += set.steady ? "condition = \"steady\"\n"
                       : "protocol = " + toml_string(plan.protocol_name) + "\n";
    // The name is written only when it differs from the default, as when the set runs/a.toml has
    // the protocol file a.toml. The extra line moves the table line down by one, so plan_fit
    // repeats this test.
    if (set.name != (set.steady ? kSteadySet : plan.protocol_name))
      text += "name = " + toml_string(set.name) + "\n";
    text += "table = " + toml_string(plan.table_name) + "\n";
  }
  plan.fit_toml = text;
}

// The order matters: the table gives the sets, the sets tell whether a protocol is needed, and
// write_fit_file needs the constants, sets and file names settled. Each refusal names the part of
// the request at fault, such as fit.starts.
FitPlan plan_fit(const CellInput& cell, const json& request) {
  FitPlan plan;
  const json fit = request.value("fit", json::object());
  if (!fit.is_object()) refuse("fit", "the fit is missing");

  // The constants and their bounds, checked as the fit file's are.
  const json constants = fit.value("constants", json::array());
  if (!constants.is_array()) refuse("fit.constants", "the constants must be a list");
  for (const json& c : constants) {
    if (!c.is_object() || !c.value("name", json()).is_string())
      refuse("fit.constants", "each constant must be {name, low, high}");
    const std::string name = c["name"].get<std::string>();
    const std::string place = "fit.constants." + name;
    const std::optional<int> named = field_named(name);
    if (!named || !is_fittable(*named))
      refuse(place, quoted_word(name) + " cannot be fitted; the fit can change " +
                        field_names(is_fittable));
    for (const fit::FittedConstant& earlier : plan.description.constants)
      if (earlier.name == name) refuse(place, name + " is fitted already");
    const json low = c.value("low", json()), high = c.value("high", json());
    if (!low.is_number() || !high.is_number()) refuse(place, name + "'s bounds must be numbers");
    fit::FittedConstant constant{*named, name, low.get<double>(), high.get<double>(), 0};
    if (const auto problem = fit::bounds_problem(constant)) refuse(place, *problem);
    plan.description.constants.push_back(constant);
  }

  // An absent value means 32 starts. An unsigned number too large for int64_t turns negative in
  // the conversion and fails the lower bound, so the narrowing to int below sees only 1 to
  // kMaxFitStarts.
  const json starts = fit.value("starts", json(32));
  if (!starts.is_number_integer() || starts.get<std::int64_t>() < 1 ||
      starts.get<std::int64_t>() > kMaxFitStarts)
    refuse("fit.starts", "the starts must be a whole number from 1 to " +
                             std::to_string(kMaxFitStarts) + " in the studio");
  plan.options.starts = starts.get<int>();
  // The default has to be unsigned: json(1) would hold a signed integer, and the check below would
  // refuse it. A parsed whole number of 0 or more is held as unsigned, while -1 and 1.5 are not.
  const json seed = fit.value("seed", json(std::uint64_t{1}));
  if (!seed.is_number_unsigned()) refuse("fit.seed", "the seed must be a whole number, 0 or more");
  plan.options.seed = seed.get<std::uint64_t>();
  const json profile = fit.value("profile", json(true));
  if (!profile.is_boolean()) refuse("fit.profile", "profile must be true or false");
  plan.options.profile = profile.get<bool>();

  // The measurements' table, read as the fit program reads it.
  const json table = fit.value("table", json());
  if (!table.is_object() || !table.value("text", json()).is_string())
    refuse("fit.table", "load a table of measurements first");
  const json table_name = table.value("name", json("measurements.csv"));
  plan.table_name =
      plain_name(table_name.is_string() ? table_name.get<std::string>() : "", "measurements.csv");
  plan.table_text = table["text"].get<std::string>();
  if (plan.table_text.size() > kMaxUpload)
    refuse("fit.table",
           "the table is over the limit of " + std::to_string(kMaxUpload >> 20) + " MB");
  const std::string lower = plan.table_name.substr(plan.table_name.find_last_of('.') + 1);
  fit::Table rows;
  if (const auto error = fit::parse_table(plan.table_text, lower == "tsv" || lower == "tab", rows))
    refuse("fit.table",
           fit::FitError{plan.table_name, error->line, error->message, error->column}.text());
  if (rows.rows.size() > kMaxFitMeasurements)
    refuse("fit.table", "at most " + std::to_string(kMaxFitMeasurements) +
                            " measurements in the studio (cellbalance-fit takes more)");

  // The data sets: a steady state and the Experiment panel's protocol, named
  // as the table's set column names them.
  for (const fit::TableRow& row : rows.rows) {
    // With a set column the label alone decides, and a label other than steady is a course.
    // Without one, a row that has no time belongs to the steady state.
    const bool steady = rows.has_set ? row.set == kSteadySet : !row.time;
    const std::string name = rows.has_set ? row.set : steady ? kSteadySet : kDefaultProtocolName;
    bool known = false;
    for (const SetPlan& set : plan.sets)
      known = known || set.name == name;
    if (known) continue;
    // Without a set column there are only two possible names, so a second one means that rows with
    // and without a time are mixed. A row with no time followed by one at time 5 is refused here.
    if (!rows.has_set && !plan.sets.empty())
      refuse("fit.table",
             "the table mixes steady-state rows (no time) and a course's: give it a "
             "set column (steady, and the protocol's name)");
    plan.sets.push_back({name, steady});
  }
  int protocols = 0;
  for (const SetPlan& set : plan.sets)
    if (!set.steady) {
      ++protocols;
      plan.protocol_name = plain_name(set.name, kDefaultProtocolName);
    }
  if (protocols > 1)
    refuse("fit.table", "the table names " + std::to_string(protocols) +
                            " courses; the studio fits one, the Experiment panel's protocol");
  // A table of steady-state rows alone does not look at the request's protocol, so a faulty one
  // does not stop such a fit.
  if (protocols == 1) {
    const auto it = request.find("protocol");
    if (auto error =
            read_protocol_json(it != request.end() ? *it : json(), cell.base.params, plan.protocol))
      refuse("protocol", "the Experiment panel's protocol: " + error->message);
  }

  fit::FitDescription& d = plan.description;
  d.source = kFitName;
  d.base_path = kCellFileName;
  d.base = cell.base;
  d.base_warning = cell.warning;
  write_fit_file(plan);
  int line = 3;
  for (const SetPlan& set : plan.sets) {
    line += 2;
    fit::DataSet data;
    data.line = line;
    data.name = set.name;
    data.table = plan.table_name;
    data.condition = set.steady ? fit::Condition::kSteady : fit::Condition::kProtocol;
    if (!set.steady) {
      data.protocol_name = plan.protocol_name;
      data.protocol_path = plan.protocol_name;
      data.protocol = plan.protocol;
    }
    const bool named = set.name != (set.steady ? kSteadySet : plan.protocol_name);
    const int table_line = line + (named ? 3 : 2);
    if (const auto error = fit::table_measurements(rows, plan.table_name, kFitName, false, d.blocks,
                                                   table_line, data))
      refuse("fit.table", error->text());
    d.data.push_back(std::move(data));
    line = table_line;
  }
  if (d.data.empty()) refuse("fit.table", "the table holds no measurement");
  if (const auto error = fit::check_conditions(d)) refuse("fit", error->text());
  return plan;
}

// Catches only Refusal; other exceptions go on to the caller. The error is written only when no
// plan is returned.
std::optional<FitPlan> checked_plan(const CellInput& cell, const json& request, InputError& error) {
  try {
    return plan_fit(cell, request);
  } catch (const Refusal& refusal) {
    error = refusal.error;
  }
  return std::nullopt;
}

std::string command_line(const FitPlan& plan) {
  // Starts and seed are written even at their defaults, so the command does not depend on the
  // program's own.
  std::string command = std::string("cellbalance-fit ") + kFitName + " --json --starts " +
                        std::to_string(plan.options.starts) + " --seed " +
                        std::to_string(plan.options.seed);
  if (!plan.options.profile) command += " --no-profile";
  return command;
}

}  // namespace

std::optional<InputError> check_fit(const CellInput& cell, const json& request) {
  InputError error;
  if (!checked_plan(cell, request, error)) return error;
  return std::nullopt;
}

Reply fit_reply(const CellInput& cell, const json& request, const Stop& stop, Progress& progress) {
  InputError error;
  auto plan = checked_plan(cell, request, error);
  if (!plan) return input_error_reply(error);
  // The callback holds a reference to progress and must be in the options before run_fit gets
  // them.
  plan->options.progress = [&](const char* what, int done, int total) {
    progress.set(what, done, total);
  };
  progress.set("starts", 0, plan->options.starts);
  // The page's stop ends the fit at the next step of its courses and steady
  // states.
  const fit::FitModel model(plan->description, stop.token());
  fit::FitResult result;
  std::vector<fit::Curve> curves;
  // An interruption may throw out of run_fit or fitted_curves; the flag set in the handler then
  // leads to the stopped reply below.
  try {
    result = fit::run_fit(model, plan->options);
    if (result.ok && !stop.requested())
      curves = fit::fitted_curves(model, result, plan->options.jobs);
  } catch (const RunInterrupted&) {
    result.summary.interrupted = true;
  }
  // A stop that comes after the fit has finished still gives the stopped reply, and the results
  // are dropped.
  if (stop.requested() || result.summary.interrupted) {
    // How far it came, for the page to say.
    Reply stopped = stopped_reply();
    stopped.body["progress"] = progress.json();
    return stopped;
  }
  const nlohmann::ordered_json out = fit::fit_json(model, result, plan->options, curves);
  const std::string report = fit::fit_report(model, result, plan->options);
  Reply reply;
  // Parsing the text turns the ordered JSON into plain json, which sorts its keys; fit.json below
  // is dumped from the ordered value and keeps its order.
  reply.body = {
      {"fit", json::parse(out.dump())}, {"report", report}, {"command", command_line(*plan)}};
  reply.files["fit.json"] =
      out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  reply.files["fit.txt"] = report;
  // A fit that failed still gives its JSON and report, but no data file.
  if (result.ok)
    reply.files["fitted.txt"] =
        data_file_text(plan->description.base, model.params(result.constants));
  return reply;
}

Reply fit_files(const CellInput& cell, const json& request) {
  InputError error;
  auto plan = checked_plan(cell, request, error);
  if (!plan) return input_error_reply(error);
  json files = {{kFitName, plan->fit_toml},
                {plan->table_name, plan->table_text},
                {kCellFileName, cell.data_text}};
  if (!plan->protocol_name.empty())
    files[plan->protocol_name] = protocol_toml(plan->protocol, kCellFileName);
  Reply reply;
  reply.body = {{"files", files}, {"command", command_line(*plan)}};
  return reply;
}

json fit_page_json(const fit::FitDescription& fit, std::vector<std::string>& messages) {
  json out = json::object();
  json constants = json::array();
  for (const fit::FittedConstant& c : fit.constants)
    constants.push_back({{"name", c.name}, {"low", c.low}, {"high", c.high}});
  out["constants"] = constants;
  // The fit file's measurements, wherever they came from, as the long table
  // the panel reads: the shortest text of each double reads back to it.
  std::string table = "set,time,observable,value,sd\n";
  bool steady = false, course = false;
  for (const fit::DataSet& set : fit.data) {
    // The flag is picked by the kind of the set, so the first steady state and the first course
    // are kept, and later ones of the same kind are named in messages and skipped.
    bool& taken = set.condition == fit::Condition::kSteady ? steady : course;
    if (taken) {
      messages.push_back(fit.source + " line " + std::to_string(set.line) +
                         ": the studio fits one steady state and one course; this data set is "
                         "left out");
      continue;
    }
    taken = true;
    // The labels are those plan_fit looks for in a set column: steady for the steady state,
    // otherwise the protocol's file name without its folders.
    const std::string name = set.condition == fit::Condition::kSteady
                                 ? kSteadySet
                                 : plain_name(set.protocol_name, kDefaultProtocolName);
    if (set.condition == fit::Condition::kProtocol) {
      out["protocol"] = protocol_json(set.protocol);
      out["protocol_name"] = name;
    }
    // A measurement's time is an index into the set's times; a negative one means that it has no
    // time, and the field stays empty.
    for (const fit::Measurement& m : set.measurements) {
      const std::string time =
          m.time < 0 ? "" : shortest_text(set.times[static_cast<std::size_t>(m.time)]);
      table += csv_field(name) + "," + time + "," + m.observable.name + "," +
               shortest_text(m.value) + "," + shortest_text(m.sd) + "\n";
    }
  }
  // For runs/a.toml the stem is a and the table is named a_measurements.csv.
  const std::string stem = std::filesystem::path(fit.source).stem().string();
  out["table"] = {{"name", plain_name(stem, "fit") + "_measurements.csv"}, {"text", table}};
  return out;
}

}  // namespace cb::studio
