// Experiments: the Euler course against the batch program's own rows, the
// adaptive integrator against a finer tolerance and against the steady
// state, the osmotic step, the protocol's errors, and the program.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/lab_columns.hpp"
#include "experiment/protocol.hpp"
#include "model/stop_token.hpp"
#include "run/number_text.hpp"
#include "run/run.hpp"
#include "steady/steady_state.hpp"
#include "test_support.hpp"
#include "text/numbers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cb::experiment;

// The rows of a course, without their constants (which live only while the
// observer is called).
std::vector<CourseRow> run_rows(const Protocol& protocol, CourseResult* result = nullptr) {
  std::vector<CourseRow> rows;
  const CourseResult r = run_course(protocol, [&](const CourseRow& row) {
    rows.push_back(row);
    rows.back().params = nullptr;
    return true;
  });
  if (result != nullptr) *result = r;
  return rows;
}

Protocol parse(const std::string& toml, const fs::path& folder) {
  Protocol protocol;
  const auto error = parse_protocol(toml, "test.toml", folder, protocol);
  EXPECT_FALSE(error) << (error ? error->text() : "");
  return protocol;
}

fs::path example_file() {
  return cbtest::example_data();
}

std::string base_line(const fs::path& data) {
  return "base = \"" + data.string() + "\"\n";
}

// ----------------------------------------------------------------- Euler

// With one stage from the data file's state, the Euler course passes through
// the very states the batch program prints: the same doubles every hp steps.
TEST(EulerCourse, PassesThroughTheBatchProgramsRows) {
  for (const char* name : {"example", "no_li_anywhere", "no_k_medium", "low_sodium", "hp_one"}) {
    SCOPED_TRACE(name);
    const fs::path data = cbtest::test_data_path() / "e2e" / name / "datap1.txt";
    std::string results;
    const cb::RunOutcome batch = cb::run_cell_in_memory(cbtest::read_file(data), results);
    ASSERT_EQ(batch.end.kind, cb::RunEndKind::kNormal);
    const int hp = batch.params.hp;
    const int intervals = batch.rows_printed - 1;
    std::ostringstream toml;
    toml << base_line(data) << "start = \"data\"\nintegrator = \"euler\"\nsample = " << hp * 0.1
         << "\n[[stage]]\nname = \"run\"\nduration = " << intervals * hp * 0.1 << "\n";
    const Protocol protocol = parse(toml.str(), data.parent_path());
    CourseResult result;
    const std::vector<CourseRow> rows = run_rows(protocol, &result);
    ASSERT_EQ(result.end, CourseEnd::kComplete) << result.message;
    ASSERT_EQ(static_cast<int>(rows.size()), batch.rows_printed);
    // The last row: the batch run's final state, bit for bit.
    const CourseRow& last = rows.back();
    EXPECT_EQ(last.state.na, batch.state.na.value());
    EXPECT_EQ(last.state.k, batch.state.k.value());
    EXPECT_EQ(last.state.l, batch.state.l.value());
    EXPECT_EQ(last.state.cl, batch.state.cl.value());
    EXPECT_EQ(last.state.VA, batch.state.VA.value());
    // Every row: what the table prints for it.
    const auto lines = cbtest::lines_of(results);
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const std::string& printed = lines[2 + n + (batch.bad_initial_data ? 1 : 0)];
      const std::string want =
          cb::format_fixed(rows[n].state.na, 7, 1) + cb::format_fixed(rows[n].state.k, 7, 1) +
          cb::format_fixed(rows[n].state.l, 7, 3) + cb::format_fixed(rows[n].state.cl, 7, 1) +
          cb::format_fixed(rows[n].state.VA * 1000.0, 7, 2);
      EXPECT_EQ(printed.substr(12, 35), want) << "row " << n;
      EXPECT_NEAR(rows[n].t, n * hp * 0.1, 1e-12);
    }
  }
}

// --------------------------------------------------------------- adaptive

constexpr const char* kOuabain =
    "start = \"steady\"\nsample = 5\n"
    "[[stage]]\nname = \"control\"\nduration = 20\n"
    "[[stage]]\nname = \"ouabain\"\nduration = 200\nset = { beta = 0, alpha = 0 }\n";
constexpr const char* kLithium =
    "start = \"steady\"\nsample = 5\n"
    "[[stage]]\nname = \"control\"\nduration = 20\n"
    "[[stage]]\nname = \"Li medium\"\nduration = 200\nset = { na0 = 10, l0 = 132 }\n";
