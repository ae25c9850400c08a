/*
 * Draws the JSON of a sensitivity analysis as a heat map, outputs down and constants across.
 * draw_sensitivity() parses the first input, picks one of three kinds of table, fills a HeatMap
 * from it and passes that to draw_heat_map(), which lays out the names, cells and key as SVG. A
 * missing number travels as NaN from the JSON to the drawing, where it gets a colour outside the
 * scale. Each row of values must be as long as the column list, since the drawing indexes both
 * together.
 */
#include "plot/sensitivity_figure.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "plot/svg.hpp"
#include "plot/text.hpp"

namespace cbplot {

namespace {

using json = nlohmann::ordered_json;  // rows and columns in the file's order

// Blue through white to red in even steps (colour-blind safe, and light
// near 0 so that small coefficients stay quiet).
constexpr std::array<std::string_view, 11> kDiverging = {"#053061", "#2166ac", "#4393c3", "#92c5de",
                                                         "#d1e5f0", "#f7f7f7", "#fddbc7", "#f4a582",
                                                         "#d6604d", "#b2182b", "#67001f"};

// Signed values are held to the range -1 to 1 and rounded to one of eleven colours: -1 gives index
// 0, 0 gives 5, the near-white middle, and 0.25 gives 6.25 and so 6. NaN has no index, so the test
// comes first; infinities count as no value too.
std::string_view colour_of(double v, bool signed_values) {
  if (!std::isfinite(v)) return style::kNoValue;
  if (signed_values) {
    const double t = std::clamp(v, -1.0, 1.0);
    return kDiverging[static_cast<std::size_t>(std::lround((t + 1.0) * 5.0))];
  }
  const double t = std::clamp(v, 0.0, 1.0);
  // Ten equal steps: 0.37 gives index 3. A value of 1 would give 10, one past the last, so it is
  // held to 9.
  return style::kHeatMap[std::min<std::size_t>(9, static_cast<std::size_t>(t * 10.0))];
}

// JSON has no NaN, so a null or other non-number becomes one here; the cell then shows no value
// and the rest is still drawn.
double number_or_nan(const json& v) {
  return v.is_number() ? v.get<double>() : std::nan("");
}

}  // namespace

Drawing draw_heat_map(const HeatMap& map, const FigureOptions& options) {
  if (options.panels) throw OptionError("--panels: a heat map is one panel");
  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  Heading heading;
  heading.title = options.shown_title(map.title);
  double y = draw_heading(svg, heading, m, m, size.width - 2 * m);

  // Row names on the left, column names turned above, the key on the right.
  double name_w = 0;
  for (const std::string& r : map.rows)
    name_w = std::max(name_w, text_width(r, look.tick));
  double column_h = 0;
  for (const std::string& c : map.columns)
    column_h = std::max(column_h, text_width(c, look.tick));
  const double key_w = look.tick * 7;
  // At least 1, so that a map without columns does not divide by zero.
  const double columns = static_cast<double>(std::max<std::size_t>(1, map.columns.size()));
  // The columns share the width left by the names, gaps and key, but a cell stays between 0.8 and
  // 2.2 tick sizes: 8 to 22 for a tick of 10.
  const double cell = std::clamp((size.width - 2 * m - name_w - look.gap * 2 - key_w) / columns,
                                 look.tick * 0.8, look.tick * 2.2);
  const double left = m + name_w + look.gap;
  // A name turned by 60 degrees rises by the sine of 60, about 0.87, of its length: one 100 long
  // needs 87.
  const double top = y + column_h * 0.87 + look.gap;
  svg.raw("<g class=\"panel\" data-panel=\"heat-map\">\n");
  for (std::size_t c = 0; c < map.columns.size(); ++c) {
    const double x = left + cell * (static_cast<double>(c) + 0.5) + look.tick * 0.35;
    svg.text(x, top - look.tick * 0.4, map.columns[c], look.tick,
             "class=\"column\" transform=\"rotate(-60 " + num(x) + " " +
                 num(top - look.tick * 0.4) + ")\" " + fill(style::kInk));
  }
  for (std::size_t r = 0; r < map.rows.size(); ++r) {
    const double row_y = top + cell * static_cast<double>(r);
    svg.text(left - look.gap * 0.5, row_y + cell * 0.5 + look.tick * 0.35, map.rows[r], look.tick,
             "class=\"row\" text-anchor=\"end\" " + fill(style::kInk));
    for (std::size_t c = 0; c < map.columns.size(); ++c) {
      const double v = map.values[r][c];
      svg.rect(left + cell * static_cast<double>(c), row_y, cell, cell,
               "class=\"cell\" data-row=\"" + escape(map.rows[r]) + "\" data-column=\"" +
                   escape(map.columns[c]) + "\" data-value=\"" +
                   (std::isfinite(v) ? exact(v) : std::string("")) + "\" " +
                   fill(colour_of(v, map.signed_values)) + " " +
                   stroke(style::kBackground, look.grid),
               map.rows[r] + " / " + map.columns[c] + ": " +
                   (std::isfinite(v) ? precise(v) : std::string("no value")));
    }
  }
  svg.raw("</g>\n");
  // The key: the colours from the top of the range down.
  const double key_x = left + cell * columns + look.gap * 1.5;
  const int steps = map.signed_values ? 11 : 10;
  const double step_h = look.tick * 1.1;
  svg.text(key_x, top - look.tick * 0.6, map.key, look.tick, fill(style::kMuted));
  for (int s = 0; s < steps; ++s) {
    // Signed steps run from 1 through 0 at s = 5 to -1. Unsigned ones take the middle of each
    // tenth, 0.95 down to 0.05, so that none falls on the border between two colours.
    const double v = map.signed_values ? 1.0 - 2.0 * s / (steps - 1) : 1.0 - (s + 0.5) / steps;
    svg.rect(key_x, top + step_h * s, look.tick, step_h, fill(colour_of(v, map.signed_values)));
  }
  const auto label = [&](double at, const std::string& text) {
    svg.text(key_x + look.tick * 1.4, at + look.tick * 0.35, text, look.tick, fill(style::kInk));
  };
  label(top + step_h * 0.5, map.signed_values ? "+1 and above" : "1");
  // With eleven steps, 5.5 is the centre of the sixth, the one for 0. With ten, 5 is the border
  // between the fifth and the sixth, which is 0.5.
  label(top + step_h * steps / 2.0, map.signed_values ? "0" : "0.5");
  label(top + step_h * (steps - 0.5), map.signed_values ? "-1 and below" : "0");
  const double bottom =
      std::max(top + cell * static_cast<double>(map.rows.size()), top + step_h * steps) + m;
  double height = bottom;
  if (size.height) height = *size.height;
  return make_drawing(size, height, options.document_title(map.title), svg.out);
}

// A quick look without parsing: an opening brace and one of three quoted names anywhere after it.
// Text that passes can still be refused by draw_sensitivity().
bool looks_like_sensitivity(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return false;
  return text.find("\"scaling\"") != std::string_view::npos ||
         text.find("\"sobol\"") != std::string_view::npos ||
         text.find("\"morris\"") != std::string_view::npos;
}

Drawing draw_sensitivity(const std::vector<Input>& inputs, const FigureOptions& options) {
  const std::string& text = inputs.at(0).text;
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    throw InputError(0, 0, "not JSON: " + std::string(e.what()));
  }
  HeatMap map;
  const std::string& source = inputs[0].source;
  try {
    // A table of objects of numbers, outputs by constants.
    auto table = [&](const json& by_output, const auto& value) {
      // The first row sets the columns for all. A later row that lacks one makes at() throw, and
      // constants it has beyond them are ignored.
      for (const auto& [output, row] : by_output.items()) {
        map.rows.push_back(output);
        if (map.columns.empty())
          for (const auto& [constant, v] : row.items())
            map.columns.push_back(constant);
        std::vector<double> values;
        for (const std::string& constant : map.columns)
          values.push_back(value(row.at(constant)));
        map.values.push_back(values);
      }
    };
    if (j.contains("sobol")) {
      map.title = "Total Sobol indices over the ranges of " + source;
      map.key = "ST";
      map.signed_values = false;
      table(j["sobol"], [](const json& v) { return number_or_nan(v.at("ST")); });
    } else if (j.contains("morris")) {
      map.title = "Morris mu* over the ranges of " + source + ", each output over its largest";
      map.key = "mu* / largest";
      map.signed_values = false;
      table(j["morris"], [](const json& v) { return number_or_nan(v.at("mu_star")); });
      for (std::vector<double>& row : map.values) {
        // Each row is divided by its own largest value: 2, 4, 8 becomes 0.25, 0.5, 1. A row with
        // nothing above 0 becomes all NaN instead of dividing by zero.
        double largest = 0;
        for (double v : row)
          if (std::isfinite(v)) largest = std::max(largest, v);
        for (double& v : row)
          v = largest > 0 ? v / largest : std::nan("");
      }
    } else {
      if (j.contains("ok") && j["ok"].is_boolean() && !j["ok"].get<bool>())
        throw InputError(0, 0, "no coefficients to draw: " + j.value("error", std::string()));
      const json* coefficients = nullptr;
      std::string where;
      if (j.contains("times")) {
        // Calling back() on an empty array is undefined, so this test comes first. Of several
        // times only the last is drawn.
        if (j["times"].empty()) throw InputError(0, 0, "no times to draw");
        const json& last = j["times"].back();
        coefficients = &last.at("coefficients");
        where = " at t = " + precise(last.at("t").get<double>());
      } else {
        coefficients = &j.at("coefficients");
      }
      map.title = "Scaled sensitivities of " + source + where;
      map.key = "d ln y / d ln p";
      table(*coefficients, [](const json& v) { return number_or_nan(v); });
      // Constants that move nothing only take room.
      std::vector<std::size_t> kept;
      // A column stays if some output's coefficient is at least 1e-6 in size; NaN does not count.
      // A column of 0, 1e-7 and NaN goes, one with 0.002 stays.
      for (std::size_t c = 0; c < map.columns.size(); ++c) {
        bool any = false;
        for (const auto& row : map.values)
          any = any || (std::isfinite(row[c]) && std::fabs(row[c]) >= 1e-6);
        if (any) kept.push_back(c);
      }
      std::vector<std::string> columns;
      for (std::size_t c : kept)
        columns.push_back(map.columns[c]);
      // Values and column names are cut down by the same list, or values would end up under the
      // wrong constants.
      for (auto& row : map.values) {
        std::vector<double> shown;
        for (std::size_t c : kept)
          shown.push_back(row[c]);
        row = shown;
      }
      map.columns = columns;
    }
  } catch (const json::exception& e) {
    throw InputError(0, 0, std::string("not the JSON of cellbalance-sensitivity: ") + e.what());
  }
  // This also catches a table whose columns were all dropped above.
  if (map.rows.empty() || map.columns.empty()) throw InputError(0, 0, "nothing to draw");
  return draw_heat_map(map, options);
}

}  // namespace cbplot
