#include "plot/figure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "plot/svg.hpp"

namespace cbplot {

namespace {

constexpr double kWidth = 1280;
constexpr double kMargin = 30;
constexpr double kGap = 34;
constexpr double kTopRowHeight = 310;
constexpr double kBottomRowHeight = 400;
constexpr std::array<const char*, kPathways> kPathwayColours = {
    "#1f5fa8", "#7fb2e5", "#e69f00", "#c0392b", "#f1948a",
    "#2e8b57", "#a3d977", "#8e44ad", "#8b5a2b", "#d2a679"};
constexpr std::array<const char*, kPathways> kPathwayMeanings = [] {
  std::array<const char*, kPathways> meanings{};
  for (int c = 0; c < kPathways; ++c)
    meanings[c] = cb::names_of(cb::kResultsFilePathwayOrder[c]).meaning.data();
  return meanings;
}();

// A printed value without the zeros that only fill its decimals.
std::string short_value(std::string text) {
  if (text.find('.') != std::string::npos) {
    while (text.ends_with('0'))
      text.pop_back();
    if (text.ends_with('.')) text.pop_back();
  }
  return text.empty() ? "0" : text;
}

struct Series {
  std::string name;    // the column of the results file
  std::string legend;  // shown in the panel
  const char* colour;
  std::vector<double> y;
};

struct Marker {
  double x, y;
  std::string label;
};

struct LinePanel {
  std::string id;
  std::string title;
  std::string y_label;
  std::vector<Series> series;
  std::optional<Marker> low_sodium;
  std::optional<double> stop_at;  // where a failed search ended the rows
  std::string empty_message;      // shown when there are no rows
  std::string note;               // shown under the title, inside the plot
  // Concentrations are never negative: their axis starts at 0 unless a
  // value is below it.
  bool from_zero = false;
};

void draw_line_panel(Svg& svg, const Box& box, const LinePanel& panel,
                     const std::vector<double>& times) {
  svg.raw("<g class=\"panel\" data-panel=\"" + panel.id + "\">\n");
  svg.text(box.x, box.y + 16, panel.title,
           "font-size=\"16\" font-weight=\"bold\" fill=\"#222222\"");

  if (panel.series.size() >= 2) {
    std::vector<LegendEntry> legend;
    for (const Series& s : panel.series)
      legend.push_back({s.legend, s.colour});
    draw_legend(svg, box.right(), box.y, legend);
  }

  double x_lo = times.empty() ? 0 : *std::min_element(times.begin(), times.end());
  double x_hi = times.empty() ? 1 : *std::max_element(times.begin(), times.end());
  double y_lo = INFINITY;
  double y_hi = -INFINITY;
  for (const Series& s : panel.series) {
    for (double v : s.y) {
      y_lo = std::min(y_lo, v);
      y_hi = std::max(y_hi, v);
    }
  }
  if (panel.low_sodium) {
    x_lo = std::min(x_lo, panel.low_sodium->x);
    x_hi = std::max(x_hi, panel.low_sodium->x);
    y_lo = std::min(y_lo, panel.low_sodium->y);
  }
  // Time starts at 0; points keep clear of the frame above and below.
  x_lo = std::min(0.0, x_lo);
  if (x_hi <= x_lo) x_hi = x_lo + 1;
  if (y_lo > y_hi || (y_lo == 0 && y_hi == 0)) {
    y_lo = 0;
    y_hi = 1;
  }
  const double margin = (y_hi - y_lo) * 0.04;
  const bool from_zero = panel.from_zero && y_lo >= 0;
  const Axis x_axis = make_axis(x_lo, x_hi, 6);
  const Axis y_axis = make_axis(from_zero ? 0.0 : y_lo - margin, y_hi + margin, 5);
  const double left = 34 + tick_label_width(y_axis);
  const Box plot{box.x + left, box.y + 34, box.w - left - 14, box.h - 34 - 50};
  svg.rect(plot.x, plot.y, plot.w, plot.h, "fill=\"#ffffff\" stroke=\"#bbbbbb\"");

  // Axis label, turned to run up the left side.
  const double label_x = box.x + 14;
  const double label_y = plot.y + plot.h / 2;
  svg.text(label_x, label_y, panel.y_label,
           "transform=\"rotate(-90 " + num(label_x) + " " + num(label_y) +
               ")\" text-anchor=\"middle\" font-size=\"14\" fill=\"#222222\"");
  svg.text(plot.x + plot.w / 2, plot.bottom() + 42, "time t",
           "text-anchor=\"middle\" font-size=\"14\" fill=\"#222222\"");

  if (times.empty()) {
    svg.text(plot.x + plot.w / 2, plot.y + plot.h / 2, panel.empty_message,
             "text-anchor=\"middle\" font-size=\"14\" fill=\"" + std::string(kWarning) + "\"");
    svg.raw("</g>\n");
    return;
  }

  const Scale x{x_axis, plot.x, plot.right()};
  const Scale y{y_axis, plot.bottom(), plot.y};

  draw_x_ticks(svg, x, plot.y, plot.bottom());
  draw_y_ticks(svg, y, plot.x, plot.right(), true);
  svg.line(plot.x, plot.y, plot.x, plot.bottom(), "stroke=\"#666666\" stroke-width=\"1\"");
  svg.line(plot.x, plot.bottom(), plot.right(), plot.bottom(),
           "stroke=\"#666666\" stroke-width=\"1\"");

  if (!panel.note.empty()) {
    svg.text(plot.x + 8, plot.y + 18, panel.note, "font-size=\"13\" fill=\"#555555\"");
  }

  if (panel.stop_at) {
    const double px = x(*panel.stop_at);
    svg.line(px, plot.y, px, plot.bottom(),
             "class=\"search-failed\" stroke=\"" + std::string(kWarning) +
                 "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"");
    const std::string label = "run ends: diapazon not found";
    const double width = 7.2 * static_cast<double>(label.size());
    const double mid = plot.y + plot.h / 2;
    svg.rect(px - 8 - width, mid - 13, width + 4, 18,
             "fill=\"#ffffff\" fill-opacity=\"0.85\" stroke=\"none\"");
    svg.text(px - 6, mid, label,
             "text-anchor=\"end\" font-size=\"12\" fill=\"" + std::string(kWarning) + "\"");
  }

  for (const Series& s : panel.series) {
    std::string points;
    for (std::size_t i = 0; i < s.y.size(); ++i) {
      if (i > 0) points += ' ';
      points += num(x(times[i])) + "," + num(y(s.y[i]));
    }
    svg.raw("<polyline class=\"series\" data-series=\"" + s.name + "\" points=\"" + points +
            "\" fill=\"none\" stroke=\"" + s.colour +
            "\" stroke-width=\"2.2\" stroke-linejoin=\"round\"/>\n");
    for (std::size_t i = 0; i < s.y.size(); ++i) {
      svg.raw("<circle class=\"point\" data-series=\"" + s.name + "\" cx=\"" + num(x(times[i])) +
              "\" cy=\"" + num(y(s.y[i])) + "\" r=\"3.2\" fill=\"" + s.colour +
              "\" stroke=\"#ffffff\" stroke-width=\"0.8\"><title>" +
              escape("row " + std::to_string(i) + ": t " + brief(times[i]) + ", " + s.name + " " +
                     brief(s.y[i])) +
              "</title></circle>\n");
    }
  }

  if (panel.low_sodium) {
    const Marker& m = *panel.low_sodium;
    const double px = x(m.x);
    const double py = y(m.y);
    svg.raw("<g class=\"low-sodium\" data-t=\"" + num(m.x) + "\" data-na=\"" + fixed(m.y, 4) +
            "\">\n");
    svg.line(
        px, plot.y, px, plot.bottom(),
        "stroke=\"" + std::string(kWarning) + "\" stroke-width=\"1\" stroke-dasharray=\"3 3\"");
    svg.raw("<circle cx=\"" + num(px) + "\" cy=\"" + num(py) +
            "\" r=\"6.5\" fill=\"none\" stroke=\"" + kWarning + "\" stroke-width=\"2\"/>\n");
    const double label_width = 8.2 * static_cast<double>(m.label.size());
    const bool left_side = px + 10 + label_width > plot.right() && px - 10 - label_width >= plot.x;
    svg.text(left_side ? px - 10 : px + 10, py - 12, m.label,
             std::string("text-anchor=\"") + (left_side ? "end" : "start") +
                 "\" font-size=\"13\" font-weight=\"bold\" fill=\"" + kWarning + "\"");
    svg.raw("</g>\n");
  }
  svg.raw("</g>\n");
}

bool is_zero(double v) {
  return std::fabs(v) < 5e-5;
}

void draw_flux_panel(Svg& svg, const Box& box, const RunResults& run) {
  svg.raw("<g class=\"panel\" data-panel=\"flux\">\n");
  svg.text(box.x, box.y + 16, "Net flux of each ion by pathway, at the end of the run",
           "font-size=\"16\" font-weight=\"bold\" fill=\"#222222\"");
  if (run.osor_line) {
    svg.text(box.right(), box.y + 16, run.osor ? "OSOR " + fixed(*run.osor, 2) : "OSOR: no value",
             "class=\"osor\" text-anchor=\"end\" font-size=\"15\" fill=\"#222222\"");
  }
  svg.text(box.x, box.y + 36,
           run.influx && run.efflux
               ? "positive = into the cell; solid bar: net flux; pale box: one-way fluxes, from "
                 "efflux up to influx"
               : "positive = into the cell; solid bar: net flux",
           "font-size=\"13\" fill=\"#555555\"");

  if (!run.net) {
    std::string why = run.search_failed ? "The run ended with \"diapazon not found\" before the "
                                          "pathway tables: no fluxes to show."
                                        : "The results file ends before the pathway tables: no "
                                          "fluxes to show.";
    svg.text(box.x + box.w / 2, box.y + box.h / 2, why,
             "text-anchor=\"middle\" font-size=\"14\" fill=\"" + std::string(kWarning) + "\"");
    svg.raw("</g>\n");
    return;
  }
  const FluxTable& net = *run.net;
  const bool one_way = run.influx && run.efflux;

  // Pathways that carry nothing for any ion only take room.
  std::vector<int> shown;
  std::vector<int> hidden;
  for (int c = 0; c < kPathways; ++c) {
    bool any = false;
    for (int ion = 0; ion < 4; ++ion) {
      any = any || !is_zero(net[ion][c]) ||
            (one_way && (!is_zero((*run.influx)[ion][c]) || !is_zero((*run.efflux)[ion][c])));
    }
    (any ? shown : hidden).push_back(c);
  }
  svg.raw("</g>\n");

  // As many legend columns as the longest entry leaves room for.
  std::size_t longest = 0;
  for (int c : shown) {
    longest = std::max(longest, std::string(kPathwayNames[c]).size() +
                                    std::string(kPathwayMeanings[c]).size() + 3);
  }
  const std::size_t legend_columns = std::max<std::size_t>(
      1, static_cast<std::size_t>(box.w / (7.6 * static_cast<double>(longest) + 30)));
  const double legend_rows =
      std::ceil(static_cast<double>(shown.size()) / static_cast<double>(legend_columns));
  const double legend_height = 20 * legend_rows + (hidden.empty() ? 0 : 20);
  const double groups_top = box.y + 50;
  const double groups_bottom = box.bottom() - legend_height - 34;
  const double group_width = box.w / 4;
  for (int ion = 0; ion < 4; ++ion) {
    svg.raw(std::string("<g class=\"panel\" data-panel=\"flux-") + kIonNames[ion] + "\">\n");
    double lo = 0;
    double hi = 0;
    for (int c : shown) {
      lo = std::min(lo, net[ion][c]);
      hi = std::max(hi, net[ion][c]);
      if (one_way) {
        lo = std::min({lo, (*run.influx)[ion][c], (*run.efflux)[ion][c]});
        hi = std::max({hi, (*run.influx)[ion][c], (*run.efflux)[ion][c]});
      }
    }
    const Axis axis = make_axis(lo, hi, 5);
    const double left = tick_label_width(axis) + 6;
    const Box plot{box.x + group_width * ion + left, groups_top, group_width - left - 10,
                   groups_bottom - groups_top};
    const Scale y{axis, plot.bottom(), plot.y};
    svg.rect(plot.x, plot.y, plot.w, plot.h, "fill=\"#ffffff\" stroke=\"#bbbbbb\"");
    draw_y_ticks(svg, y, plot.x, plot.right(), true);
    svg.line(plot.x, y(0), plot.right(), y(0), "stroke=\"#444444\" stroke-width=\"1.2\"");
    svg.text(plot.x + plot.w / 2, plot.bottom() + 22, kIonNames[ion],
             std::string("text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\" fill=\"") +
                 kIonColours[ion] + "\"");
    if (lo == 0 && hi == 0) {
      svg.text(plot.x + plot.w / 2, plot.y + 20, "no flux",
               "text-anchor=\"middle\" font-size=\"13\" fill=\"#555555\"");
    }

    const double slot = shown.empty() ? plot.w : plot.w / static_cast<double>(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const int c = shown[i];
      const double centre = plot.x + slot * (static_cast<double>(i) + 0.5);
      const std::string colour = kPathwayColours[c];
      std::string tooltip = std::string(kIonNames[ion]) + ", " + kPathwayNames[c] + " (" +
                            kPathwayMeanings[c] + "): net " + fixed(net[ion][c], 4);
      if (one_way) {
        const double in = (*run.influx)[ion][c];
        const double out = (*run.efflux)[ion][c];
        tooltip += ", influx " + fixed(in, 4) + ", efflux " + fixed(out, 4);
        const double top = std::max({0.0, in, out});
        const double bottom = std::min({0.0, in, out});
        const double w = slot * 0.86;
        svg.rect(centre - w / 2, y(top), w, y(bottom) - y(top),
                 "class=\"one-way\" data-pathway=\"" + std::string(kPathwayNames[c]) +
                     "\" fill=\"" + colour + "\" fill-opacity=\"0.28\" stroke=\"" + colour +
                     "\" stroke-width=\"1\"",
                 tooltip);
      }
      const double v = net[ion][c];
      const double w = slot * 0.5;
      const double top = y(std::max(0.0, v));
      const double height = std::fabs(y(v) - y(0));
      svg.rect(centre - w / 2, top, w, height,
               "class=\"net\" data-pathway=\"" + std::string(kPathwayNames[c]) + "\" fill=\"" +
                   colour + "\"",
               tooltip);
    }
    svg.line(plot.x, plot.y, plot.x, plot.bottom(), "stroke=\"#666666\" stroke-width=\"1\"");
    svg.raw("</g>\n");
  }

  // Legend: the shown pathways in two rows, then what was left out.
  svg.raw("<g class=\"legend\">\n");
  const double legend_top = box.bottom() - legend_height;
  const double column = box.w / static_cast<double>(legend_columns);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int c = shown[i];
    const double lx = box.x + column * static_cast<double>(i % legend_columns);
    const double ly = legend_top + 20 * static_cast<double>(i / legend_columns);
    svg.rect(lx, ly, 13, 13, std::string("fill=\"") + kPathwayColours[c] + "\"");
    svg.text(lx + 19, ly + 11.5, std::string(kPathwayNames[c]) + " (" + kPathwayMeanings[c] + ")",
             "font-size=\"13\" fill=\"#222222\"");
  }
  if (!hidden.empty()) {
    std::string names;
    for (int c : hidden)
      names += (names.empty() ? "" : ", ") + std::string(kPathwayNames[c]);
    svg.text(box.x, legend_top + 20 * legend_rows + 12, "Not shown, no flux for any ion: " + names,
             "font-size=\"13\" fill=\"#555555\"");
  }
  svg.raw("</g>\n");
}

std::string row_span(const RunResults& run, const RowTimes& times) {
  if (run.rows.empty()) return "no trajectory rows";
  std::string s = std::to_string(run.rows.size()) + (run.rows.size() == 1 ? " row" : " rows");
  s += ", t = " + brief(times.t.front());
  if (times.t.back() != times.t.front()) s += " to " + brief(times.t.back());
  return s;
}

std::vector<std::string> notes(const RunResults& run, const RowTimes& times) {
  std::vector<std::string> out;
  if (run.bad_initial_data) {
    out.push_back(
        "BAD INITIAL DATA: a starting concentration or the volume was not positive; the run went "
        "on regardless.");
  }
  if (run.search_failed) {
    if (run.rows.empty()) {
      out.push_back(
          "diapazon not found: the potential search failed at the start, so the file holds no "
          "rows to plot.");
    } else {
      out.push_back("diapazon not found: the potential search failed after t = " +
                    brief(times.t.back()) + "; the " + std::to_string(run.rows.size()) +
                    " rows before it are plotted, and there are no flux tables.");
    }
  }
  if (run.cut) {
    std::string s = "The results file stops at line " + std::to_string(run.cut_line) +
                    (run.cut_inside_line ? ", in the middle of that line" : "") +
                    ", as a run stopped by a fault leaves it; ";
    if (run.rows.empty()) {
      s += "it holds no complete row.";
    } else if (!run.net) {
      s += "the complete rows are plotted.";
    } else {
      s += "what it holds is plotted.";
    }
    out.push_back(s);
  }
  if (!run.rows.empty()) {
    std::string absent;
    for (int ion = 0; ion < 4; ++ion) {
      if (!run.rows.front().mu[ion])
        absent += (absent.empty() ? "" : ", ") + std::string(kIonNames[ion]);
    }
    if (!absent.empty()) {
      out.push_back("Not in the medium: " + absent +
                    " (written as 0 in the table's potential-difference columns).");
    }
  }
  if (run.low_t && run.low_na) {
    out.push_back("LOW SODIUM: the cell Na fell to " + fixed(*run.low_na, 4) +
                  " at t = " + short_value(fixed(*run.low_t, 4)) + ", marked on the Na curve.");
  }
  if (run.echo && run.echo->hp < 1) {
    out.push_back("hp is below 1: no time step was taken, so every row shows the starting state.");
  }
  if (times.rebuilt) {
    out.push_back("Times are row x hp x 0.1: the table prints t rounded to whole numbers.");
  }
  return out;
}

}  // namespace

RowTimes row_times(const RunResults& run) {
  RowTimes times;
  for (const TrajectoryRow& row : run.rows)
    times.t.push_back(row.t);
  if (!run.echo || run.echo->hp < 1) return times;
  std::vector<double> rebuilt;
  for (std::size_t i = 0; i < run.rows.size(); ++i) {
    const double t = static_cast<double>(i) * static_cast<double>(run.echo->hp) / 10.0;
    if (std::fabs(t - run.rows[i].t) > 0.5 + 1e-6) return times;
    rebuilt.push_back(t);
  }
  times.rebuilt = rebuilt != times.t;
  times.t = rebuilt;
  return times;
}

std::string render_figure(const RunResults& run, std::string_view source) {
  const RowTimes times = row_times(run);
  const std::vector<std::string> header_notes = notes(run, times);

  std::string title = "Cell ion and water balance";
  if (run.echo) {
    const ParameterEcho& e = *run.echo;
    title += ": medium Na " + short_value(e.na0_text) + ", K " + short_value(e.k0_text) + ", Cl " +
             short_value(e.cl0_text) + ", Li " + short_value(e.l0_text) + ", B0 " +
             short_value(e.B0_text) + "; hp = " + std::to_string(e.hp);
  } else {
    title += " (the file ends before the parameter echo: medium not known)";
  }
  const std::string subtitle = std::string(source) + "  |  " + row_span(run, times) +
                               "  |  U in mV; concentrations in the units of the data file";

  const double notes_top = 84;
  const double top = notes_top + 19 * static_cast<double>(header_notes.size()) + 8;
  const double height = top + kTopRowHeight + kGap + kBottomRowHeight + 12;

  Svg svg;
  svg.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  svg.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
          num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
          "\" font-family=\"" + kFont + "\">\n");
  svg.raw("<title>" + escape(title) + "</title>\n");
  svg.rect(0, 0, kWidth, height, "fill=\"#fafafa\"");
  svg.text(
      kMargin, 38, title,
      std::string("class=\"title\" font-size=\"22\" font-weight=\"bold\" fill=\"") + kInk + "\"");
  svg.text(kMargin, 64, subtitle, std::string("font-size=\"14\" fill=\"") + kMuted + "\"");
  for (std::size_t i = 0; i < header_notes.size(); ++i) {
    svg.text(kMargin, notes_top + 4 + 19 * static_cast<double>(i), header_notes[i],
             std::string("class=\"note\" font-size=\"14\" fill=\"") + kWarning + "\"");
  }

