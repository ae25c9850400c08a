/*
 * Parses a fit's TOML text into a FitDescription and refuses what the fit could not use, naming
 * the place at fault. read_fit loads the text and hands it to parse_fit, which gathers the
 * top-level keys and then reads the base data, the constants' bounds and the data sets, in that
 * order, through a Reader. Inside, problems travel as thrown FitError values, which the entry
 * points catch and return. Measurements come from a data set's keys or from a table, and both
 * routes fill the same list, each entry holding an index into the set's times. check_conditions is
 * a separate step that runs the model on a filled description.
 */
#include "fit/description.hpp"

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cmath>

#include "cli/files.hpp"
#include "cli/toml_keys.hpp"
#include "experiment/blocks.hpp"
#include "experiment/course.hpp"
#include "fit/table.hpp"
#include "steady/steady_state.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::fit {

namespace fs = std::filesystem;

namespace {

// With fitted and measured values within the model's reals (about 1.7e38),
// a weighted residual stays below 4e138 and its square below 2e277, so that
// sums of squares and the solver's normal equations stay finite.
constexpr double kSmallestSd = 1e-100;

int line_of(const toml::node& node) {
  return static_cast<int>(node.source().begin.line);
}

// A table's entries in the order they are written (toml++ keeps them sorted
// by key).
std::vector<std::pair<std::string, const toml::node*>> in_written_order(const toml::table& table) {
  // The entries point into the table, so it must outlive them. The order matters beyond error
  // messages: it becomes the order of the fitted constants and of the measurements given as keys.
  std::vector<std::pair<std::string, const toml::node*>> entries;
  for (const auto& [key, value] : table)
    entries.emplace_back(std::string(key.str()), &value);
  auto position = [](const toml::node* node) {
    const auto& begin = node->source().begin;
    return std::pair{begin.line, begin.column};
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return position(a.second) < position(b.second);
  });
  return entries;
}

}  // namespace

// The comparisons are negated so that a NaN bound fails them too. An infinite high bound passes
// the first two tests and is caught by the comparison with REAL_MAX.
std::optional<std::string> bounds_problem(const FittedConstant& c) {
  if (!(c.low > 0.0) || !(c.high > 0.0))
    return c.name + "'s bounds must be above 0: it is fitted on a logarithmic scale";
  if (!(c.low < c.high)) return c.name + "'s low bound must be below its high bound";
  if (!(c.high <= REAL_MAX)) return c.name + "'s bounds are beyond the model's reals";
  return std::nullopt;
}

namespace {

// Holds just the source name for messages and the stop token, so one Reader serves a whole
// description. Its methods report a problem by throwing FitError, so a caller outside must catch
// it; what they had already written to their output argument stays there.
class Reader {
 public:
  Reader(std::string source, StopToken stop) : source_(std::move(source)), stop_(stop) {}

  [[noreturn]] void fail(int line, std::string message) const {
    throw FitError{source_, line, std::move(message)};
  }

  double number(const toml::node& node, const std::string& what) const {
    double x = 0.0;
    if (const auto* f = node.as_floating_point()) {
      x = f->get();
    } else if (const auto* i = node.as_integer()) {
      // TOML keeps integers and floats apart, so without this branch bounds such as [1, 10] would
      // be refused.
      x = static_cast<double>(i->get());
    } else {
      fail(line_of(node), what + " must be a number");
    }
    // TOML allows inf and nan as floats, so they have to be turned away here.
    if (!std::isfinite(x)) fail(line_of(node), what + " must be finite");
    return x;
  }

  std::string text(const toml::node& node, const std::string& what) const {
    if (const auto* s = node.as_string()) return s->get();
    fail(line_of(node), what + " must be a string in quotes");
  }

  const toml::array& array(const toml::node& node, const std::string& what,
                           const std::string& shape) const {
    const auto* a = node.as_array();
    if (a == nullptr) fail(line_of(node), what + " must be " + shape);
    return *a;
  }