constexpr const char* kHypotonic =
    "start = \"steady\"\nsample = 5\n"
    "[[stage]]\nname = \"control\"\nduration = 20\n"
    "[[stage]]\nname = \"hypotonic\"\nduration = 200\nscale = { B0 = 0.2 }\n"
    "[[stage]]\nname = \"washout\"\nduration = 100\n";

double relative(double a, double b) {
  return std::fabs(a - b) / std::max(std::fabs(b), 1e-300);
}

// The largest relative difference of a concentration, the volume or the
// potential between two courses' rows, which must fall at the same times.
double worst_difference(const std::vector<CourseRow>& a, const std::vector<CourseRow>& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].t, b[i].t);
    EXPECT_EQ(a[i].stage, b[i].stage);
    for (auto field : {&cb::BasicCellState<double>::na, &cb::BasicCellState<double>::k,
                       &cb::BasicCellState<double>::l, &cb::BasicCellState<double>::cl,
                       &cb::BasicCellState<double>::VA, &cb::BasicCellState<double>::U})
      worst = std::max(worst, relative(a[i].state.*field, b[i].state.*field));
  }
  return worst;
}

// The course at rtol 1e-8 against 1e-10: every concentration, the volume and
// the potential of every row within 1e-7.
TEST(AdaptiveCourse, ConvergesWithTheTolerance) {
  for (const char* text : {kOuabain, kLithium, kHypotonic}) {
    const std::string head = base_line(example_file());
    Protocol coarse = parse(head + "rtol = 1e-8\natol = 1e-12\n" + text, ".");
    Protocol fine = parse(head + "rtol = 1e-10\natol = 1e-14\n" + text, ".");
    CourseResult result;
    const auto a = run_rows(coarse, &result);
    ASSERT_EQ(result.end, CourseEnd::kComplete) << result.message;
    const auto b = run_rows(fine, &result);
    ASSERT_EQ(result.end, CourseEnd::kComplete) << result.message;
    ASSERT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].t, b[i].t);
      ASSERT_EQ(a[i].stage, b[i].stage);
      for (auto field : {&cb::BasicCellState<double>::na, &cb::BasicCellState<double>::k,
                         &cb::BasicCellState<double>::l, &cb::BasicCellState<double>::cl,
                         &cb::BasicCellState<double>::VA, &cb::BasicCellState<double>::U})
        worst = std::max(worst, relative(a[i].state.*field, b[i].state.*field));
    }
    EXPECT_LT(worst, 1e-7) << text;
    std::printf("largest relative difference, rtol 1e-8 against 1e-10: %.2e\n", worst);
  }
}

// Every adaptive method against an independent reference, on the three
// protocols: Fehlberg 7(8) at rtol 1e-13, which stops at every row (no
// interpolation) and which Bulirsch-Stoer at 1e-13 confirms to 1e-11. Each
// method's rows lie within a small multiple of its rtol of it.
TEST(AdaptiveCourse, EveryMethodMeetsItsTolerance) {
  const struct {
    const char* integrator;
    double rtol;
  } cases[] = {
      {"dopri5", 1e-7},          {"dopri5", 1e-10},        {"fehlberg78", 1e-7},
      {"fehlberg78", 1e-10},     {"bulirsch-stoer", 1e-7}, {"bulirsch-stoer", 1e-10},
      {"bulirsch-stoer", 1e-12}, {"adaptive", 1e-8},       {"adaptive", 1e-12},
  };
  auto course = [](const char* text, const char* integrator, double rtol) {
    std::ostringstream head;
    head << base_line(example_file()) << "integrator = \"" << integrator << "\"\nrtol = " << rtol
         << "\natol = " << 1e-3 * rtol << "\n";
    CourseResult result;
    const auto rows = run_rows(parse(head.str() + text, "."), &result);
    EXPECT_EQ(result.end, CourseEnd::kComplete) << result.message;
    return rows;
  };
  for (const char* text : {kOuabain, kLithium, kHypotonic}) {
    SCOPED_TRACE(text);
    const auto reference = course(text, "fehlberg78", 1e-13);
    EXPECT_LT(worst_difference(course(text, "bulirsch-stoer", 1e-13), reference), 1e-11);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.integrator) + " at rtol " + std::to_string(c.rtol));
      const double error = worst_difference(course(text, c.integrator, c.rtol), reference);
      std::printf("%s %g: %.2e\n", c.integrator, c.rtol, error);
      EXPECT_LT(error, 5.0 * c.rtol);
    }
  }
}

