/*
 * Turns the JSON of one steady state into an SVG figure with a panel for each of four ions, influx
 * bars stacked up from zero and efflux bars stacked down. The input is checked in full before
 * drawing starts: faults in it leave as InputError, unsuitable options as OptionError. The flux
 * tables are copied into fixed arrays indexed by ion and pathway, which the bars, the axes and the
 * net line all read. Layout then runs from top to bottom with a running y: heading, state summary,
 * panels, legend, caption.
 */
#include "plot/steady_figure.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "plot/course_reader.hpp"
#include "plot/pathways.hpp"
#include "plot/svg.hpp"
#include "plot/text.hpp"

namespace cbplot {

namespace {

using json = nlohmann::json;

namespace key = cb::steady_key;

using Table = std::array<std::array<double, cb::kPathways>, cb::kIons>;  // ion, pathway

// One of the JSON's flux tables, in the pathway order of the tables.
Table table_of(const json& j, cb::FluxDirection direction) {
  // A missing table, ion or pathway makes at() throw a json exception, which draw_steady turns
  // into an InputError.
  Table t{};
  const json& table = j.at(cb::names_of(direction).table);
  for (std::size_t ion = 0; ion < cb::kIons; ++ion) {
    const json& row = table.at(std::string(kCourseIons[ion]));
    for (std::size_t p = 0; p < kCoursePathways.size(); ++p) {
      const json& v = row.at(std::string(kCoursePathways[p]));
      // A null or other non-number becomes NaN instead of an error, so one absent flux does not
      // stop the figure.
      t[ion][p] = v.is_number() ? v.get<double>() : NAN;
    }
  }
  return t;
}

std::string number_text(const json& v, int decimals) {
  return v.is_number() ? fixed(v.get<double>(), decimals) : std::string("none");
}

}  // namespace

// Only searches the text and parses nothing, so broken JSON can still match and get its proper
// error from draw_steady. A file that also has a "residuals" key is turned down.
bool looks_like_steady(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' &&
         text.find("\"" + std::string(key::kConverged) + "\"") != std::string_view::npos &&
         text.find("\"residuals\"") == std::string_view::npos;
}

Drawing draw_steady(const std::vector<Input>& inputs, const FigureOptions& options) {
  const std::string& text = inputs.at(0).text;
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    const auto end = std::min<std::size_t>(e.byte, text.size());
    const int line = 1 + static_cast<int>(std::count(
                             text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    throw InputError(0, line, "not JSON: " + std::string(e.what()));
  }
  if (options.panels) throw OptionError("--panels: a steady state is drawn as one panel of bars");
  Table influx{}, efflux{}, net{};
  json state;
  try {
    // The InputError thrown here passes through the catch below, which takes only json exceptions.
    // A value that is not a boolean makes get throw and ends in that catch.
    if (!j.at(key::kConverged).get<bool>()) {
      const bool said = j.contains(key::kError) && j[key::kError].is_string();
      throw InputError(0, 0,
                       "no steady state to draw: " + (said ? j[key::kError].get<std::string>()
                                                           : std::string("none was found")));
    }
    influx = table_of(j, cb::FluxDirection::kIn);
    efflux = table_of(j, cb::FluxDirection::kOut);
    net = table_of(j, cb::FluxDirection::kNet);
    // The reads that follow discard their values and serve as a check: a missing or non-numeric
    // concentration or potential is refused here. The summary can then use operator[], which would
    // otherwise insert a null for a missing key.
    state = j.at(key::kState);
    for (const cb::IonName& ion : cb::kIonNames)
      (void)state.at(ion.name).get<double>();
    (void)state.at(cb::names::kPotentialMv).get<double>();
  } catch (const json::exception& e) {
    throw InputError(0, 0, std::string("not the JSON of cellbalance-steady: ") + e.what());
  }

  const std::string& source = inputs[0].source;
  const std::string default_title = "Steady state of " + source + ": fluxes by pathway";
  Heading heading;
  heading.title = options.shown_title(default_title);
  std::string summary;
  for (int i = 0; i < cb::kIons; ++i) {
    const cb::IonName& ion = cb::kIonNames[i];
    const int decimals = static_cast<cb::Ion>(i) == cb::Ion::kLi ? 4 : 3;  // Li is scarce
    summary += std::string(ion.symbol) + " " + number_text(state[ion.name], decimals) + ", ";
  }
  summary += "U " + number_text(state[cb::names::kPotentialMv], 2) + " mV";
  if (j.contains(key::kOsor) && j[key::kOsor].is_number())
    summary += ", OSOR " + fixed(j[key::kOsor].get<double>(), 3);
  // The summary becomes the subtitle only under the default title. The test after draw_heading is
  // the exact opposite of this one, so the state is written once, whichever title is in use.
  if (!options.title && !heading.title.empty()) heading.subtitle = summary;
  // Only an explicit false adds the note; an absent or null value says nothing about stability.
  if (j.contains(key::kStable) && j[key::kStable].is_boolean() && !j[key::kStable].get<bool>())
    heading.notes.push_back(
        "This steady state is not stable: a course started near it moves away.");
  if (j.contains(key::kDropped) && j[key::kDropped].is_array()) {
    for (const json& d : j[key::kDropped]) {
      // Entries without both texts are passed over, as the note needs the ion and the reason.
      if (d.contains(key::kIon) && d[key::kIon].is_string() && d.contains(key::kReason) &&
          d[key::kReason].is_string())
        heading.notes.push_back("Dropped: " + d[key::kIon].get<std::string>() + ", " +
                                d[key::kReason].get<std::string>());
    }
  }

  // Pathways that carry nothing for any ion only take room.
  std::vector<std::size_t> shown;
  for (std::size_t p = 0; p < cb::kPathways; ++p) {
    bool any = false;
    for (std::size_t ion = 0; ion < cb::kIons; ++ion)
      any = any || influx[ion][p] != 0 || efflux[ion][p] != 0;
    // A NaN compares unequal to 0, so a pathway with an absent flux keeps its place in the legend
    // although it gets no bar for it.
    if (any) shown.push_back(p);
  }

  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  const double content_w = size.width - 2 * m;
  double y = draw_heading(svg, heading, m, m, content_w);
  if (heading.title.empty() || options.title) {
    // The state stays on the figure: a print figure's caption names the cell, not its numbers.
    for (const std::string& line : wrap(summary, content_w, look.note)) {
      svg.text(m, y + look.note * 1.1, line, look.note, "class=\"state\" " + fill(style::kMuted));
      y += look.note * 1.35;
    }
    y += look.note * 0.25;
  }

  std::vector<LegendEntry> entries;
  for (std::size_t p : shown)
    entries.push_back(
        {std::string(kCoursePathways[p]) + " (" + std::string(kPathwayMeanings[p]) + ")",
         style::kPathwayColours[p], "", true});
  const double legend_h = legend_height(entries, content_w, look);
  // Four panels stand in one row or in two rows of two. At 85 mm the content is about 233 points
  // wide, which gives two per row; at 175 mm it is about 484, which gives four.
  const std::size_t per_row = content_w >= 400 ? 4 : 2;
  const std::size_t rows = 4 / per_row;
  const double group_w = content_w / static_cast<double>(per_row);
  double plot_h = std::clamp(group_w * 1.1, 90.0, 260.0);
  const double below = look.label * 1.6 + look.tick * 1.6;  // the bar names and the ion
  // With a fixed height the panels take what the heading, legend and bottom margin leave. Each row
  // also gives up the space for its names and one gap.
  if (size.height) {
    plot_h =
        (*size.height - m - y - legend_h - look.gap) / static_cast<double>(rows) - below - look.gap;
    if (plot_h < look.tick * 4) throw OptionError("--size: the figure is too low for the bars");
  }

  for (std::size_t ion = 0; ion < 4; ++ion) {
    const std::string name(kCourseIons[ion]);
    double in_sum = 0;
    double out_sum = 0;
    // Only the expected sign counts, positive for influx and negative for efflux, as in the bars
    // below, so the axis reaches exactly as far as the stacks.
    for (std::size_t p : shown) {
      in_sum += std::max(0.0, influx[ion][p]);
      out_sum += std::min(0.0, efflux[ion][p]);
    }
    // Zero is kept inside the axis because both stacks start there. An ion without fluxes gets an
    // axis from -1 to 1.
    const Axis axis = make_axis(std::min(out_sum, 0.0), std::max(in_sum, 0.0), 5);
    // The axis has to exist first, since the room at the left depends on its widest tick label.
    const double left = look.label * 1.4 + tick_label_width(axis, look);
    const double top =
        y + static_cast<double>(ion / per_row) * (plot_h + below + look.gap) + look.tick * 0.5;
    const Box plot{m + group_w * static_cast<double>(ion % per_row) + left, top,
                   group_w - left - look.gap, plot_h};
    // SVG's y grows downwards, so the low end of the axis maps to the bottom of the plot.
    const Scale sy{axis, plot.bottom(), plot.y};
    svg.raw("<g class=\"panel\" data-panel=\"steady-" + name + "\">\n");
    svg.rect(plot.x, plot.y, plot.w, plot.h, "fill=\"#ffffff\" " + stroke("#bbbbbb", look.grid));
    draw_y_ticks(svg, sy, plot.x, plot.right(), true);
    const double label_x = plot.x - left + look.label * 0.9;
    const double label_y = plot.y + plot.h / 2;
    svg.text(label_x, label_y, name + " flux", look.label,
             "class=\"y-label\" transform=\"rotate(-90 " + num(label_x) + " " + num(label_y) +
                 ")\" text-anchor=\"middle\" " + fill(style::kInk));
    const double bar_w = plot.w * 0.3;
    // With a bar width of 0.3 the bars cover 0.13 to 0.43 and 0.57 to 0.87 of the plot.
    const std::array<double, 2> centres = {plot.x + plot.w * 0.28, plot.x + plot.w * 0.72};
    for (int d = 0; d < 2; ++d) {
      const Table& t = d == 0 ? influx : efflux;
      const char* cls = d == 0 ? "influx" : "efflux";
      // Each bar starts where the last one ended: influxes 3 and 2 give bars from 0 to 3 and 3 to
      // 5, effluxes -1 and -2 give 0 to -1 and -1 to -3.
      double from = 0;
      for (std::size_t p : shown) {
        // The 0.0 must stay the first argument: max and min return their first argument when the
        // other is NaN, so an absent flux becomes 0 and is skipped.
        const double v = d == 0 ? std::max(0.0, t[ion][p]) : std::min(0.0, t[ion][p]);
        if (v == 0) continue;
        const double to = from + v;
        svg.rect(
            centres[d] - bar_w / 2, sy(std::max(from, to)), bar_w, std::fabs(sy(to) - sy(from)),
            std::string("class=\"") + cls + "\" data-pathway=\"" + std::string(kCoursePathways[p]) +
                "\" data-from=\"" + exact(from) + "\" data-to=\"" + exact(to) + "\" " +
                fill(style::kPathwayColours[p]) + " " + stroke("#ffffff", look.grid),
            name + (d == 0 ? " influx" : " efflux") + " through " +
                std::string(kCoursePathways[p]) + " (" + std::string(kPathwayMeanings[p]) +
                "): " + precise(t[ion][p]));
        from = to;
      }
      svg.text(centres[d], plot.bottom() + look.tick * 1.35, d == 0 ? "in" : "out", look.tick,
               "text-anchor=\"middle\" " + fill("#333333"));
    }
    double net_sum = 0;
    // Sums the whole net table, including pathways left out of the bars and the legend.
    for (std::size_t p = 0; p < 10; ++p)
      net_sum += net[ion][p];
    svg.line(plot.x, sy(0), plot.right(), sy(0), stroke("#444444", look.thin * 1.5));
    // Written raw because Svg::line takes no tooltip. The line reaches a fifth of a bar width
    // beyond the outer edge of both bars.
    svg.raw("<line class=\"net\" data-value=\"" + exact(net_sum) + "\" x1=\"" +
            num(centres[0] - bar_w * 0.7) + "\" y1=\"" + num(sy(net_sum)) + "\" x2=\"" +
            num(centres[1] + bar_w * 0.7) + "\" y2=\"" + num(sy(net_sum)) + "\" " +
            stroke(style::kInk, look.line) + dashes("2 1", look.line) + "><title>" +
            escape(name + " net flux, all pathways: " + precise(net_sum)) + "</title></line>\n");
    svg.line(plot.x, plot.y, plot.x, plot.bottom(), stroke(style::kFrame, look.thin));
    svg.text(plot.x + plot.w / 2, plot.bottom() + look.tick * 1.6 + look.label * 1.2, name,
             look.label,
             "text-anchor=\"middle\" font-weight=\"bold\" " + fill(style::kIonColours[ion]));
    svg.raw("</g>\n");
  }
  y += static_cast<double>(rows) * (plot_h + below + look.gap) + look.tick * 0.5;
  // legend_h came from the same entries, width and look, so the rows drawn here fill exactly the
  // height reserved for them.
  draw_legend(svg, m + content_w, y, content_w, entries);
  y += legend_h;
  for (const std::string& line :
       wrap("bars: influx up, efflux down, stacked by pathway; dashed line: net flux", content_w,
            look.note)) {
    svg.text(m, y + look.note * 1.2, line, look.note, fill(style::kMuted));
    y += look.note * 1.35;
  }
  y += look.note * 0.25;
  return make_drawing(size, size.height.value_or(y + m), options.document_title(default_title),
                      svg.out);
}

}  // namespace cbplot
