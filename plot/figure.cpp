/*
 * Turns the results of one run into an SVG drawing. draw_results parses the first input and hands
 * it to results_figure, which settles the row times first, because the notes, subtitle, tooltips
 * and time axis are built from them. The chosen panels become LinePanel values, and a grid is
 * measured, possibly several times, before anything but the heading is drawn. The flux bars stand
 * outside that list: plan_bars fixes their legend and layout for a width, and draw_flux_panel must
 * get a box of that same width.
 */
#include "plot/figure.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "plot/lines.hpp"
#include "plot/pathways.hpp"
#include "plot/text.hpp"
#include "run/results_layout.hpp"

namespace cbplot {

namespace {

// A printed value without the zeros that only fill its decimals.
std::string short_value(std::string text) {
  // Without a decimal point the zeros carry value, so "100" stays as it is, while "0.150" becomes
  // "0.15".
  if (text.find('.') != std::string::npos) {
    while (text.ends_with('0'))
      text.pop_back();
    // The loop above stops at the point, so zeros before it survive: "10.00" shrinks to "10." and
    // then to "10".
    if (text.ends_with('.')) text.pop_back();
  }
  return text.empty() ? "0" : text;
}

bool is_zero(double v) {
  // Half a unit of the fourth decimal, the precision of the flux tooltips: 0.00004 counts as no
  // flux, 0.00006 as a flux.
  return std::fabs(v) < 5e-5;
}

// times must come from row_times for the same run: it holds one time per row, so the check for
// empty rows also guards front() and back(). A single row gives "1 row, t = 0" with no end time.
std::string row_span(const RunResults& run, const RowTimes& times) {
  if (run.rows.empty()) return "no trajectory rows";
  std::string s = std::to_string(run.rows.size()) + (run.rows.size() == 1 ? " row" : " rows");
  s += ", t = " + brief(times.t.front());
  if (times.t.back() != times.t.front()) s += " to " + brief(times.t.back());
  return s;
}

// The conditions are independent, so several notes can appear together, in the order tested here.
// Wherever a row or the last time is read, the rows have been found non-empty first.
std::vector<std::string> notes(const RunResults& run, const RowTimes& times) {
  std::vector<std::string> out;
  if (run.bad_initial_data) {
    out.push_back(
        "BAD INITIAL DATA: a starting concentration or the volume was not positive; the run went "
        "on regardless.");
  }
  if (run.search_failed) {
    // The last time exists only if a row was read, so a search that failed at the very start needs
    // its own wording.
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
    // Three outcomes: no complete row, rows but no net flux table, or rows and that table, where
    // the note claims no more than that the content is plotted.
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
      // The first row alone decides: an ion whose mu entry tests false there is listed as absent
      // for the whole run.
      if (!run.rows.front().mu[ion])
        absent += (absent.empty() ? "" : ", ") + std::string(kIonNames[ion]);
    }
    if (!absent.empty()) {
      out.push_back("Not in the medium: " + absent +
                    " (written as 0 in the table's potential-difference columns).");
    }
  }
  // Both values are needed here and in the panel code, so the note and the mark on the curve
  // appear under the same condition, provided a panel with Na is chosen.
  if (run.low_t && run.low_na) {
    out.push_back("LOW SODIUM: the cell Na fell to " + fixed(*run.low_na, 4) +
                  " at t = " + short_value(fixed(*run.low_t, 4)) + ", marked on the Na curve.");
  }
  // row_times applies the same limit and keeps the printed times in this case, so this note and
  // the one on rebuilt times exclude each other.
  if (run.echo && run.echo->hp < 1) {
    out.push_back("hp is below 1: no time step was taken, so every row shows the starting state.");
  }
  if (times.rebuilt) {
    out.push_back("Times are row x hp x 0.1: the table prints t rounded to whole numbers.");
  }
  return out;
}

// The bars of each ion's net flux by pathway, with the one-way fluxes (from
// efflux up to influx) as pale boxes behind them.
struct FluxBars {
  std::vector<int> shown, hidden;  // pathways that carry something, and the rest
  // Height to keep free under the bars, including the line that names the hidden pathways.
  double legend_h = 0;
  // Either 4, one row of groups, or 2, two rows; results_figure derives the height of the bars
  // from it.
  std::size_t groups_per_row = 4;
};

// Settles what the flux panel needs before its height is known. The width passed in must be that
// of the box drawn later, since the legend wraps by it and legend_h would otherwise reserve the
// wrong height.
FluxBars plan_bars(const RunResults& run, double width, const Look& look) {
  FluxBars bars;
  // Without net fluxes the defaults stand: no legend and one row of groups, which is enough room
  // for the message drawn instead.
  if (!run.net) return bars;
  const bool one_way = run.influx && run.efflux;
  for (int c = 0; c < kPathways; ++c) {
    bool any = false;
    for (int ion = 0; ion < 4; ++ion) {
      // One-way fluxes count too, because they can cancel: influx 1.2 and efflux -1.2 give a net
      // of 0, yet the pathway is busy and must stay visible. One ion with a flux keeps the pathway
      // for all four.
      any = any || !is_zero((*run.net)[ion][c]) ||
            (one_way && (!is_zero((*run.influx)[ion][c]) || !is_zero((*run.efflux)[ion][c])));
    }
    (any ? bars.shown : bars.hidden).push_back(c);
  }
  std::vector<LegendEntry> entries;
  for (int c : bars.shown)
    entries.push_back(
        {std::string(kPathwayNames[c]) + " (" + std::string(kPathwayMeanings[c]) + ")",
         style::kPathwayColours[c], "", true});
  // The extra 1.4 note heights hold the "Not shown" line, which draw_flux_panel writes below the
  // entries.
  bars.legend_h = legend_height(entries, width, look) + (bars.hidden.empty() ? 0 : look.note * 1.4);
  bars.groups_per_row = width >= 400 ? 4 : 2;
  return bars;
}

// Lays the panel out from both ends: title and explanation push down from the top, the legend is
// reserved at the bottom, and the ion groups share what is left between them.
void draw_flux_panel(Svg& svg, const Box& box, const RunResults& run, const FluxBars& bars) {
  const Look& look = svg.look;
  svg.raw("<g class=\"panel\" data-panel=\"flux\">\n");
  // Three cases: no OSOR line in the file gives no text at all, a line without a number says so,
  // and a number is shown with two decimals.
  const std::string osor = !run.osor_line ? ""
                           : run.osor     ? "OSOR " + fixed(*run.osor, 2)
                                          : "OSOR: no value";
  // The OSOR text sits at the right of the title's line, so its width plus a little air is taken
  // off the room the title may fill.
  const double osor_w = osor.empty() ? 0 : text_width(osor, look.label) + look.label;
  svg.text(box.x, box.y + look.panel_title * 1.05,
           fitted("Net flux of each ion by pathway, at the end of the run", box.w - osor_w,
                  look.panel_title, true),
           look.panel_title, "font-weight=\"bold\" " + fill(style::kInk));
  if (!osor.empty()) {
    svg.text(box.right(), box.y + look.panel_title * 1.05, osor, look.label,
             "class=\"osor\" text-anchor=\"end\" " + fill(style::kInk));
  }
  // Baseline of the current line of explanation. It moves down as the text wraps, and the groups
  // start below the last one, so a narrow box gives height from the bars to the text.
  double explain_y = box.y + look.panel_title * 1.4 + look.note * 1.2;
  const std::vector<std::string> explained =
      wrap(run.influx && run.efflux
               ? "positive = into the cell; solid bar: net flux; pale box: one-way fluxes, from "
                 "efflux up to influx"
               : "positive = into the cell; solid bar: net flux",
           box.w, look.note);
  for (std::size_t i = 0; i < explained.size(); ++i) {
    if (i > 0) explain_y += look.note * 1.35;
    svg.text(box.x, explain_y, explained[i], look.note, fill(style::kMuted));
  }

  // Leaving here keeps the code below from reading an empty net table. The group opened at the top
  // has to be closed on this path as well.
  if (!run.net) {
    std::string why = run.search_failed ? "The run ended with \"diapazon not found\" before the "
                                          "pathway tables: no fluxes to show."
                                        : "The results file ends before the pathway tables: no "
                                          "fluxes to show.";
    for (const std::string& line : wrap(why, box.w, look.note))
      svg.text(box.x + box.w / 2, box.y + box.h / 2, line, look.note,
               "text-anchor=\"middle\" " + fill(style::kWarning));
    svg.raw("</g>\n");
    return;
  }
  const FluxTable& net = *run.net;
  const bool one_way = run.influx && run.efflux;
  // The heading's group ends here, so that the group of each ion becomes its sibling and not its
  // child.
  svg.raw("</g>\n");

  const std::size_t per_row = bars.groups_per_row;
  // Division rounded up: 4 groups at 4 per row give (4 + 3) / 4 = 1 row, at 2 per row (4 + 1) / 2
  // = 2 rows.
  const std::size_t group_rows = (4 + per_row - 1) / per_row;
  const double groups_top = explain_y + look.note * 0.8;
  const double groups_bottom = box.bottom() - bars.legend_h - look.label * 0.6;
  const double row_h = (groups_bottom - groups_top) / static_cast<double>(group_rows);
  const double group_width = box.w / static_cast<double>(per_row);
  for (int ion = 0; ion < 4; ++ion) {
    svg.raw(std::string("<g class=\"panel\" data-panel=\"flux-") + kIonNames[ion] + "\">\n");
    // The range starts from zero on both sides, so the zero line lies within the axis even when
    // the fluxes of an ion share one sign. Each ion gets its own range, so bar heights do not
    // compare between groups.
    double lo = 0;
    double hi = 0;
    for (int c : bars.shown) {
      lo = std::min(lo, net[ion][c]);
      hi = std::max(hi, net[ion][c]);
      if (one_way) {
        lo = std::min({lo, (*run.influx)[ion][c], (*run.efflux)[ion][c]});
        hi = std::max({hi, (*run.influx)[ion][c], (*run.efflux)[ion][c]});
      }
    }
    const double group_h = row_h - look.tick - look.label * 1.6;
    const Axis axis = make_axis(lo, hi, ticks_for(group_h, look, 5));
    const double left = tick_label_width(axis, look) + look.tick * 0.5;
    // Quotient and remainder of the ion's index give its row and column: with 2 per row, ion 3
    // lands in row 1, column 1.
    const double top =
        groups_top + row_h * static_cast<double>(static_cast<std::size_t>(ion) / per_row);
    const Box plot{
        box.x + group_width * static_cast<double>(static_cast<std::size_t>(ion) % per_row) + left,
        top + look.tick * 0.5, group_width - left - look.tick,
        row_h - look.tick * 0.5 - look.label * 1.6};
    // The bottom edge comes first because SVG's y grows downwards: the low end of the axis belongs
    // to the larger coordinate.
    const Scale y{axis, plot.bottom(), plot.y};
    svg.rect(plot.x, plot.y, plot.w, plot.h, "fill=\"#ffffff\" " + stroke("#bbbbbb", look.grid));
    draw_y_ticks(svg, y, plot.x, plot.right(), true);
    svg.line(plot.x, y(0), plot.right(), y(0), stroke("#444444", look.thin * 1.5));
    svg.text(plot.x + plot.w / 2, plot.bottom() + look.label * 1.3, kIonNames[ion], look.label,
             "text-anchor=\"middle\" font-weight=\"bold\" " +
                 fill(style::kIonColours[static_cast<std::size_t>(ion)]));
    // A pathway is shown when it carries a flux for some ion, so another ion can have nothing but
    // zeros in its group.
    if (lo == 0 && hi == 0) {
      svg.text(plot.x + plot.w / 2, plot.y + look.note * 1.4, "no flux", look.note,
               "text-anchor=\"middle\" " + fill(style::kMuted));
    }

    // With no pathway to show the division would be by zero; the slot is then unused, as the loop
    // below does not run.
    const double slot =
        bars.shown.empty() ? plot.w : plot.w / static_cast<double>(bars.shown.size());
    for (std::size_t i = 0; i < bars.shown.size(); ++i) {
      const int c = bars.shown[i];
      const double centre = plot.x + slot * (static_cast<double>(i) + 0.5);
      const std::string_view colour = style::kPathwayColours[static_cast<std::size_t>(c)];
      std::string tooltip = std::string(kIonNames[ion]) + ", " + kPathwayNames[c] + " (" +
                            std::string(kPathwayMeanings[static_cast<std::size_t>(c)]) + "): net " +
                            fixed(net[ion][c], 4);
      if (one_way) {
        const double in = (*run.influx)[ion][c];
        const double out = (*run.efflux)[ion][c];
        tooltip += ", influx " + fixed(in, 4) + ", efflux " + fixed(out, 4);
        // Zero is included so that the box touches the zero line even if both fluxes have one
        // sign. Influx 2 and efflux -1.5 give a box from -1.5 to 2; influx 2 and efflux 0.5 give
        // one from 0 to 2.
        const double top_v = std::max({0.0, in, out});
        const double bottom_v = std::min({0.0, in, out});
        const double w = slot * 0.86;
        // Drawn before the net bar, which is narrower (0.5 of the slot against 0.86) and so lies
        // on top with the pale box visible on both sides.
        svg.rect(centre - w / 2, y(top_v), w, y(bottom_v) - y(top_v),
                 "class=\"one-way\" data-pathway=\"" + std::string(kPathwayNames[c]) + "\" " +
                     fill(colour) + " fill-opacity=\"0.28\" " + stroke(colour, look.grid),
                 tooltip);
      }
      const double v = net[ion][c];
      const double w = slot * 0.5;
      // A rectangle hangs down from its upper edge and may not have a negative height. For v = 0.8
      // the edge is y(0.8), for v = -0.8 it is y(0), and fabs gives the height in both cases.
      svg.rect(
          centre - w / 2, y(std::max(0.0, v)), w, std::fabs(y(v) - y(0)),
          "class=\"net\" data-pathway=\"" + std::string(kPathwayNames[c]) + "\" " + fill(colour),
          tooltip);
    }
    // The axis line follows the bars so that they cannot cover it.
    svg.line(plot.x, plot.y, plot.x, plot.bottom(), stroke(style::kFrame, look.thin));
    svg.raw("</g>\n");
  }

  // The shown pathways' legend, then what was left out.
  std::vector<LegendEntry> entries;
  // These texts must match the ones plan_bars measured; if they differ, the legend no longer fits
  // the height reserved for it.
  for (int c : bars.shown)
    entries.push_back({std::string(kPathwayNames[c]) + " (" +
                           std::string(kPathwayMeanings[static_cast<std::size_t>(c)]) + ")",
                       style::kPathwayColours[static_cast<std::size_t>(c)], "", true});
  const double legend_top = box.bottom() - bars.legend_h;
  const double entries_h = legend_height(entries, box.w, look);
  draw_legend(svg, box.right(), legend_top, box.w, entries);
  if (!bars.hidden.empty()) {
    std::string names;
    for (int c : bars.hidden)
      names += (names.empty() ? "" : ", ") + std::string(kPathwayNames[c]);
    svg.text(box.x, legend_top + entries_h + look.note * 1.1,
             "Not shown, no flux for any ion: " + names, look.note, fill(style::kMuted));
  }
}

}  // namespace