  // [value, standard deviation]; nothing for [] where `optional`.
  std::optional<std::pair<double, double>> pair(const toml::node& node, const std::string& what,
                                                bool optional) const {
    const char* shape = "[value, standard deviation]";
    const toml::array& a = array(node, what, shape);
    // An empty array passes only where the caller allows a gap; elsewhere it falls through to the
    // size check and is an error. With `optional` false the result therefore holds a pair whenever
    // the method returns.
    if (a.empty() && optional) return std::nullopt;
    if (a.size() != 2) fail(line_of(node), what + " must be " + shape);
    const double value = number(*a.get(0), what + "'s value");
    const double sd = number(*a.get(1), what + "'s standard deviation");
    if (!(sd > 0.0)) fail(line_of(node), what + "'s standard deviation must be above 0");
    if (const auto why = unweighable(value, sd)) fail(line_of(node), what + "'s " + *why);
    return std::pair{value, sd};
  }

  // Why the fit cannot weigh a measurement, if it cannot.
  static std::optional<std::string> unweighable(double value, double sd) {
    if (!(std::fabs(value) <= REAL_MAX))
      return "value " + significant_text(value) +
             " is beyond the range of the model's reals (about 1.7e38)";
    // A zero or negative deviation is below the limit as well. That matters for table rows, which
    // come here directly and do not pass through pair's own test for a deviation above 0.
    if (sd < kSmallestSd)
      return "standard deviation " + significant_text(sd) + " is below " +
             significant_text(kSmallestSd) +
             ": the weighted residuals (fitted - measured) / sd would overflow";
    return std::nullopt;
  }

  void constants(const toml::node& node, FitDescription& out) const {
    const auto* table = node.as_table();
    if (table == nullptr)
      fail(line_of(node), "fit must be a table of bounds, such as { beta = [0.001, 1] }");
    for (const auto& [name, node] : in_written_order(*table)) {
      const toml::node& value = *node;
      const int line = line_of(value);
      // The three refusals run from the general to the particular: a name that is no field, a
      // field that only controls output, then a field the experiment sets. The output test must
      // stay ahead of is_fittable for its more exact message to be reached.
      const std::optional<int> named = field_named(name);
      const std::string fittable = field_names(is_fittable);
      if (!named)
        fail(line, "unknown constant " + quoted_word(name) + "; the fit can change " + fittable);
      const int field = *named;
      if (kFieldNames[field].group == FieldGroup::kOutput)
        fail(line, quoted_word(name) +
                       " says how often the batch program prints, not how the cell works; "
                       "the fit can change " +
                       fittable);
      if (!is_fittable(field))
        fail(line, quoted_word(name) +
                       " describes the medium or the initial cell, which the experiment sets; "
                       "the fit can change " +
                       fittable);
      const toml::array& a = array(value, name, "[low, high]");
      if (a.size() != 2) fail(line, name + " must be [low, high]");
      // Braces evaluate their entries from left to right, so when both bounds are malformed the
      // low one is reported.
      FittedConstant c{field, name, number(*a.get(0), name + "'s low bound"),
                       number(*a.get(1), name + "'s high bound"), line};
      if (const auto problem = bounds_problem(c)) fail(line, *problem);
      out.constants.push_back(std::move(c));
    }
    // fit = {} fits nothing: the model at the base file's constants.
  }

