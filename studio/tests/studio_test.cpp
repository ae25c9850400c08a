// The studio's layers below the server: the gate, the cell read by the
// simulator's reader, the protocol from the page and its TOML, the latest
// call of a panel and the jobs.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "experiment/protocol.hpp"
#include "run/explain.hpp"
#include "studio/api.hpp"
#include "studio/calls.hpp"
#include "studio/cell.hpp"
#include "studio/fit_panel.hpp"
#include "studio/gate.hpp"
#include "studio/panels.hpp"
#include "studio/protocol_json.hpp"
#include "sweep/description.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace cb::studio;

// Binary mode keeps line endings as they are on disk. A missing file gives an empty string, so the
// failure shows up in the test that uses the text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Set by the build, so that the tests find their data from any working directory.
const fs::path kSource = CELLBALANCE_SOURCE_DIR;

// Sends request heads straight to the gate, without a server. The limit of 1000 bytes is small
// enough to test both sides of it.
TEST(Gate, RefusesByHostOriginTokenAndSize) {
  const std::string token = new_token();
  const Gate gate(token, served_hosts("127.0.0.1", 8123), 8123, 1000);
  const std::string cookie = gate.cookie_name() + "=" + token;
  // As long as the real token, so that a comparison of lengths alone could not refuse it.
  const std::string wrong(token.size(), '0');
  // A status of 0 means that the request is let through; set_cookie is expected only where the
  // token came in the query.
  struct Case {
    const char* what;
    RequestHead head;
    int status;
    bool set_cookie;
  };
  // The last five values of a head are the origin, cookies, query token, header token and content
  // length. Most refusals carry a good cookie, so that only the host, origin or size can be the
  // cause. A foreign origin stops a POST but not a GET, and a body of 1000 bytes passes where 1001
  // gets a 413.
  const Case cases[] = {
      {"cookie", {"GET", "/", "127.0.0.1:8123", {}, cookie, "", "", {}}, 0, false},
      {"localhost", {"GET", "/", "localhost:8123", {}, cookie, "", "", {}}, 0, false},
      {"query token gets the cookie",
       {"GET", "/", "127.0.0.1:8123", {}, "", token, "", {}},
       0,
       true},
      {"header token", {"POST", "/api/steady", "127.0.0.1:8123", {}, "", "", token, 10}, 0, false},
      {"no token", {"GET", "/", "127.0.0.1:8123", {}, "", "", "", {}}, 401, false},
      {"wrong token", {"GET", "/js/main.js", "127.0.0.1:8123", {}, "", wrong, "", {}}, 401, false},
      {"another port's cookie",
       {"GET", "/", "127.0.0.1:8123", {}, "cellbalance_studio_8124=" + token, "", "", {}},
       401,
       false},
      {"rebound name", {"GET", "/", "evil.example:8123", {}, cookie, "", "", {}}, 403, false},
      {"other port", {"GET", "/", "127.0.0.1:8124", {}, cookie, "", "", {}}, 403, false},
      {"no Host", {"GET", "/", {}, {}, cookie, "", "", {}}, 403, false},
      {"foreign origin POST",
       {"POST", "/api/steady", "127.0.0.1:8123", "http://evil.example", cookie, "", "", 10},
       403,
       false},
      {"foreign origin GET reads nothing it may not",
       {"GET", "/api/names", "127.0.0.1:8123", "http://evil.example", cookie, "", "", {}},
       0,
       false},
      {"own origin POST",
       {"POST", "/api/steady", "127.0.0.1:8123", "http://127.0.0.1:8123", cookie, "", "", 10},
       0,
       false},
      {"over the limit",
       {"POST", "/api/steady", "127.0.0.1:8123", {}, cookie, "", "", 1001},
       413,
       false},
      {"at the limit",
       {"POST", "/api/steady", "127.0.0.1:8123", {}, cookie, "", "", 1000},
       0,
       false},
  };
  for (const Case& c : cases) {
    const Verdict verdict = gate.check(c.head);
    EXPECT_EQ(verdict.status, c.status) << c.what;
    EXPECT_EQ(verdict.set_cookie, c.set_cookie) << c.what;
  }
}