bool looks_like_results(std::string_view text) {
  // With no line end in the text, find_first_of gives npos and the whole text is the first line.
  const std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  // An empty first line passes only if nothing but line ends follows; a blank line before other
  // text is refused.
  if (first.empty()) return text.find_first_not_of("\r\n") == std::string_view::npos;
  // The header is compared without its trailing blanks, so a file that lost them still matches.
  const std::string_view header =
      cb::layout::kTableHeader.substr(0, cb::layout::kTableHeader.find_last_not_of(' ') + 1);
  for (std::string_view start : {cb::layout::kBadInitialData, cb::layout::kSearchFailed, header}) {
    // Tested both ways: a full line may go on after the known start, and a file cut inside its
    // first line holds just a beginning of it.
    if (first.starts_with(start) || start.starts_with(first)) return true;
  }
  return false;
}

RowTimes row_times(const RunResults& run) {
  RowTimes times;
  for (const TrajectoryRow& row : run.rows)
    times.t.push_back(row.t);
  // Without a usable hp nothing can be rebuilt, and the printed times are returned with rebuilt
  // left false.
  if (!run.echo || run.echo->hp < 1) return times;
  std::vector<double> rebuilt;
  for (std::size_t i = 0; i < run.rows.size(); ++i) {
    const double t = static_cast<double>(i) * static_cast<double>(run.echo->hp) / 10.0;
    // Rounding to whole numbers moves a time by at most 0.5; the small extra absorbs
    // floating-point error. With hp = 2, row 3 is at 0.6 and printed as 1, a difference of 0.4. A
    // single row that does not fit discards the rebuilt times for all rows.
    if (std::fabs(t - run.rows[i].t) > 0.5 + 1e-6) return times;
    rebuilt.push_back(t);
  }
  // Must be compared before the next line overwrites the printed times. With hp = 10 the rebuilt
  // times 0, 1, 2 equal printed ones, so rebuilt stays false and no note appears.
  times.rebuilt = rebuilt != times.t;
  times.t = rebuilt;
  return times;
}