// The method by name, and for "adaptive" by the tolerance; Euler apart.
TEST(AdaptiveCourse, TheMethodByNameAndByTolerance) {
  const struct {
    const char* lines;
    Integrator runs;
  } cases[] = {
      {"", Integrator::kDopri5},
      {"rtol = 1e-6\n", Integrator::kDopri5},
      {"rtol = 1e-10\n", Integrator::kDopri5},
      {"rtol = 9.9e-11\n", Integrator::kBulirschStoer},
      {"rtol = 1e-12\n", Integrator::kBulirschStoer},
      {"integrator = \"adaptive\"\nrtol = 1e-12\n", Integrator::kBulirschStoer},
      {"integrator = \"dopri5\"\nrtol = 1e-12\n", Integrator::kDopri5},
      {"integrator = \"fehlberg78\"\n", Integrator::kFehlberg78},
      {"integrator = \"bulirsch-stoer\"\nrtol = 1e-6\n", Integrator::kBulirschStoer},
      {"integrator = \"euler\"\n", Integrator::kEuler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const Protocol p =
        parse(base_line(example_file()) + c.lines + "[[stage]]\nduration = 1\n", ".");
    EXPECT_EQ(adaptive_method(p), c.runs);
  }
}

// From the steady state, with nothing changed, the course stays there.
TEST(AdaptiveCourse, SteadyStartStaysAtRest) {
  const Protocol protocol =
      parse(base_line(example_file()) + "sample = 100\n[[stage]]\nduration = 1000\n", ".");
  const cb::steady::SteadyState steady = cb::steady::find_steady_state(protocol.base);
  ASSERT_EQ(steady.outcome, cb::steady::Outcome::kConverged);
  const auto rows = run_rows(protocol);
  ASSERT_EQ(rows.size(), 11u);
  for (const CourseRow& row : rows) {
    EXPECT_LT(relative(row.state.na, steady.state.na), 1e-10) << row.t;
    EXPECT_LT(relative(row.state.k, steady.state.k), 1e-10) << row.t;
    EXPECT_LT(relative(row.state.cl, steady.state.cl), 1e-10) << row.t;
    EXPECT_LT(relative(row.state.l, steady.state.l), 1e-10) << row.t;
  }
}

// A medium of another osmolarity moves water at once: two rows at the
// boundary, the second with every concentration and AV scaled by
// S0_new / S0_old, the volume by the inverse, z as it was.
TEST(AdaptiveCourse, OsmoticStepAtTheBoundary) {
  const Protocol protocol = parse(base_line(example_file()) + kHypotonic, ".");
  const auto rows = run_rows(protocol);
  std::size_t i = 0;
  while (i + 1 < rows.size() && !(rows[i].t == 20.0 && rows[i + 1].t == 20.0))
    ++i;
  ASSERT_LT(i + 1, rows.size());
  const CourseRow &before = rows[i], &after = rows[i + 1];
  EXPECT_EQ(before.stage, 0u);
  EXPECT_EQ(after.stage, 1u);
  const double factor = cb::external_osmolarity(stage_params(protocol, 1)) /
                        cb::external_osmolarity(stage_params(protocol, 0));
  EXPECT_LT(factor, 0.9);
  EXPECT_NEAR(after.state.na, before.state.na * factor, 1e-12 * before.state.na);
  EXPECT_NEAR(after.state.cl, before.state.cl * factor, 1e-12 * before.state.cl);
  EXPECT_NEAR(after.state.AV, before.state.AV * factor, 1e-12 * before.state.AV);
  EXPECT_NEAR(after.state.VA, before.state.VA / factor, 1e-12 * before.state.VA);
  EXPECT_NEAR(after.state.z, before.state.z, 1e-12);
  // The same constants give the same state: no water moves when only the
  // Li for Na substitution keeps S0.
  const Protocol lithium =
      parse(base_line(example_file()) +
                "start = \"steady\"\n[[stage]]\nduration = 1\n[[stage]]\nduration = 1\n"
                "set = { na0 = 12, l0 = 130 }\n",
            ".");
  const auto swap = run_rows(lithium);
  ASSERT_GE(swap.size(), 3u);
  EXPECT_EQ(swap[1].state.na, swap[2].state.na);
}

// A first stage that changes the medium moves water against the start state,
// as a later stage does against the stage before: t = 0 has the start state
// with the base file's constants, then the state after the step, and the
// course from there is the one a stage of no duration before the change
// gives.
TEST(FirstStage, MovesWaterAgainstTheStartState) {
  const std::string shock =
      "[[stage]]\nname = \"hypotonic\"\nduration = 3\n"
      "scale = { B0 = 0.5 }\nset = { na0 = 120 }\n";
  for (const char* integrator : {"adaptive", "euler"})
    for (const char* start : {"steady", "data"}) {
      SCOPED_TRACE(std::string(integrator) + " from " + start);
      const std::string head = base_line(example_file()) + "integrator = \"" + integrator +
                               "\"\nstart = \"" + start + "\"\n";
      const Protocol first = parse(head + shock, ".");
      const Protocol later =
          parse(head + "[[stage]]\nname = \"before\"\nduration = 0\n" + shock, ".");
      CourseResult result;
      const auto rows = run_rows(first, &result);
      ASSERT_EQ(result.end, CourseEnd::kComplete) << result.message;
      const auto reference = run_rows(later, &result);
      ASSERT_EQ(result.end, CourseEnd::kComplete) << result.message;
      // One row at t = 0, the state after the change; the reference has the
      // start state before it, in its stage of no duration.
      ASSERT_EQ(rows.size(), 4u);  // t = 0 after the change, 1, 2, 3
      ASSERT_EQ(reference.size(), rows.size() + 1);
      // The Euler course is the same doubles; the adaptive one may take its
      // first step from a state that differs in the last bits of AV.
      const double tolerance = std::string(integrator) == "euler" ? 0.0 : 1e-10;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].t, reference[i + 1].t);
        EXPECT_EQ(rows[i].stage, 0u);
        for (auto field : {&cb::BasicCellState<double>::na, &cb::BasicCellState<double>::k,
                           &cb::BasicCellState<double>::l, &cb::BasicCellState<double>::cl,
                           &cb::BasicCellState<double>::AV, &cb::BasicCellState<double>::VA,
                           &cb::BasicCellState<double>::z, &cb::BasicCellState<double>::U})
          EXPECT_LE(relative(rows[i].state.*field, reference[i + 1].state.*field), tolerance)
              << "row " << i;
      }
      // The step keeps the amounts: every concentration per AV and z as they
      // were, with AV scaled by S0_new / S0_old and the volume by the inverse.
      const CourseRow &before = reference[0], &after = rows[0];
      ASSERT_EQ(before.t, 0.0);
      ASSERT_EQ(after.t, 0.0);
      const double factor = cb::external_osmolarity(stage_params(first, 0)) /
                            cb::external_osmolarity(cb::params_as<double>(first.base));
      // The example medium: na0 140, k0 5, cl0 110, l0 2, B0 48.
      EXPECT_EQ(factor, (120 + 5 + 110 + 2 + 24) / 305.0);
      for (auto field : {&cb::BasicCellState<double>::na, &cb::BasicCellState<double>::k,
                         &cb::BasicCellState<double>::l, &cb::BasicCellState<double>::cl})
        EXPECT_NEAR(after.state.*field / after.state.AV, before.state.*field / before.state.AV,
                    1e-12 * before.state.*field / before.state.AV);
      EXPECT_NEAR(after.state.AV, before.state.AV * factor, 1e-12 * before.state.AV);
      EXPECT_NEAR(after.state.VA, before.state.VA / factor, 1e-12 * before.state.VA);
      EXPECT_NEAR(after.state.z, before.state.z, 1e-12);
      // Before the change: the start state itself.
      if (std::string(start) == "steady") {
        const cb::steady::SteadyState steady = cb::steady::find_steady_state(first.base);
        EXPECT_LT(relative(before.state.na, steady.state.na), 1e-12);
        EXPECT_NEAR(before.state.z, steady.state.z, 1e-12);
      } else {
        cb::CellState initial{};
        cb::init_cell_state(first.base, initial);
        EXPECT_EQ(before.state.na, initial.na.value());
        EXPECT_EQ(before.state.VA, initial.VA.value());
      }
      // And the cell moves on from there: the swollen cell is not at rest.
      EXPECT_GT(relative(rows[3].state.na, after.state.na), 1e-6);
    }
}