// 64 hex digits are 32 bytes. Two tokens made one after the other must differ.
TEST(Gate, TokensAreRandomAndComparedWhole) {
  const std::string a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_token(a, a));
  // A correct beginning is not enough: 63 of the 64 characters must fail.
  EXPECT_FALSE(same_token(a, a.substr(0, 63)));
  EXPECT_FALSE(same_token(a, ""));
  EXPECT_EQ(cookie_value("x=1; cellbalance_studio_1=abc; y=2", "cellbalance_studio_1"), "abc");
  // The name has to match whole. Port 1's cookie name is the beginning of port 10's, and a search
  // for the text alone would take the wrong cookie.
  EXPECT_EQ(cookie_value("cellbalance_studio_10=abc", "cellbalance_studio_1"), std::nullopt);
}

// The page's cell, made from a data file and read back, gives the reader's
// doubles to the bit, and its data text reads back to them too.
TEST(Cell, FromEveryFileBackToTheSameDoubles) {
  // Counted so that the test cannot pass by skipping everything; the last line wants more than 10
  // files read.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kSource / "tests" / "data" / "e2e")) {
    const std::string text = read_file(entry.path() / "datap1.txt");
    cb::BaseData read;
    // Files that the reader itself refuses have no doubles to compare with.
    if (!cb::read_tool_data_text(text, "datap1.txt", read).ok) continue;
    const cb::ModelParams& expected = read.params;
    ++files;
    std::string error, warning;
    const auto cell = cell_from_text(text, "datap1.txt", error, warning);
    ASSERT_TRUE(cell) << entry.path();
    std::map<std::string, std::string> errors;
    const auto input = read_cell(*cell, errors);
    ASSERT_TRUE(input) << entry.path() << " " << json(errors).dump();
    // The second trip: the data text made from the cell goes through the file reader once more.
    cb::BaseData again;
    ASSERT_TRUE(cb::read_tool_data_text(input->data_text, "datap1.txt", again).ok);
    for (int field = 0; field < cb::kFieldCount; ++field) {
      const double want = cb::field_value(expected, field);
      // Comparing bits tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == would
      // do. Values are numbered from 1 and fields from 0, hence field + 1 in the message.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cb::field_value(input->base.params, field)),
                std::bit_cast<std::uint64_t>(want))
          << entry.path() << " " << value_name(field + 1);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cb::field_value(again.params, field)),
                std::bit_cast<std::uint64_t>(want));
    }
  }
  EXPECT_GT(files, 10);
}

// A cell known to be good, which the tests below use as it is or spoil field by field.
json example_cell() {
  std::string error, warning;
  return *cell_from_text(read_file(kSource / "examples" / "datap1.txt"), "datap1.txt", error,
                         warning);
}

// Each bad field gets its own message, in the reader's words for a bad
// number; a value that would read as two values is refused before that.
TEST(Cell, EveryBadFieldGetsItsMessage) {
  json cell = example_cell();
  cell["values"]["pk"] = "0.01x";
  cell["values"]["hp"] = "5.5";
  cell["values"]["na0"] = "1 40";
  cell["values"]["k0"] = "";
  cell["header2"] = "two\nlines";
  std::map<std::string, std::string> errors;
  EXPECT_FALSE(read_cell(cell, errors));
  // Five fields are bad but three are reported: "0.01x" and "5.5" have no fault of layout, and
  // only the reader, which is not reached yet, would refuse them.
  EXPECT_EQ(errors.size(), 3u) << json(errors).dump();  // the layout's faults come first
  EXPECT_EQ(errors["na0"], "one number, without spaces");
  EXPECT_EQ(errors["k0"], "a value is needed");
  EXPECT_EQ(errors["header2"], "one line of text, without line breaks");

  // A fresh cell with only the two faults left for the reader. `errors` still holds the three
  // entries from before, so the size of 2 also shows that read_cell clears it.
  cell = example_cell();
  cell["values"]["pk"] = "0.01x";
  cell["values"]["hp"] = "5.5";
  EXPECT_FALSE(read_cell(cell, errors));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors["pk"],
            "datap1.txt line 2, value 15 (pk): \"0.01x\" is not a number (the simulator would stop "
            "on it with fault 106)");
  EXPECT_NE(errors["hp"].find("value 25 (hp): \"5.5\" is not a whole number"), std::string::npos)
      << errors["hp"];
}