// Builds the figure in a fixed order: texts, panels, heading, grid, drawing. The heading comes
// before the grid because its height decides how much is left for the panels. Unknown panels and a
// height that is too low end in an OptionError.
Drawing results_figure(const RunResults& run, const std::string& source,
                       const FigureOptions& options) {
  const RowTimes times = row_times(run);
  Heading heading;
  heading.notes = notes(run, times);

  std::string title = "Cell ion and water balance";
  if (run.echo) {
    const ParameterEcho& e = *run.echo;
    title += ": medium Na " + short_value(e.na0_text) + ", K " + short_value(e.k0_text) + ", Cl " +
             short_value(e.cl0_text) + ", Li " + short_value(e.l0_text) + ", B0 " +
             short_value(e.B0_text) + "; hp = " + std::to_string(e.hp);
  } else {
    title += " (the file ends before the parameter echo: medium not known)";
  }
  heading.title = options.shown_title(title);
  // The subtitle goes with the automatic title: it is dropped when the caller set a title or when
  // the title shown is empty.
  if (!options.title && !heading.title.empty()) {
    heading.subtitle = source + "  |  " + row_span(run, times) +
                       "  |  U in mV; concentrations in the units of the data file";
  }

  // Gives one value per row in row order, which keeps the result parallel to times.t.
  const auto column = [&](const std::function<double(const TrajectoryRow&)>& get) {
    std::vector<double> v;
    for (const TrajectoryRow& row : run.rows)
      v.push_back(get(row));
    return v;
  };
  const bool any_li = std::any_of(run.rows.begin(), run.rows.end(),
                                  [](const TrajectoryRow& r) { return r.l != 0; });
  std::vector<PanelChoice> chosen =
      options.panels ? *options.panels : parse_panels("potential,ions,li,volume,fluxes");
  // Position 2 is "li" in the default list above, so the two lines must change together. An
  // explicit choice is left alone, and its Li panel says that there is no Li instead.
  if (!options.panels && !any_li && !run.rows.empty()) chosen.erase(chosen.begin() + 2);

  const std::string empty_message =
      run.search_failed ? "no rows (diapazon not found)" : "no complete rows";
  // values must have one entry per row, because the tooltips pair each with times.t at the same
  // index. The position in tips ties a tooltip text to its point.
  const auto line_of = [&](std::string name, std::string legend, std::string_view colour,
                           std::vector<double> values, std::string unit = "") {
    Line line;
    line.name = std::move(name);
    line.legend = std::move(legend);
    line.colour = colour;
    line.dots = true;
    line.x = times.t;
    line.y = std::move(values);
    for (std::size_t i = 0; i < line.y.size(); ++i) {
      line.tips.push_back(i);
      line.tip_texts.push_back("row " + std::to_string(i) + ": t " + brief(times.t[i]) + ", " +
                               line.name + " " + brief(line.y[i]) + unit);
    }
    return line;
  };

  std::vector<LinePanel> panels;
  bool flux_bars = false;
  for (const PanelChoice& choice : chosen) {
    LinePanel p;
    p.empty = empty_message;
    const std::string& name = choice.name;
    if (name == "potential") {
      p.id = "potential";
      p.title = "Membrane potential";
      p.y_label = "U (mV)";
      p.lines.push_back(line_of("U", "U", style::kPotentialColour,
                                column([](const TrajectoryRow& r) { return r.U_mV; })));
    } else if (name == "ions" || name == "na" || name == "k" || name == "cl") {
      p.id = name == "ions" ? "concentrations" : name;
      p.title = name == "ions" ? "Cell Na, K and Cl"
                               : "Cell " + std::string(kIonNames[name == "na"  ? 0
                                                                 : name == "k" ? 1
                                                                               : 3]);
      p.y_label = "concentration";
      p.from_zero = true;
      if (name == "ions" || name == "na")
        p.lines.push_back(line_of("na", "Na", style::kIonColours[kNa],
                                  column([](const TrajectoryRow& r) { return r.na; })));
      if (name == "ions" || name == "k")
        p.lines.push_back(line_of("k", "K", style::kIonColours[kK],
                                  column([](const TrajectoryRow& r) { return r.k; })));
      if (name == "ions" || name == "cl")
        p.lines.push_back(line_of("cl", "Cl", style::kIonColours[kCl],
                                  column([](const TrajectoryRow& r) { return r.cl; })));
      // The lowest Na need not fall on a printed row, so its value is added to the panel beside
      // the curve's own, and its time widens the time range further down.
      if (run.low_t && run.low_na && (name == "ions" || name == "na")) {
        const double t = *run.low_t;
        const double na = *run.low_na;
        p.also.push_back(na);
        // This runs later, while the panel is drawn, when t and na are out of scope; hence the
        // capture by value.
        p.extra = [t, na](Svg& svg, const Box& plot, const Scale& x, const Scale& y) {
          const Look& look = svg.look;
          const double px = x(t);
          const double py = y(na);
          svg.raw("<g class=\"low-sodium\" data-t=\"" + num(t) + "\" data-na=\"" + fixed(na, 4) +
                  "\">\n");
          svg.line(px, plot.y, px, plot.bottom(),
                   stroke(style::kWarning, look.thin) + dashes("3 3", look.thin));
          svg.raw("<circle cx=\"" + num(px) + "\" cy=\"" + num(py) + "\" r=\"" +
                  num(look.marker * 2.5) + "\" fill=\"none\" " +
                  stroke(style::kWarning, look.thin * 2) + "/>\n");
          const std::string label =
              "LOW SODIUM t=" + short_value(fixed(t, 4)) + " na=" + fixed(na, 4);
          const double width = text_width(label, look.note, true);
          // The label moves to the left only if it overflows on the right and fits on the left. In
          // a plot from 40 to 300, with px = 280 and a width of 100, 390 exceeds 300 and 170 is at
          // least 40, so it goes left.
          const bool left_side = px + 10 + width > plot.right() && px - 10 - width >= plot.x;
          svg.text(left_side ? px - look.note : px + look.note, py - look.note, label, look.note,
                   std::string("text-anchor=\"") + (left_side ? "end" : "start") +
                       "\" font-weight=\"bold\" " + fill(style::kWarning));
          svg.raw("</g>\n");
        };
      }
    } else if (name == "li") {
      p.id = "lithium";
      p.title = "Cell Li, on its own scale";
      p.y_label = "Li concentration";
      p.from_zero = true;
      p.lines.push_back(line_of("l", "Li", style::kIonColours[kLi],
                                column([](const TrajectoryRow& r) { return r.l; })));
      if (!run.rows.empty() && !any_li) p.note = "no Li in the cell";
    } else if (name == "volume") {
      p.id = "volume";
      if (options.volume == FigureOptions::Volume::kRelative) {
        p.title = "Volume relative to the start";
        p.y_label = "V/V0";
        // The first row is the reference, so the curve starts at 1. The 1 for an empty run is a
        // filler that divides nothing.
        const double v0 = run.rows.empty() ? 1 : run.rows.front().va1000;
        p.lines.push_back(line_of("V/V0", "V/V0", style::kVolumeColour,
                                  column([v0](const TrajectoryRow& r) { return r.va1000 / v0; })));
      } else {
        p.title = "Relative volume";
        p.y_label = "(V/A)*1000";
        p.lines.push_back(line_of("(V/A)*1000", "(V/A)*1000", style::kVolumeColour,
                                  column([](const TrajectoryRow& r) { return r.va1000; })));
      }
    } else if (name == "fluxes" && choice.fluxes.empty()) {
      flux_bars = true;
      continue;
    } else {
      throw OptionError("--panels: " + choice.text +
                        " is not a panel of a results file: potential, ions, na, k, cl, li, "
                        "volume, fluxes");
    }
    if (run.search_failed && !times.t.empty()) {
      const double t = times.t.back();
      p.marks.push_back({t, style::kWarning, "class=\"search-failed\"", ""});
      // The low-sodium drawing may already sit in extra. It is copied and called first, otherwise
      // the assignment below would lose it.
      auto previous = p.extra;
      p.extra = [t, previous](Svg& svg, const Box& plot, const Scale& x, const Scale& y) {
        if (previous) previous(svg, plot, x, y);
        const Look& look = svg.look;
        const std::string label = "run ends: diapazon not found";
        const double width = text_width(label, look.note);
        const double px = x(t);
        const double mid = plot.y + plot.h / 2;
        // A nearly opaque backing, drawn before the text so the label stays readable across the
        // curves. The label ends just left of the last row's time.
        svg.rect(px - look.note * 0.8 - width, mid - look.note * 1.1, width + look.note * 0.5,
                 look.note * 1.5, "fill=\"#ffffff\" fill-opacity=\"0.85\" stroke=\"none\"");
        svg.text(px - look.note * 0.5, mid, label, look.note,
                 "text-anchor=\"end\" " + fill(style::kWarning));
      };
    }
    panels.push_back(std::move(p));
  }

  const FigureSize& size = options.size;
  const Look look = style::look_for(size.width);
  Svg svg(look);
  const double m = look.margin;
  const double content_w = size.width - 2 * m;
  double y = draw_heading(svg, heading, m, m, content_w);

  // The extremes are searched for and not taken from the ends, so the range does not depend on the
  // rows being in order of time.
  double t_lo = times.t.empty() ? 0 : *std::min_element(times.t.begin(), times.t.end());
  double t_hi = times.t.empty() ? 1 : *std::max_element(times.t.begin(), times.t.end());
  if (run.low_t) {
    t_lo = std::min(t_lo, *run.low_t);
    t_hi = std::max(t_hi, *run.low_t);
  }
  // The axis includes zero, and a run with one row at t = 0 gets the range 0 to 1 instead of an
  // empty one.
  t_lo = std::min(0.0, t_lo);
  if (t_hi <= t_lo) t_hi = t_lo + 1;

  // Line panels in a grid; the bars take the rest of the last row, or a row.
  // As many columns as the width holds, or more where an asked height is too
  // low for the panels stacked.
  struct Grid {
    // left_in_last counts the free cells at the end of the last row; below, lefts has one entry
    // per panel and row_headers one per row.
    std::size_t columns = 1, rows = 0, left_in_last = 0;
    double cell_w = 0, plot_h = 0, bars_h = 0;
    bool bars_beside = false;
    FluxBars bars;
    std::vector<Axis> y_axes;
    std::vector<double> lefts, row_headers;
  };
  const double gap = look.gap * 1.5;
  // Measures a layout for a number of columns without drawing, so it can be called again with more
  // columns.
  const auto grid_of = [&](std::size_t columns) {
    Grid g;
    g.columns = columns;
    g.cell_w = (content_w - gap * static_cast<double>(columns - 1)) / static_cast<double>(columns);
    // Rounded up: 4 panels in 3 columns need (4 + 2) / 3 = 2 rows and leave 3 * 2 - 4 = 2 cells
    // free, enough for the bars to stand beside the last panel.
    g.rows = (panels.size() + columns - 1) / columns;
    g.left_in_last = panels.empty() ? columns : columns * g.rows - panels.size();
    g.bars_beside = flux_bars && columns >= 3 && g.left_in_last >= 2 && !size.height;
    // Beside the panels there are 3 columns with 2 free, so the width is two cells and the one gap
    // between them, the same as that of the box passed to draw_flux_panel.
    g.bars = plan_bars(
        run, g.bars_beside ? g.cell_w * static_cast<double>(g.left_in_last) + gap : content_w,
        look);
    g.row_headers.assign(g.rows, 0);
    for (std::size_t i = 0; i < panels.size(); ++i) {
      g.y_axes.push_back(y_axis_of(panels[i], 5));
      g.lefts.push_back(left_room(g.y_axes.back(), look));
      // The tallest header in a row holds for the whole row, so that its plots line up.
      g.row_headers[i / columns] =
          std::max(g.row_headers[i / columns],
                   header_height(panels[i], g.cell_w - g.lefts.back() - look.tick, look));
    }
    // Half the cell's width within limits: a cell of 230 gives 115, one of 400 gives 170. An asked
    // height replaces this value below.
    g.plot_h = std::clamp(g.cell_w * 0.5, 60.0, 170.0);
    // The bars' own rows of groups, their titles and their legend.
    const double group_rows = g.bars.groups_per_row == 4 ? 1 : 2;
    const double bars_fixed = g.bars.legend_h + look.panel_title * 1.6 + look.note * 3.9 +
                              group_rows * (look.label * 1.6 + look.tick);
    g.bars_h = bars_fixed + group_rows * std::max(g.plot_h * 0.8, look.label * 6);
    if (size.height) {
      double fixed_h = 0;
      for (std::size_t r = 0; r < g.rows; ++r)
        fixed_h += g.row_headers[r] + bottom_room(look, true) + look.gap;
      const double bars_share = flux_bars && !g.bars_beside ? 0.7 * group_rows : 0;
      // Solves for the plot height once the fixed parts are taken off. Bars in their own row count
      // as 0.7 of a plot per row of groups: 2 panel rows and 1 group row share the rest by 2.7.
      // The result can be negative, which the check after the loop catches.
      g.plot_h = (*size.height - y - m - fixed_h - (flux_bars && !g.bars_beside ? bars_fixed : 0)) /
                 (static_cast<double>(g.rows) + bars_share);
    }
    return g;
  };
  // At least 1, since clamp needs an upper limit no lower than its lower one even when only the
  // bars were chosen.
  const std::size_t most_columns =
      std::max<std::size_t>(1, std::min<std::size_t>(3, panels.size()));
  Grid grid =
      grid_of(std::clamp<std::size_t>(static_cast<std::size_t>(content_w / 230), 1, most_columns));
  // More columns mean fewer rows and so taller plots; the search ends once they are high enough or
  // the columns run out.
  while (size.height && grid.plot_h < look.tick * 4 && grid.columns < most_columns)
    grid = grid_of(grid.columns + 1);
  if (size.height && grid.plot_h < look.tick * 4) {
    throw OptionError(
        "--size: the figure is too low for its panels (choose fewer with --panels, or a greater "
        "height)");
  }
  const std::size_t columns = grid.columns;
  const std::size_t rows = grid.rows;
  const std::size_t left_in_last = grid.left_in_last;
  const double cell_w = grid.cell_w;
  const double plot_h = grid.plot_h;
  const double bars_h = grid.bars_h;
  const bool bars_beside = grid.bars_beside;
  const FluxBars& bars = grid.bars;
  std::vector<Axis> y_axes = grid.y_axes;
  // The axes are made again now that the height is known, as a low plot may hold fewer ticks. The
  // left margins stay as measured.
  for (std::size_t i = 0; i < panels.size(); ++i)
    y_axes[i] = y_axis_of(panels[i], ticks_for(plot_h, look, 5));
  const std::vector<double>& lefts = grid.lefts;
  const std::vector<double>& row_headers = grid.row_headers;

  double row_top = y;
  for (std::size_t r = 0; r < rows; ++r) {
    const double header = row_headers[r];
    for (std::size_t i = r * columns; i < std::min(panels.size(), (r + 1) * columns); ++i) {
      const double cell_x = m + static_cast<double>(i % columns) * (cell_w + gap);
      const Box plot{cell_x + lefts[i], row_top + header, cell_w - lefts[i] - look.tick, plot_h};
      // About one tick per 60 units of width: a plot 300 wide asks for 5, with 3 and 6 as the
      // limits.
      const Scale x{
          ending_at(make_axis(t_lo, t_hi, std::clamp(static_cast<int>(plot.w / 60), 3, 6)), t_hi),
          plot.x, plot.right()};
      draw_line_panel(svg, plot, x, y_axes[i], panels[i], true, options.time_label());
    }
    double row_bottom = row_top + header + plot_h + bottom_room(look, true);
    if (r + 1 == rows && bars_beside) {
      row_bottom = std::max(row_bottom, row_top + bars_h);
      // Skips the cells the last panels use: with 3 columns and 2 free, the bars start at the
      // second column. The taller of the two sets the end of the row.
      const double bx = m + static_cast<double>(columns - left_in_last) * (cell_w + gap);
      draw_flux_panel(svg, Box{bx, row_top, size.width - m - bx, row_bottom - row_top}, run, bars);
    }
    row_top = row_bottom + look.gap;
  }
  if (flux_bars && !bars_beside) {
    // With an asked height the bars fill what remains down to the margin; otherwise they get the
    // height worked out in grid_of.
    const double h = size.height ? *size.height - m - row_top : bars_h;
    draw_flux_panel(svg, Box{m, row_top, content_w, h}, run, bars);
    row_top += h + look.gap;
  }
  // The gap added after the last row is taken back before the bottom margin is added.
  const double height = size.height.value_or(row_top - look.gap + m);
  return make_drawing(size, height, options.document_title(title), svg.out);
}

Drawing draw_results(const std::vector<Input>& inputs, const FigureOptions& options) {
  RunResults results;
  try {
    results = read_results(inputs.at(0).text);
  } catch (const ResultsFormatError& error) {
    // Index 0 names the input at fault, and the reader's line number is passed on so the message
    // can point into the file.
    throw InputError(0, error.line(), error.what());
  }
  return results_figure(results, inputs[0].source, options);
}

}  // namespace cbplot
