/*
 * Reads the TOML description of a global analysis, checks it whole, and supplies the function that
 * analysis evaluates. Parsing collects the top-level keys first, then fills defaults, reads the
 * ranges, sorts them into the data file's order, bounds the size of the design and last reads the
 * base data. Any fault found on the way is thrown internally and returned as an error with its
 * line. The model then puts one point of the design into a copy of the base and solves for its
 * steady state.
 */
#include "sensitivity/ranges.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "run/tool_data.hpp"
#include "steady/steady_state.hpp"
#include "text/quoting.hpp"

namespace cb::sensitivity {

namespace fs = std::filesystem;

std::string RangesError::text() const {
  std::string where = escape_control_bytes(source);
  if (line > 0) where += ":" + std::to_string(line);
  return where + ": " + message;
}

// The number of steady states the design needs. With 3 factors and 1000 samples, Sobol takes 2 *
// 1000 * 8 = 16000 and Morris 2 * 1000 * 4 = 8000.
std::uint64_t Ranges::evaluations() const {
  const std::uint64_t k = factors.size();
  return 2 * samples * (method == Method::kSobol ? 2 * k + 2 : k + 1);
}

namespace {

int line_of(const toml::node& node) {
  return static_cast<int>(node.source().begin.line);
}

// Thrown by the helpers below and caught in parse_ranges, which adds the source. It is no
// std::exception, so a helper used outside that try block would let it past main's handlers.
struct Failure {
  int line;
  std::string message;
};

// As this never returns, number and text can end in a call to it without a return value.
[[noreturn]] void fail(int line, std::string message) {
  throw Failure{line, std::move(message)};
}

// Takes integers too, so low = 1 works like low = 1.0. TOML can write inf and nan, hence the test
// for finite values.
double number(const toml::node& node, const std::string& what) {
  if (const auto* f = node.as_floating_point()) {
    if (!std::isfinite(f->get())) fail(line_of(node), what + " must be finite");
    return f->get();
  }
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  fail(line_of(node), what + " must be a number");
}

// Both bounds are allowed, and a float such as 100.0 is refused even though its value is whole.
std::int64_t whole(const toml::node& node, const std::string& what, std::int64_t low,
                   std::int64_t high) {
  const auto* i = node.as_integer();
  if (i == nullptr || i->get() < low || i->get() > high)
    fail(line_of(node), what + " must be a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high));
  return i->get();
}

std::string text(const toml::node& node, const std::string& what) {
  if (const auto* s = node.as_string()) return s->get();
  fail(line_of(node), what + " must be a string in quotes");
}

std::string constant_names() {
  return field_names([](int field) { return field < kParamReals; });
}

}  // namespace

std::optional<RangesError> parse_ranges(std::string_view toml_text, const std::string& source,
                                        const fs::path& folder, Ranges& out, StopToken stop) {
  // Clears what an earlier read left. After an error `out` may be partly filled and is not to be
  // used.
  out = Ranges{};
  toml::table root;
  try {
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    return RangesError{source, static_cast<int>(e.source().begin.line),
                       std::string(e.description())};
  }
  try {
    bool have_samples = false;
    // Only remembered in the loop and read after it, so the keys may stand in any order.
    const toml::node* ranges = nullptr;
    for (const auto& [key, node] : root) {
      const std::string name(key.str());
      const int line = line_of(node);
      if (name == "base") {
        // A relative base is taken from `folder`, which read_ranges sets to the ranges file's own;
        // an absolute one replaces it, as the path operator / does.
        out.base_path = folder / text(node, "base");
      } else if (name == "outputs") {
        const auto* list = node.as_array();
        if (list == nullptr || list->empty())
          fail(line, "outputs must be a list of output names, such as [\"na\", \"U_mV\"]");
        for (const toml::node& item : *list) {
          const std::string o = text(item, "an output");
          const std::optional<Output> found = output_named(o);
          if (!found)
            fail(line_of(item),
                 "unknown output " + quoted_word(o) + "; the outputs are " + output_names());
          out.outputs.push_back(*found);
        }
      } else if (name == "samples") {
        out.samples = static_cast<std::uint64_t>(whole(node, "samples", 2, 1'000'000'000));
        have_samples = true;
      } else if (name == "seed") {
        // TOML integers are signed 64-bit numbers, so this bound admits every one that is not
        // negative.
        out.seed = static_cast<std::uint64_t>(whole(node, "seed", 0, INT64_MAX));
      } else if (name == "bootstrap") {
        out.bootstrap = static_cast<int>(whole(node, "bootstrap", 10, 100'000));
      } else if (name == "levels") {
        out.levels = static_cast<int>(whole(node, "levels", 2, 100));
        if (out.levels % 2 != 0) fail(line, "levels must be even");
      } else if (name == "method") {
        const std::string m = text(node, "method");
        if (m == "sobol") {
          out.method = Method::kSobol;
        } else if (m == "morris") {
          out.method = Method::kMorris;
        } else {
          fail(line, "method must be \"sobol\" or \"morris\"");
        }
      } else if (name == "ranges") {
        ranges = &node;
      } else {
        fail(line, "unknown key " + quoted_word(name) +
                       "; the keys are base, outputs, samples, seed, method, bootstrap, levels "
                       "and [ranges]");
      }
    }
    if (out.base_path.empty()) fail(0, "no base data file (base = \"datap1.txt\")");
    if (ranges == nullptr || ranges->as_table() == nullptr || ranges->as_table()->empty())
      fail(0, "no [ranges]: give each varied constant as NAME = { low = ..., high = ... }");
    // The default depends on the method, so it has to wait until all the keys are read.
    if (!have_samples) out.samples = out.method == Method::kMorris ? 500 : 16384;
    if (out.outputs.empty())
      for (const std::string& name : default_output_names())
        out.outputs.push_back(*output_named(name));
    for (const auto& [key, node] : *ranges->as_table()) {
      const std::string name(key.str());
      const int line = line_of(node);
      const int field = constant_index(name);
      if (field < 0)
        fail(line,
             "unknown constant " + quoted_word(name) + "; the constants are " + constant_names());
      const auto* range = node.as_table();
      if (range == nullptr)
        fail(line, name + " must be a table, such as { low = 0.01, high = 0.04 }");
      Factor f;
      f.name = name;
      bool have_low = false, have_high = false;
      for (const auto& [part, value] : *range) {
        const std::string p(part.str());
        if (p == "low") {
          f.low = number(value, name + ".low");
          have_low = true;
        } else if (p == "high") {
          f.high = number(value, name + ".high");
          have_high = true;
        } else if (p == "scale") {
          const std::string s = text(value, name + ".scale");
          if (s == "log") {
            f.log = true;
          } else if (s != "uniform") {
            fail(line_of(value), name + ".scale must be \"uniform\" or \"log\"");
          }
        } else {
          fail(line_of(value), "unknown key " + quoted_word(p) + " in the range of " + name +
                                   "; the keys are low, high and scale");
        }
      }
      if (!have_low || !have_high) fail(line, name + " needs both low and high");
      // Equal bounds are refused too, as such a constant would not vary.
      if (!(f.low < f.high)) fail(line, name + ": low must be below high");
      if (f.log && !(f.low > 0.0)) fail(line, name + ": a log scale needs low above 0");
      out.fields.push_back(field);
      out.factors.push_back(f);
    }
    // In the data file's order, whatever the file's.
    std::vector<std::size_t> order(out.fields.size());
    // Indices are sorted rather than the fields themselves, so that each factor stays with its
    // field: fields 9, 2, 5 give the order 1, 2, 0 and so 2, 5, 9.
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return out.fields[a] < out.fields[b]; });
    std::vector<int> fields;
    std::vector<Factor> factors;
    for (std::size_t i : order) {
      fields.push_back(out.fields[i]);
      factors.push_back(out.factors[i]);
    }
    out.fields = fields;
    out.factors = factors;
    // Tested before the base is read, so too large a design is refused without any solving.
    if (out.evaluations() > kMaxEvaluations)
      fail(0, "the design needs " + std::to_string(out.evaluations()) +
                  " steady states, more than the " + std::to_string(kMaxEvaluations) +
                  " one analysis may hold: fewer samples or constants");
    BaseData base;
    const DataRead read = read_tool_data_file(out.base_path.string(), base, stop);
    out.base = base.params;
    if (!read.ok) fail(0, "base " + read.error);
    // A warning does not fail the read; it is kept for the caller to show.
    out.base_warning = read.warning;
  } catch (const Failure& f) {
    return RangesError{source, f.line, f.message};
  }
  return std::nullopt;
}

std::optional<RangesError> read_ranges(const fs::path& path, Ranges& out, StopToken stop) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return RangesError{path.string(), 0, "cannot be read"};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return RangesError{path.string(), 0, "cannot be read"};
  return parse_ranges(text.str(), path.string(), path.parent_path(), out, stop);
}

// The returned function keeps `ranges` by reference, so the caller must keep it alive and
// unchanged, while the stop token is copied. It expects one x per field and room for one y per
// output. Each call works on its own copy of the base.
Model steady_model(const Ranges& ranges, StopToken stop) {
  return [&ranges, stop](const double* x, double* y) {
    ModelParams p = ranges.base;
    // x[i] belongs to fields[i]; this holds because parse_ranges reorders factors and fields
    // together.
    for (std::size_t i = 0; i < ranges.fields.size(); ++i)
      p.*kParamFields<Real>[ranges.fields[i]].field = Real(x[i]);
    steady::SteadyOptions options;
    options.stop = stop;
    // Stability is asked for only when some output is the slowest time, the one value here that is
    // read from it.
    options.stability = std::any_of(ranges.outputs.begin(), ranges.outputs.end(),
                                    [](const Output& o) { return o.slowest_time; });
    const steady::SteadyState s = steady::find_steady_state(p, options);
    // False means the point has no usable steady state, and y is then left unwritten.
    if (s.outcome != steady::Outcome::kConverged) return false;
    const BasicModelParams<double> plain = params_as<double>(p);
    // An output undefined at this state is stored as NaN, and the point still counts as solved.
    for (std::size_t o = 0; o < ranges.outputs.size(); ++o)
      y[o] = steady_output(ranges.outputs[o], plain, s);
    return true;
  };
}

}  // namespace cb::sensitivity