// Picks what is easily lost on the way to TOML and back: quotes in a name, a fractional duration,
// set and scale in one stage, a third written to 16 digits, a very small number and a stage
// without a name.
json ouabain_protocol() {
  return json::parse(R"({"start": "steady", "integrator": "adaptive", "rtol": 1e-8,
    "atol": 1e-12, "sample": 0.5, "stages": [
      {"name": "control", "duration": 30},
      {"name": "ouabain \"block\"", "duration": 120.25, "set": {"beta": 0, "alpha": 0},
       "scale": {"inkcc": 0.3333333333333333}},
      {"duration": 10, "set": {"na0": 1e-7}}]})");
}

// The TOML written from the page's protocol reads back, through the
// protocol reader, to the same protocol.
TEST(Protocol, TomlReadsBackToTheSameProtocol) {
  std::map<std::string, std::string> errors;
  const auto cell = read_cell(example_cell(), errors);
  ASSERT_TRUE(cell);
  cb::experiment::Protocol from_page;
  ASSERT_EQ(read_protocol_json(ouabain_protocol(), cell->base.params, from_page), std::nullopt);
  const std::string toml = protocol_toml(from_page, "datap1.txt");
  // The random ending keeps test runs at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("studio_test_" + new_token().substr(0, 8));
  fs::create_directories(folder);
  // The TOML names datap1.txt as its base, so the file has to stand in the folder given to the
  // parser. The unnamed stream closes at the end of this statement, which puts the text on disk
  // before it is read.
  std::ofstream(folder / "datap1.txt", std::ios::binary) << cell->data_text;
  cb::experiment::Protocol read;
  const auto error = cb::experiment::parse_protocol(toml, "p.toml", folder, read);
  // Removed before the assertion, which would leave the test early and the folder behind.
  fs::remove_all(folder);
  // The message is built only on failure, when `error` holds a value, so error->text() is not
  // reached on success.
  ASSERT_EQ(error, std::nullopt) << error->text() << "\n" << toml;
  EXPECT_EQ(read.start, from_page.start);
  EXPECT_EQ(read.integrator, from_page.integrator);
  EXPECT_EQ(read.rtol, from_page.rtol);
  EXPECT_EQ(read.atol, from_page.atol);
  EXPECT_EQ(read.sample, from_page.sample);
  // Asserted and not just expected, because the lines below index three stages.
  ASSERT_EQ(read.stages.size(), 3u);
  EXPECT_EQ(read.stages[1].name, "ouabain \"block\"");
  // The page gave this stage no name; the one made up from its position has to survive the file
  // too.
  EXPECT_EQ(read.stages[2].name, "stage 3");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.stages[i].duration, from_page.stages[i].duration);
    // Compares the constants each stage ends up with, not the lists of changes, whose order and
    // line numbers may differ between the two sources. The doubles must be equal exactly, without
    // a tolerance.
    const auto p = cb::experiment::stage_params(read, i);
    const auto q = cb::experiment::stage_params(from_page, i);
    for (int f = 0; f < cb::kParamReals; ++f)
      EXPECT_EQ(p.*cb::kParamFields<double>[f].field, q.*cb::kParamFields<double>[f].field);
  }
}

// A refusal names the field it stands beside in the page.
TEST(Protocol, RefusalsNameTheirField) {
  std::map<std::string, std::string> errors;
  const auto cell = read_cell(example_cell(), errors);
  ASSERT_TRUE(cell);
  struct Case {
    const char* change;  // a JSON merge patch of the protocol
    const char* field;
    const char* words;
  };
  // A merge patch replaces an array whole, so a case with "stages" has just the stage it names,
  // while the others keep all three. 1e300 is a finite number and passes the reading; the later
  // check refuses it and knows only the stage, hence "stages.0" and not "stages.0.set.beta".
  const Case cases[] = {
      {R"({"stages": [{"duration": -1}]})", "stages.0.duration", "must not be negative"},
      {R"({"stages": [{"duration": 1, "set": {"kv": 2}}]})", "stages.0.set.kv",
       "cannot change in a stage"},
      {R"({"stages": [{"duration": 1, "set": {"betta": 2}}]})", "stages.0.set.betta",
       "unknown constant"},
      {R"({"stages": [{"duration": 1, "set": {"beta": "0.x"}}]})", "stages.0.set.beta",
       "must be a number"},
      {R"({"stages": [{"duration": 1, "set": {"beta": 1e300}}]})", "stages.0", "beyond the range"},
      {R"({"integrator": "euler", "sample": 0.25})", "sample", "whole multiple of 0.1"},
      {R"({"integrator": "euler", "stages": [{"duration": 0.05}]})", "stages.0",
       "whole multiple of 0.1"},
      {R"({"sample": 0.001})", "sample", "the studio draws at most 50000"},
      {R"({"sample": 0})", "sample", "must be above 0"},
      {R"({"stages": []})", "stages", "needs a stage"},
      {R"({"start": "rest"})", "start", "\"steady\" or \"data\""},
  };
  // Starts from a new protocol each time, so that no case inherits the fault of the one before.
  for (const Case& c : cases) {
    json protocol = ouabain_protocol();
    protocol.merge_patch(json::parse(c.change));
    cb::experiment::Protocol out;
    const auto error = read_protocol_json(protocol, cell->base.params, out);
    ASSERT_TRUE(error) << c.change;
    EXPECT_EQ(error->field, c.field) << c.change << ": " << error->message;
    EXPECT_NE(error->message.find(c.words), std::string::npos)
        << c.change << ": " << error->message;
  }
  json many = ouabain_protocol();
  many["stages"] = json::array();
  // Runs up to and including the limit, which makes 1001 stages. Their duration of 0 keeps the row
  // limit out of play.
  for (std::size_t i = 0; i <= kMaxStudioStages; ++i)
    many["stages"].push_back({{"duration", 0}});
  cb::experiment::Protocol out;
  const auto error = read_protocol_json(many, cell->base.params, out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->field, "stages");
}