// V_rel is the volume over the start state's, the state before the first
// stage's change: after an osmotic step at t = 0 the first row's V_rel is
// its volume over the start state's exactly, however the step rounds.
TEST(FirstStage, VRelIsTheVolumeOverTheStartStates) {
  const std::string shock =
      "[[stage]]\nname = \"hypotonic\"\nduration = 2\n"
      "scale = { B0 = 0.5 }\nset = { na0 = 120 }\n";
  for (const char* integrator : {"adaptive", "euler"})
    for (const char* start : {"steady", "data"}) {
      SCOPED_TRACE(std::string(integrator) + " from " + start);
      const std::string head = base_line(example_file()) + "integrator = \"" + integrator +
                               "\"\nstart = \"" + start + "\"\n";
      const Protocol first = parse(head + shock, ".");
      // The start state itself: the row of a stage of no duration before.
      const auto reference =
          run_rows(parse(head + "[[stage]]\nname = \"before\"\nduration = 0\n" + shock, "."));
      ASSERT_FALSE(reference.empty());
      const cb::BasicCellState<double> start_state = reference[0].state;
      LabColumns lab(first);
      std::vector<double> v_rel;
      CourseResult result = run_course(first, [&](const CourseRow& row) {
        std::vector<double> numbers;
        lab.numbers(row, numbers);
        v_rel.push_back(numbers[0]);  // V_rel comes first
        EXPECT_EQ(row.start->VA, start_state.VA);
        return true;
      });
      ASSERT_EQ(result.end, CourseEnd::kComplete) << result.message;
      ASSERT_TRUE(result.start);
      EXPECT_EQ(result.start->VA, start_state.VA);
      EXPECT_EQ(result.start->na, start_state.na);
      const auto rows = run_rows(first);
      ASSERT_EQ(v_rel.size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(v_rel[i], rows[i].state.VA / start_state.VA) << "row " << i;
    }
}

// Whatever the first stage changes, the course has one row at t = 0.
TEST(FirstStage, HasOneRowAtTheStart) {
  const auto rows = run_rows(parse(base_line(example_file()) + kOuabain, "."));
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].t, 0.0);
  EXPECT_GT(rows[1].t, 0.0);
}