  // Goes over the table's keys twice. The first pass takes the keys that describe the set, the
  // second treats the remaining keys as observables. The second needs the condition and the
  // complete list of times, which may be written below the observables. A set with a table skips
  // the second pass.
  DataSet data_set(const toml::table& table, const fs::path& folder,
                   const std::vector<Block>& blocks) const {
    DataSet set;
    set.line = line_of(table);
    bool steady = false, protocol = false;
    const toml::node* times = nullptr;
    const toml::node* table_name = nullptr;
    for (const auto& [name, node] : in_written_order(table)) {
      const toml::node& value = *node;
      if (name == "condition") {
        const std::string condition = text(value, "condition");
        if (condition != "steady")
          fail(line_of(value), "condition must be \"steady\" (or give a protocol instead), not " +
                                   quoted_word(condition));
        steady = true;
      } else if (name == "protocol") {
        set.protocol_name = text(value, "protocol");
        protocol = true;
        set.protocol_path = set.protocol_name;
        if (set.protocol_path.is_relative()) set.protocol_path = folder / set.protocol_path;
        // The protocol is read at once because check_time needs its end and its rows when the
        // times are examined below.
        if (const auto error = experiment::read_protocol(set.protocol_path, set.protocol, stop_))
          fail(line_of(value), "the protocol cannot be read: " + error->text());
      } else if (name == "times") {
        times = &value;
      } else if (name == "name") {
        set.name = text(value, "name");
      } else if (name == "table") {
        set.table = text(value, "table");
        table_name = &value;
      }
    }
    // Equality catches both mistakes at once: neither key given, or both.
    if (steady == protocol)
      fail(set.line, "a data set has either condition = \"steady\" or protocol = \"file.toml\"");
    set.condition = steady ? Condition::kSteady : Condition::kProtocol;
    // The name is more than a label: in a table with a set column it selects the rows. Without a
    // name key, such rows must carry "steady" or the protocol's file name as written here.
    if (set.name.empty()) set.name = steady ? "steady" : set.protocol_name;
    if (steady && times != nullptr)
      fail(line_of(*times), "a steady state has no times (they belong to a protocol)");
    // With a table the times may be left out, since measurements_from then collects them from the
    // rows.
    if (protocol && times == nullptr && table_name == nullptr)
      fail(set.line, "a protocol's data set needs times = [...]");
    if (protocol && times != nullptr) {
      for (const auto& t : array(*times, "times", "a list of times")) {
        const double x = number(t, "a time");
        check_time(set, x, source_, line_of(t));
        // Strict increase gives each index one place in the order of time; the negated test
        // refuses a repeated value.
        if (!set.times.empty() && !(x > set.times.back())) fail(line_of(t), "times must increase");
        set.times.push_back(x);
      }
      if (set.times.empty()) fail(line_of(*times), "times is empty");
    }
    if (table_name != nullptr) {
      // Any key outside the set's own would be an observable, and mixing it with the table is
      // refused so that a measurement has one source.
      for (const auto& [name, node] : in_written_order(table))
        if (!is_set_key(name))
          fail(line_of(*node),
               "a data set's measurements come from its table or from its keys, not both (" +
                   quoted_word(name) + " here)");
      fs::path path = set.table;
      if (path.is_relative()) path = folder / path;
      table_measurements(path, times != nullptr, blocks, line_of(*table_name), set);
      return set;
    }
    for (const auto& [name, node] : in_written_order(table)) {
      const toml::node& value = *node;
      if (is_set_key(name)) continue;
      const int line = line_of(value);
      std::string why;
      const std::optional<Observable> o = observable_named(name, blocks, &why);
      if (!o) fail(line, why + "; the observables are " + observable_names());
      if (steady) {
        const auto p = pair(value, name, false);
        // The index -1 marks a measurement without a time.
        set.measurements.push_back({*o, -1, p->first, p->second, line});
        continue;
      }
      const toml::array& values =
          array(value, name, "a list of [value, standard deviation], one per time");
      if (values.size() != set.times.size())
        fail(line, name + " has " + std::to_string(values.size()) + " entries for " +
                       std::to_string(set.times.size()) + " times ([] where not measured)");
      // The position in the list is the time's index, and a gap uses up a position without adding
      // a measurement. For times = [0, 10, 20], the list [[1, 0.1], [], [3, 0.2]] yields
      // measurements with indices 0 and 2.
      for (std::size_t k = 0; k < values.size(); ++k) {
        const toml::node& element = *values.get(k);
        const auto p = pair(element, name + " at t = " + significant_text(set.times[k]), true);
        if (p)
          set.measurements.push_back(
              {*o, static_cast<int>(k), p->first, p->second, line_of(element)});
      }
    }
    // Reached when the set has no observable keys, or when each of their entries is [].
    if (set.measurements.empty()) fail(set.line, "the data set holds no measurement");
    return set;
  }

 private:
  // These names must match the keys handled in data_set's first pass: a key missing here would be
  // looked up as an observable, and one missing there would be silently ignored.
  static bool is_set_key(const std::string& name) {
    return name == "condition" || name == "protocol" || name == "times" || name == "name" ||
           name == "table";
  }