// A newer call of a panel stops the older one, and only that one.
TEST(Calls, NewerCallOfAPanelStopsTheOlder) {
  // The key joins the page and the request. Two of the scopes differ from the first in only one of
  // these parts, and neither may be stopped.
  Calls calls;
  // On the heap, so that it can end before the others do.
  auto first = std::make_unique<Calls::Scope>(calls, "page-a /api/steady");
  Calls::Scope other_page(calls, "page-b /api/steady");
  Calls::Scope other_panel(calls, "page-a /api/run");
  EXPECT_FALSE(first->stop().requested());
  Calls::Scope second(calls, "page-a /api/steady");
  EXPECT_TRUE(first->stop().requested());
  EXPECT_FALSE(second.stop().requested());
  EXPECT_FALSE(other_page.stop().requested());
  EXPECT_FALSE(other_panel.stop().requested());
  first.reset();  // the stale call ending leaves the newer one registered
  // The second call, the other page and the other panel. Had the stale scope removed its key
  // without checking whose it was, the newer call would be gone as well.
  EXPECT_EQ(calls.running(), 3u);
}

TEST(Jobs, NewerJobOfAPanelStopsTheOlderAndRunningOnesAreCounted) {
  Jobs jobs;
  // Atomic because the jobs count it up on their own threads.
  std::atomic<int> stopped{0};
  // A job that ends only when told to, so the number of running jobs stays fixed between the
  // steps.
  auto wait_for_stop = [&](const Stop& stop, Progress& progress) {
    progress.set("waiting", 0, 1);
    while (!stop.requested())
      std::this_thread::yield();
    ++stopped;
    return stopped_reply();
  };
  const auto first = jobs.start("a", wait_for_stop);
  ASSERT_TRUE(first);
  const auto second = jobs.start("a", wait_for_stop);  // joins the first once it stopped
  ASSERT_TRUE(second);
  // Can be checked without waiting, because the second start returned only after the first job had
  // ended.
  EXPECT_EQ(stopped, 1);
  // A replaced job is forgotten, not kept as finished.
  EXPECT_FALSE(jobs.status(*first));
  // With the second job of "a" these make four running at once, and "e" would be the fifth.
  for (const char* key : {"b", "c", "d"})
    ASSERT_TRUE(jobs.start(key, wait_for_stop));
  EXPECT_FALSE(jobs.start("e", wait_for_stop)) << "more than kMaxRunning at once";
  EXPECT_EQ(jobs.status(*second)->body["state"], "running");
  ASSERT_TRUE(jobs.stop(*second));
  // The jobs refer to `stopped`, which is destroyed before `jobs`, so the remaining ones are told
  // to end here.
  jobs.stop_all();
}