// A stop ends the course at the next row, however rows and steps fall: many
// rows between two steps, or stages of no duration that take none.
TEST(AdaptiveCourse, AStopEndsItAtTheNextRow) {
  const std::string zero_stages = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i)
      text += "[[stage]]\nduration = 0\n";
    return text;
  }();
  for (const char* integrator : {"dopri5", "fehlberg78", "bulirsch-stoer"})
    for (const std::string& stages :
         {std::string("sample = 0.001\n[[stage]]\nduration = 1000\n"), zero_stages}) {
      SCOPED_TRACE(integrator);
      const Protocol protocol =
          parse(base_line(example_file()) + "integrator = \"" + integrator + "\"\n" + stages, ".");
      long rows = 0;
      cb::StopSource stop;
      CourseOptions options;
      options.stop = stop.token();
      const CourseResult result = run_course(
          protocol,
          [&](const CourseRow&) {
            if (++rows == 3) stop.request();
            return true;
          },
          options);
      EXPECT_EQ(result.end, CourseEnd::kInterrupted);
      EXPECT_EQ(rows, 3);
    }
}

// The adaptive integrator's budget of steps ends the course saying so, with
// where and the step it had come down to.
TEST(AdaptiveCourse, TheStepBudgetEndsItSayingSo) {
  // Budgets that each method spends in the second stage.
  const struct {
    const char* integrator;
    long budget;
  } cases[] = {{"dopri5", 40}, {"fehlberg78", 40}, {"bulirsch-stoer", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.integrator);
    const Protocol protocol = parse(
        base_line(example_file()) + "integrator = \"" + c.integrator + "\"\n" + kOuabain, ".");
    std::vector<CourseRow> rows;
    const CourseResult result = run_course(
        protocol,
        [&](const CourseRow& row) {
          rows.push_back(row);
          return true;
        },
        CourseOptions{c.budget, {}});
    EXPECT_EQ(result.end, CourseEnd::kFailed);
    EXPECT_EQ(result.steps, c.budget);
    const std::string budget = std::to_string(c.budget);
    EXPECT_NE(result.message.find("in stage \"ouabain\": the adaptive integrator reached its "
                                  "budget of " +
                                  budget + " steps; its last step was "),
              std::string::npos)
        << result.message;
    EXPECT_EQ(result.message.find("stiff"), std::string::npos) << result.message;
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(result.message.find("at t = "), std::string::npos);
  }
}