  const auto column = [&](const std::function<double(const TrajectoryRow&)>& get) {
    std::vector<double> v;
    for (const TrajectoryRow& row : run.rows)
      v.push_back(get(row));
    return v;
  };
  const std::optional<double> stop_at =
      run.search_failed && !times.t.empty() ? std::optional<double>(times.t.back()) : std::nullopt;
  const std::string empty_message =
      run.search_failed ? "no rows (diapazon not found)" : "no complete rows";

  const double panel_w = (kWidth - 2 * kMargin - 2 * kGap) / 3;
  const std::array<Box, 3> top_row = {
      Box{kMargin, top, panel_w, kTopRowHeight},
      Box{kMargin + panel_w + kGap, top, panel_w, kTopRowHeight},
      Box{kMargin + 2 * (panel_w + kGap), top, panel_w, kTopRowHeight}};
  const double bottom_y = top + kTopRowHeight + kGap;

  LinePanel potential{"potential", "Membrane potential", "U (mV)", {}, {},
                      stop_at,     empty_message,        ""};
  potential.series.push_back(
      {"U", "U", kPotentialColour, column([](const TrajectoryRow& r) { return r.U_mV; })});
  draw_line_panel(svg, top_row[0], potential, times.t);

  LinePanel ions{
      "concentrations", "Cell Na, K and Cl", "concentration", {}, {}, stop_at, empty_message, ""};
  ions.from_zero = true;
  ions.series.push_back(
      {"na", "Na", kIonColours[kNa], column([](const TrajectoryRow& r) { return r.na; })});
  ions.series.push_back(
      {"k", "K", kIonColours[kK], column([](const TrajectoryRow& r) { return r.k; })});
  ions.series.push_back(
      {"cl", "Cl", kIonColours[kCl], column([](const TrajectoryRow& r) { return r.cl; })});
  if (run.low_t && run.low_na) {
    ions.low_sodium = Marker{
        *run.low_t, *run.low_na,
        "LOW SODIUM t=" + short_value(fixed(*run.low_t, 4)) + " na=" + fixed(*run.low_na, 4)};
  }
  draw_line_panel(svg, top_row[1], ions, times.t);

  LinePanel lithium{
      "lithium", "Cell Li, on its own scale", "Li concentration", {}, {}, stop_at, empty_message,
      ""};
  lithium.from_zero = true;
  lithium.series.push_back(
      {"l", "Li", kIonColours[kLi], column([](const TrajectoryRow& r) { return r.l; })});
  if (!run.rows.empty() && std::all_of(run.rows.begin(), run.rows.end(),
                                       [](const TrajectoryRow& r) { return r.l == 0; })) {
    lithium.note = "no Li in the cell";
  }
  draw_line_panel(svg, top_row[2], lithium, times.t);

  LinePanel volume{"volume", "Relative volume", "(V/A)*1000", {}, {}, stop_at, empty_message, ""};
  volume.series.push_back({"(V/A)*1000", "(V/A)*1000", kVolumeColour,
                           column([](const TrajectoryRow& r) { return r.va1000; })});
  draw_line_panel(svg, Box{kMargin, bottom_y, panel_w, kBottomRowHeight}, volume, times.t);

  draw_flux_panel(
      svg, Box{kMargin + panel_w + kGap, bottom_y, 2 * panel_w + kGap, kBottomRowHeight}, run);
  svg.raw("</svg>\n");
  return svg.out;
}

}  // namespace cbplot