// A stopped sweep or fit answers that it stopped; one stopped before it
// begins runs none of its variants or starts, the stop's token reaching the
// library's workers.
TEST(Panels, AStoppedSweepOrFitSaysSoAndRunsNothingMore) {
  std::map<std::string, std::string> errors;
  const auto cell = read_cell(example_cell(), errors);
  ASSERT_TRUE(cell);
  json protocol;
  std::string error;
  {
    // Goes from the example file to the page's form of a protocol, which is what the fit request
    // carries.
    cb::experiment::Protocol read;
    ASSERT_FALSE(cb::experiment::parse_protocol_keys(
        read_file(kSource / "examples" / "ouabain.toml"), "ouabain.toml", read));
    protocol = protocol_json(read);
  }
  // 64 starts here, and 1000 variants in the sweep below, leave plenty of work, so a handler that
  // ignored the stop would show progress above 0.
  const json fit = {
      {"constants", {{{"name", "beta"}, {"low", 0.001}, {"high", 1}}}},
      {"table",
       {{"name", "m.csv"},
        {"text", read_file(kSource / "studio" / "tests" / "data" / "ouabain_measurements.csv")}}},
      {"starts", 64}};
  using Handler = Reply (*)(const CellInput&, const json&, const Stop&, Progress&);
  struct Case {
    const char* name;
    Handler handler;
    json request;
  };
  const Case cases[] = {
      {"sweep", sweep_reply, json::parse(R"({"axes": [{"field": "beta", "kind": "lin",
                                 "from": "0.01", "to": "0.1", "count": 1000}]})")},
      {"fit", fit_reply, {{"protocol", protocol}, {"fit", fit}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("fit")) {
      // Makes sure that the fit request is a good one, so that the 409 below can come only from
      // the stop.
      const auto refusal = check_fit(*cell, c.request);
      ASSERT_FALSE(refusal) << refusal->field << ": " << refusal->message;
    }
    Stop stop;
    // Requested before the handler is called, which makes the outcome independent of timing.
    stop.request();
    Progress progress;
    const Reply reply = c.handler(*cell, c.request, stop, progress);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body["stopped"], true);
    // No unit of work may have been counted as done.
    EXPECT_EQ(progress.json()["done"], 0);
  }
}

// Goes through Api::handle with whole request bodies, as the server does, and expects each refusal
// to name the axis and key at fault.
TEST(Api, SweepBeyondTheLimitsIsRefusedBeforeItRuns) {
  Api api;
  const json cell = example_cell();
  struct Case {
    json axes;
    const char* field;
  };
  // Three axes are refused as a whole. Two axes of 300 make 90,000 points, and the second one's
  // count is blamed. A logarithmic axis cannot start at 0, which is a fault of the axis and not of
  // a single key.
  const Case cases[] = {
      {json::array(), "axes"},
      {json::parse(R"([{"field": "beta", "kind": "lin", "from": "0", "to": "1", "count": 10},
                       {"field": "pk", "kind": "lin", "from": "0", "to": "1", "count": 10},
                       {"field": "pna", "kind": "lin", "from": "0", "to": "1", "count": 10}])"),
       "axes"},
      {json::parse(R"([{"field": "beta", "kind": "lin", "from": "0", "to": "1", "count": 300},
                       {"field": "pk", "kind": "lin", "from": "0", "to": "1", "count": 300}])"),
       "axes.1.count"},
      {json::parse(R"([{"field": "betta", "kind": "lin", "from": "0", "to": "1", "count": 3}])"),
       "axes.0.field"},
      {json::parse(R"([{"field": "beta", "kind": "log", "from": "0", "to": "1", "count": 3}])"),
       "axes.0"},
      {json::parse(R"([{"field": "beta", "kind": "lin", "from": "0.x", "to": "1", "count": 3}])"),
       "axes.0.from"},
      {json::parse(R"([{"field": "beta", "kind": "lin", "from": "0", "to": "1", "count": 0}])"),
       "axes.0.count"},
  };
  for (const Case& c : cases) {
    const Reply reply =
        api.handle("POST", "/api/sweep", json{{"cell", cell}, {"axes", c.axes}}.dump(), "page");
    EXPECT_EQ(reply.status, 400) << c.axes.dump();
    EXPECT_EQ(reply.body["field"], c.field) << reply.body.dump();
  }
  // A job started in spite of a refusal would still be counted here.
  EXPECT_EQ(api.running_jobs(), 0u);
  EXPECT_EQ(api.handle("POST", "/api/steady", "{not json", "page").status, 400);
  // Valid JSON, but not the object a request has to be.
  EXPECT_EQ(api.handle("POST", "/api/steady", "[]", "page").status, 400);
  EXPECT_EQ(api.handle("GET", "/api/jobs/nothing", "", "page").status, 404);
}

}  // namespace