// A stage that leaves the cell without a potential in the scan range ends
// the course naming the time and the stage; the rows before stay.
TEST(AdaptiveCourse, FailureNamesTimeAndStage) {
  for (const char* integrator : {"adaptive", "euler"}) {
    SCOPED_TRACE(integrator);
    const Protocol protocol = parse(
        base_line(example_file()) + "integrator = \"" + integrator +
            "\"\n[[stage]]\nname = \"control\"\nduration = 3\n[[stage]]\nname = \"no channels\"\n"
            "duration = 5\nset = { pna = 0, pk = 0, pl = 0, pcl = 0, beta = 0, alpha = 0 }\n",
        ".");
    CourseResult result;
    const auto rows = run_rows(protocol, &result);
    EXPECT_EQ(result.end, CourseEnd::kFailed);
    EXPECT_NE(result.message.find("no channels"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("t = 3"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("no sign change"), std::string::npos) << result.message;
    EXPECT_EQ(rows.size(), 4u);  // t = 0, 1, 2, 3: the changed cell has no potential
  }
}

// ---------------------------------------------------------------- protocol

TEST(Protocol, ChangesHoldUntilChangedAgainAndScaleTheBase) {
  const Protocol p = parse(base_line(example_file()) +
                               "[[stage]]\nduration = 1\nset = { beta = 0.5 }\n"
                               "[[stage]]\nduration = 1\nscale = { pk = 2 }\n"
                               "[[stage]]\nduration = 1\nscale = { beta = 3 }\n",
                           ".");
  EXPECT_EQ(stage_params(p, 0).beta, 0.5);
  EXPECT_EQ(stage_params(p, 1).beta, 0.5);
  EXPECT_EQ(stage_params(p, 1).pk, 0.02);
  EXPECT_EQ(stage_params(p, 2).beta, 0.02 * 3);  // the base file's value scaled
  EXPECT_EQ(stage_params(p, 2).pk, 0.02);
  EXPECT_EQ(stage_start(p, 2), 2.0);
  EXPECT_EQ(p.start, Start::kSteady);
  EXPECT_EQ(p.integrator, Integrator::kAdaptive);
}

TEST(Protocol, ErrorsNameTheLine) {
  struct Bad {
    std::string text;
    int line;
    const char* says;
  } cases[] = {
      {"colour = \"red\"\n[[stage]]\nduration = 1\n", 2, "unknown key \"colour\""},
      {"[[stage]]\nduration = 1\nset = { betta = 1 }\n", 4, "unknown constant \"betta\""},
      {"[[stage]]\nduration = 1\nset = { na_init = 1 }\n", 4, "cannot change in a stage"},
      {"[[stage]]\nduration = 1\nscale = { kv = 2 }\n", 4, "cannot change in a stage"},
      {"[[stage]]\nduration = 1\nset = { hp = 2 }\n", 4, "cannot change in a stage"},
      {"[[stage]]\nduration = -1\n", 3, "must not be negative"},
      {"[[stage]]\nduration = nan\n", 3, "duration is not a finite number"},
      {"[[stage]]\nduration = inf\n", 3, "duration is not a finite number"},
      {"sample = inf\n[[stage]]\nduration = 1\n", 2, "sample is not a finite number"},
      {"rtol = nan\n[[stage]]\nduration = 1\n", 2, "rtol is not a finite number"},
      {"[[stage]]\nduration = 1\nscale = { pk = -inf }\n", 4, "scale.pk is not a finite number"},
      // Counts that do not fit: refused before anything runs.
      {"integrator = \"euler\"\nsample = 1e-10\n[[stage]]\nduration = 1\n", 3,
       "sample must be a whole multiple of 0.1 (0.1 or more)"},
      {"integrator = \"euler\"\nsample = 1e30\n[[stage]]\nduration = 1\n", 3,
       "more steps of 0.1 than a course can count"},
      {"integrator = \"euler\"\nsample = 1e17\n[[stage]]\nduration = 1e19\n", 4,
       "take 1e+20 steps of 0.1, more than a course can count (1e+18)"},
      {"integrator = \"euler\"\nsample = 1e17\n[[stage]]\nduration = 9e16\n[[stage]]\n"
       "duration = 2e16\n",
       6, "more than a course can count"},
      {"sample = 1e-300\n[[stage]]\nduration = 1\n", 2,
       "would write 1e+300 rows, more than the 10000000 a course may have"},
      // The multiple just below the end falls within 1e-9 of it.
      {"sample = 0.001\n[[stage]]\nduration = 1e6\n", 2, "would write 1000000000 rows"},
      {"[[stage]]\nduration = 1e300\n", 0, "would write 1e+300 rows"},
      {"sample = 0.5\n[[stage]]\nduration = 3e6\n[[stage]]\nduration = 2e6\n", 2,
       "would write 10000002 rows"},
      {"[[stage]]\nduration = \"long\"\n", 3, "must be a number"},
      {"[[stage]]\nduration = 1\nset = { beta = \"x\" }\n", 4, "must be a number"},
      {"[[stage]]\nduration = 1\nset = { beta = 1 }\nscale = { beta = 2 }\n", 4,
       "both set and scaled"},
      {"integrator = \"euler\"\n[[stage]]\nduration = 0.25\n", 3, "whole multiple of 0.1"},
      {"integrator = \"rk4\"\n[[stage]]\nduration = 1\n", 2, "integrator must be"},
      {"integrator = \"Bulirsch-Stoer\"\n[[stage]]\nduration = 1\n", 2,
       "integrator must be one of \"adaptive\", \"euler\", \"dopri5\", \"fehlberg78\", "
       "\"bulirsch-stoer\", not \"Bulirsch-Stoer\""},
      {"start = \"now\"\n[[stage]]\nduration = 1\n", 2, "start must be"},
      {"rtol = 0\n[[stage]]\nduration = 1\n", 2, "must be above 0"},
      {"[[stage]]\nduration = 1\nset = { beta = 1e39 }\n", 4, "beyond the range"},
      {"[[stage]]\nduration = 1\nnote = 3\n", 4, "unknown key \"note\" in a stage"},
      {"", 0, "no stage"},
      {"[[stage]\n", 2, ""},  // not TOML
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.text);
    Protocol p;
    const auto error = parse_protocol(base_line(example_file()) + bad.text, "test.toml", ".", p);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, bad.line) << error->text();
    EXPECT_NE(error->text().find(bad.says), std::string::npos) << error->text();
  }
  Protocol p;
  const auto missing =
      parse_protocol("base = \"no-such-file.txt\"\n[[stage]]\nduration = 1\n", "test.toml", ".", p);
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->text().find("fault 002"), std::string::npos) << missing->text();
  const auto no_base = parse_protocol("[[stage]]\nduration = 1\n", "test.toml", ".", p);
  ASSERT_TRUE(no_base.has_value());
  EXPECT_NE(no_base->text().find("no base"), std::string::npos);
}