  // A time of a protocol's data set must be a row of its course.
  void check_time(const DataSet& set, double x, const std::string& source, int line,
                  int column = 0) const {
    // Unlike fail, this takes the source as an argument and carries a column, because the time may
    // stand in the fit file or in a table.
    auto stop = [&](std::string message) {
      FitError error{source, line, std::move(message)};
      error.column = column;
      throw error;
    };
    if (!(x >= 0.0)) stop("a time must not be negative");
    const double end = experiment::protocol_end(set.protocol);
    // The tolerance lets a time written with rounding still count as the end. This test comes
    // before the row test so that a late time gets the clearer message.
    if (x > end && !same_time(x, end))
      stop("time " + significant_text(x) + " is after the protocol's end, " +
           significant_text(end));
    if (!is_row_time(set.protocol, x))
      stop("time " + significant_text(x) +
           " is not a row of the protocol's course (rows come every sample = " +
           significant_text(set.protocol.sample) + " and at the stage boundaries)");
  }

  // The data set's measurements from its table: the rows of its set (all
  // where the table has no set column), in the order the same data take
  // written as keys, each observable where it first comes, over its times
  // in order.
  void table_measurements(const fs::path& path, bool times_given, const std::vector<Block>& blocks,
                          int line, DataSet& set) const {
    Table table;
    if (const auto error = read_table(path, table)) {
      // An error without a line concerns the table file as a whole, so it is reported at the table
      // key of the fit file. One with a line is reported inside the table file itself.
      if (error->line == 0)
        fail(line, "the table " + quoted_word(set.table) + " " + error->message);
      FitError fault{path.string(), error->line, error->message};
      fault.column = error->column;
      throw fault;
    }
    measurements_from(table, path.string(), times_given, blocks, line, set);
  }

 public:
  // Works in stages: select the set's rows, check each, settle the times, then group the rows by
  // observable. The set's name and condition must already be filled in, as must the protocol for a
  // protocol's set and the times where times_given is true. Faults in a row are reported against
  // `shown`, the table; a set without rows is reported against the Reader's own source at `line`.
  void measurements_from(const Table& table, const std::string& shown, bool times_given,
                         const std::vector<Block>& blocks, int line, DataSet& set) const {
    auto stop = [&](int at_line, int column, std::string message) {
      FitError error{shown, at_line, std::move(message)};
      error.column = column;
      throw error;
    };
    std::vector<const TableRow*> rows;
    std::vector<std::string> sets;
    // The distinct set names are collected from all rows, including those not selected, so that
    // the message below can list what the table offers.
    for (const TableRow& row : table.rows) {
      if (std::find(sets.begin(), sets.end(), row.set) == sets.end()) sets.push_back(row.set);
      if (!table.has_set || row.set == set.name) rows.push_back(&row);
    }
    if (rows.empty()) {
      std::string names;
      for (const std::string& name : sets)
        names += (names.empty() ? "" : ", ") + quoted_word(name);
      fail(line, "no row of the table " + quoted_word(set.table) +
                     " has set = " + quoted_word(set.name) +
                     " (the data set's name; the table's sets are " + names + ")");
    }
    const bool steady = set.condition == Condition::kSteady;
    for (const TableRow* row : rows) {
      if (const auto why = unweighable(row->value, row->sd))
        stop(row->line, 0, row->observable + "'s " + *why);
      // After this loop each row of a protocol's set has a time and each row of a steady set has
      // none, which is what allows the later code to dereference the time without testing it.
      if (steady && row->time)
        stop(row->line, row->time_column,
             "a steady state's measurement has no time (leave the field empty)");
      if (!steady && !row->time)
        stop(row->line, row->time_column > 0 ? row->time_column : 0,
             "a measurement of a protocol's data set needs a time");
      if (!steady) check_time(set, *row->time, shown, row->line, row->time_column);
    }
    // The times: those given, or the table's own in order.
    if (!steady && !times_given) {
      // Times equal within the tolerance of same_time are merged into the one met first, so 10 and
      // 10.000000001 share an index. Sorting comes last, before any index is taken, because it
      // moves the positions.
      for (const TableRow* row : rows)
        if (std::none_of(set.times.begin(), set.times.end(),
                         [&](double t) { return same_time(t, *row->time); }))
          set.times.push_back(*row->time);
      std::sort(set.times.begin(), set.times.end());
    }
    // Can fail only where the times were given: when they were collected from the rows, each row
    // finds a match. The final return is there for the compiler, since stop throws.
    auto time_index = [&](const TableRow& row) {
      if (steady) return -1;
      for (std::size_t k = 0; k < set.times.size(); ++k)
        if (same_time(set.times[k], *row.time)) return static_cast<int>(k);
      stop(row.line, row.time_column,
           "time " + significant_text(*row.time) + " is not one of the data set's times");
      return -1;
    };
    std::vector<std::string> order;
    for (const TableRow* row : rows)
      if (std::find(order.begin(), order.end(), row->observable) == order.end())
        order.push_back(row->observable);
    for (const std::string& name : order) {
      std::vector<std::pair<int, const TableRow*>> taken;
      std::optional<Observable> o;
      for (const TableRow* row : rows) {
        if (row->observable != name) continue;
        // The name is looked up once, at its first row, so an unknown observable is reported where
        // it first appears.
        if (!o) {
          std::string why;
          o = observable_named(name, blocks, &why);
          if (!o)
            stop(row->line, row->observable_column,
                 why + "; the observables are " + observable_names());
        }
        const int k = time_index(*row);
        // Duplicates are found by index rather than by the written time, so two times that differ
        // only within the tolerance clash. In a steady set each row has the index -1, and a second
        // row of the same observable is therefore a duplicate.
        for (const auto& [other, earlier] : taken)
          if (other == k)
            stop(row->line, row->observable_column,
                 name + (steady ? "" : " at t = " + significant_text(*row->time)) +
                     " comes twice (also on line " + std::to_string(earlier->line) + ")");
        taken.emplace_back(k, row);
      }
      // Rows may stand in any order in the table; sorting by index gives the order that the same
      // data would have as keys.
      std::stable_sort(taken.begin(), taken.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, row] : taken)
        set.measurements.push_back({*o, k, row->value, row->sd, row->line});
    }
  }