std::vector<double> row_times(double start, double end, double sample) {
  std::vector<double> times;
  RowTimes rows(start, end, sample);
  for (double t; rows.next(t);)
    times.push_back(t);
  EXPECT_EQ(rows.count(), static_cast<double>(times.size()));
  return times;
}

// The rows of a stage: its start, the multiples of sample inside, its end;
// a multiple within 1e-9 of a boundary is that boundary's row.
TEST(Protocol, RowTimesOfAStage) {
  struct Case {
    double start, end, sample;
    std::vector<double> times;
  } cases[] = {
      {0, 3, 2, {0, 2, 3}},
      {3, 7, 2, {3, 4, 6, 7}},
      {5, 5, 1, {5}},
      {0,
       1,
       0.1,
       {0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8,
        0.9, 1}},
      {1 - 1e-10, 3 + 1e-10, 1, {1 - 1e-10, 2, 3 + 1e-10}},
      {0, 1e-10, 1e-300, {0}},           // the end within 1e-9 of the start
      {0, 1.5e-9, 1e-300, {0, 1.5e-9}},  // every multiple near one of the two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " to " << c.end << " every " << c.sample);
    EXPECT_EQ(row_times(c.start, c.end, c.sample), c.times);
    const RowTimes rows(c.start, c.end, c.sample);
    for (double t : c.times)
      EXPECT_TRUE(rows.includes(t)) << t;
    EXPECT_FALSE(rows.includes(c.end + 0.25));
  }
  EXPECT_FALSE(RowTimes(0, 3, 2).includes(1));
  // A course at the limit is accepted; one row more is not (the table of
  // errors above).
  const Protocol at_limit =
      parse(base_line(example_file()) + "[[stage]]\nduration = 9999999\n", ".");
  EXPECT_EQ(course_rows(at_limit), kMaxCourseRows);
  EXPECT_TRUE(has_row_at(at_limit, 1234567));
  EXPECT_FALSE(has_row_at(at_limit, 1234567.5));
}

// The numbers handed to callers that keep a course in memory are the CSV's
// columns, the stage's name left out.
TEST(CourseTable, NumbersAreTheRowsColumns) {
  const Protocol protocol =
      parse(base_line(example_file()) + "[[stage]]\nname = 'a, \"b\"'\nduration = 2\n", ".");
  for (bool pathways : {false, true}) {
    std::size_t columns = 0;
    std::stringstream header(course_header(pathways));
    for (std::string cell; std::getline(header, cell, ',');)
      ++columns;
    const CourseResult result = run_course(protocol, [&](const CourseRow& row) {
      std::vector<double> numbers;
      course_numbers(row, pathways, numbers);
      EXPECT_EQ(numbers.size(), columns - 2);
      const std::string line = course_row(protocol, row, pathways);
      const std::string prefix = cb::shortest_text(row.t) + ",\"a, \"\"b\"\"\"";
      EXPECT_EQ(line.substr(0, prefix.size()), prefix);
      std::stringstream cells(line.substr(prefix.size() + 1));
      std::size_t i = 0;
      for (std::string cell; std::getline(cells, cell, ',') && i < numbers.size();)
        EXPECT_EQ(cb::shortest_text(numbers[i++]), cell);
      EXPECT_EQ(i, numbers.size());
      return true;
    });
    EXPECT_EQ(result.end, CourseEnd::kComplete);
    EXPECT_EQ(result.rows, 3);
  }
}

// ---------------------------------------------------------------- program

TEST(ExperimentProgram, WritesTheCourseWithItsPathways) {
  cbtest::TempFolder folder;
  fs::copy_file(example_file(), folder.path() / "datap1.txt");
  cbtest::write_file(folder.path() / "p.toml", std::string("base = \"datap1.txt\"\n") + kOuabain);
  const auto run = cbtest::run(
      {CELLBALANCE_EXPERIMENT_BIN, "p.toml", "-o", "course.csv", "--pathways"}, folder.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = cbtest::lines_of(cbtest::read_file(folder.path() / "course.csv"));
  ASSERT_EQ(lines.size(), 1u + 5 + 41);  // header, control 0..20, ouabain 20..220
  std::vector<std::string> header;
  std::stringstream cells(lines[0]);
  for (std::string cell; std::getline(cells, cell, ',');)
    header.push_back(cell);
  ASSERT_EQ(header.size(), 14u + 120u);
  EXPECT_EQ(header[14], "Na.PUMPN.in");
  EXPECT_EQ(header.back(), "Cl.LKCC.net");
  // The K influx through the pump is gone once ouabain is in.
  auto column = [&](const std::string& row, const std::string& name) {
    std::stringstream in(row);
    std::string cell;
    for (std::size_t i = 0; std::getline(in, cell, ','); ++i)
      if (header[i] == name) return std::stod(cell);
    return std::nan("");
  };
  EXPECT_GT(column(lines[1], "K.PUMPN.in"), 0.2);
  EXPECT_EQ(column(lines.back(), "K.PUMPN.in"), 0.0);
  EXPECT_NEAR(column(lines[10], "Na.Channel.net"),
              column(lines[10], "Na.Channel.in") + column(lines[10], "Na.Channel.out"), 1e-12);
  // Without -o the course goes to standard output.
  const auto to_stdout = cbtest::run({CELLBALANCE_EXPERIMENT_BIN, "p.toml"}, folder.path());
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(to_stdout.out.substr(0, 15), "t,stage,U_mV,na");
}

TEST(ExperimentProgram, EndingsAndTheirStatuses) {
  cbtest::TempFolder folder;
  fs::copy_file(example_file(), folder.path() / "datap1.txt");
  cbtest::write_file(folder.path() / "bad.toml",
                     "base = \"datap1.txt\"\n[[stage]]\nduration = -3\n");
  cbtest::write_file(folder.path() / "fails.toml",
                     "base = \"datap1.txt\"\n[[stage]]\nduration = 2\n"
                     "[[stage]]\nname = \"blocked\"\nduration = 2\nset = { pk = 0, pna = 0, pl = "
                     "0, pcl = 0, beta = 0, alpha = 0 }\n");
  cbtest::write_file(folder.path() / "tiny.toml",
                     "base = \"datap1.txt\"\nintegrator = \"euler\"\nsample = 1e-10\n"
                     "[[stage]]\nduration = 1\n");
  cbtest::write_file(folder.path() / "long.toml",
                     "base = \"datap1.txt\"\nintegrator = \"euler\"\nsample = 1e17\n"
                     "[[stage]]\nduration = 1e19\n");
  cbtest::write_file(folder.path() / "dense.toml",
                     "base = \"datap1.txt\"\nsample = 1e-300\n[[stage]]\nduration = 1\n");
  struct Ending {
    std::vector<std::string> args;
    int status;
    const char* says;
  } endings[] = {
      {{"bad.toml"}, 2, "bad.toml:3: duration must not be negative"},
      {{"missing.toml"}, 2, "cannot be read"},
      {{"fails.toml", "-o", "f.csv"}, 3, "stage \"blocked\""},
      {{"bad.toml", "--bogus"}, 2, "--bogus"},
      {{"tiny.toml"}, 2, "tiny.toml:3: with the euler integrator, sample must be a whole multiple"},
      {{"long.toml"},
       2,
       "long.toml:4: with the euler integrator, the stages up to this one take "
       "1e+20 steps"},
      {{"dense.toml"}, 2, "dense.toml:2: the course would write 1e+300 rows"},
      {{"--version"}, 0, "cellbalance-experiment"},
  };
  for (const Ending& e : endings) {
    std::vector<std::string> args = {CELLBALANCE_EXPERIMENT_BIN};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const auto run = cbtest::run(args, folder.path());
    EXPECT_EQ(run.status, e.status) << e.args[0] << run.err;
    EXPECT_NE((run.out + run.err).find(e.says), std::string::npos) << run.out << run.err;
  }
  // The rows before the failure stay in the file.
  EXPECT_EQ(cbtest::lines_of(cbtest::read_file(folder.path() / "f.csv")).size(), 1u + 3);
}

}  // namespace