 private:
  std::string source_;
  StopToken stop_;
};

}  // namespace

// Offers the Reader's table handling to callers that already hold a Table, and turns its exception
// into a return value. The stop token is empty because this route reads no file. On an error the
// set may already have received the table's times.
std::optional<FitError> table_measurements(const Table& table, const std::string& table_shown,
                                           const std::string& source, bool times_given,
                                           const std::vector<Block>& blocks, int line,
                                           DataSet& set) {
  try {
    Reader(source, {}).measurements_from(table, table_shown, times_given, blocks, line, set);
  } catch (const FitError& error) {
    return error;
  }
  return std::nullopt;
}

std::size_t FitDescription::measurement_count() const {
  std::size_t n = 0;
  for (const DataSet& set : data)
    n += set.measurements.size();
  return n;
}

std::string FitError::text() const {
  // Yields forms such as fit.toml:12:5: message. A line of 0 means that no position is known and
  // drops both numbers; the source has its control bytes escaped, the message is added as it is.
  std::string where = escape_control_bytes(source);
  if (line > 0) where += ":" + std::to_string(line);
  if (line > 0 && column > 0) where += ":" + std::to_string(column);
  return where + ": " + message;
}

bool same_time(double a, double b) {
  // The tolerance is 1e-9 for times up to 1 and relative to b beyond that, so at b = 1000 it is
  // 1e-6. The absolute floor lets times near 0 match at all.
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

bool is_row_time(const experiment::Protocol& protocol, double t) {
  return experiment::has_row_at(protocol, t);
}

// On an error `out` keeps whatever was read up to that point, so it should be used only when
// nothing is returned.
std::optional<FitError> parse_fit(std::string_view toml_text, const std::string& source,
                                  const fs::path& folder, FitDescription& out, StopToken stop) {
  {
    // Swapped rather than assigned from a temporary: GCC 12's optimiser
    // reports the temporary's strings as maybe uninitialised.
    FitDescription empty;
    std::swap(out, empty);
  }
  out.source = source;
  // Has to come before the parse, which would otherwise meet the deep key first.
  if (const auto line = cli::too_deep_toml_key(toml_text))
    return FitError{source, *line, cli::too_deep_toml_key_message()};
  toml::table root;
  try {
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    return FitError{source, static_cast<int>(e.source().begin.line), std::string(e.description())};
  }
  const Reader in(source, stop);
  try {
    const toml::node* base = nullptr;
    const toml::node* constants = nullptr;
    const toml::node* data = nullptr;
    // Most keys are only remembered here and read after the loop, so their order in the file does
    // not matter. Blocks are read at once: the data sets look up observables among them and need
    // them complete.
    for (const auto& [name, node] : in_written_order(root)) {
      const toml::node& value = *node;
      if (name == "base") {
        base = &value;
      } else if (name == "fit") {
        constants = &value;
      } else if (name == "data") {
        data = &value;
      } else if (name == "block") {
        if (const auto error = experiment::read_blocks(value, out.blocks))
          in.fail(error->line, error->message);
      } else {
        in.fail(line_of(value), "unknown key " + quoted_word(name) +
                                    "; a fit has base, fit, [block.NAME] and [[data]] tables");
      }
    }
    if (base == nullptr) in.fail(0, "no base data file (base = \"datap1.txt\")");
    if (constants == nullptr) in.fail(0, "no constants to fit (fit = { beta = [0.001, 1] })");
    if (data == nullptr) in.fail(0, "no data ([[data]] tables of measurements)");

    out.base_path = in.text(*base, "base");
    if (out.base_path.is_relative()) out.base_path = folder / out.base_path;
    const DataRead read = read_tool_data_file(out.base_path.string(), out.base, stop);
    if (!read.ok) in.fail(line_of(*base), "base file: " + read.error);
    out.base_warning = read.warning;

    in.constants(*constants, out);
    const auto* sets = data->as_array();
    if (sets == nullptr) in.fail(line_of(*data), "data must be [[data]] tables");
    for (const auto& element : *sets) {
      const auto* table = element.as_table();
      if (table == nullptr) in.fail(line_of(element), "each data set must be a table");
      out.data.push_back(in.data_set(*table, folder, out.blocks));
    }
    if (out.data.empty()) in.fail(line_of(*data), "no data set");
  } catch (const FitError& error) {
    return error;
  }
  return std::nullopt;
}

std::optional<FitError> read_fit(const fs::path& path, FitDescription& out, StopToken stop) {
  std::string text;
  if (auto error = cli::read_input_file(path.string(), kToolInputLimit, "a fit file", text, stop))
    return FitError{path.string(), 0, std::move(*error)};
  // Passing the fit file's own folder makes the relative paths of the base file, protocols and
  // tables start there, not at the working directory.
  return parse_fit(text, path.string(), path.parent_path(), out, stop);
}

// Tries each data set's condition once before fitting and returns the first failure, placed at the
// data set's line. A steady set is refused only for unusable data; other outcomes of the search
// pass. A protocol must run to completion.
std::optional<FitError> check_conditions(const FitDescription& fit, StopToken stop) {
  steady::SteadyOptions steady_options;
  steady_options.stop = stop;
  steady_options.stability = false;  // the state alone
  experiment::CourseOptions course_options;
  course_options.stop = stop;
  for (const DataSet& set : fit.data) {
    if (set.condition == Condition::kSteady) {
      const steady::SteadyState s = steady::find_steady_state(fit.base.params, steady_options);
      if (s.outcome == steady::Outcome::kUnusableData)
        return FitError{fit.source, set.line,
                        "the base file's cell cannot be balanced: " + s.error};
      continue;
    }
    // The course's rows are discarded, as only the way it ends matters here. The run takes its
    // constants from the protocol, not from fit.base.
    const experiment::CourseResult result = experiment::run_course(
        set.protocol, [](const experiment::CourseRow&) { return true; }, course_options);
    if (result.end != experiment::CourseEnd::kComplete)
      return FitError{fit.source, set.line,
                      "the protocol " + quoted_word(set.protocol_name) +
                          " cannot run at its base file's constants: " + result.message};
  }
  return std::nullopt;
}

}  // namespace cb::fit
