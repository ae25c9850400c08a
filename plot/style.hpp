#pragma once
// The look of every figure: colours safe for colour-blind readers, the named
// sizes, and type and line sizes for a figure's width. The Python package
// draws with these same tables (its module exports them), so that a figure
// made there matches one made by cellbalance-plot.

#include <array>
#include <string_view>

#include "model/names.hpp"

namespace cbplot::style {

// Colours of Okabe and Ito for the ions, in the order of the table of names.
inline constexpr std::array<std::string_view, cb::kIons> kIonColours = {"#d55e00", "#0072b2",
                                                                        "#009e73", "#cc79a7"};
inline constexpr std::string_view kPotentialColour = "#222222";
inline constexpr std::string_view kVolumeColour = "#5b4b8a";

// Overlaid courses, in turn: a colour each and a dash pattern each (in line
// widths), so that they stay apart in grey print too.
inline constexpr std::array<std::string_view, 7> kSeriesColours = {
    "#000000", "#d55e00", "#0072b2", "#009e73", "#e69f00", "#cc79a7", "#56b4e9"};
inline constexpr std::array<std::string_view, 4> kSeriesDashes = {"", "4 2", "1 1.5",
                                                                  "5 1.5 1 1.5"};

// Pathways, in the order of the table of names: Tol's muted scheme, told
// apart with every common deficiency. A pathway added to the table needs its
// colour here.
inline constexpr std::array<std::string_view, 10> kPathwayColours = {
    "#332288", "#88ccee", "#ddcc77", "#cc6677", "#882255",
    "#117733", "#44aa99", "#999933", "#aa4499", "#bbbbbb"};
static_assert(kPathwayColours.size() == cb::kPathways);

// Heat maps: a perceptually even sequential map that stays readable in grey
// and to colour-blind readers, at ten even steps from low to high.
inline constexpr std::array<std::string_view, 10> kHeatMap = {
    "#440154", "#482878", "#3e4989", "#31688e", "#26828e",
    "#1f9e89", "#35b779", "#6ece58", "#b5de2b", "#fde725"};
// Cells of a map that have no value (no steady state there).
inline constexpr std::string_view kNoValue = "#d9d9d9";

inline constexpr std::string_view kInk = "#222222";
inline constexpr std::string_view kMuted = "#555555";
inline constexpr std::string_view kWarning = "#b3261e";
inline constexpr std::string_view kGrid = "#e4e4e4";
inline constexpr std::string_view kFrame = "#666666";
inline constexpr std::string_view kBoundary = "#6a5d8c";
inline constexpr std::string_view kStageTint = "#f2f1f7";
inline constexpr std::array<std::string_view, 2> kBandFills = {"#e9e7f2", "#f6f5fa"};
inline constexpr std::string_view kBackground = "#ffffff";

inline constexpr std::string_view kFont = "DejaVu Sans, Verdana, Arial, Helvetica, sans-serif";

inline constexpr double kPointsPerInch = 72;
inline constexpr double kMillimetresPerInch = 25.4;
inline constexpr double kPixelsPerInch = 96;  // a CSS pixel

// The named sizes; widths in millimetres.
struct NamedSize {
  std::string_view name;
  double width_mm;
  std::string_view what;
};
inline constexpr std::array<NamedSize, 3> kSizes = {{
    {"single", 85, "one journal column, 85 mm"},
    {"double", 175, "the full page width, 175 mm"},
    {"screen", 1280 / kPixelsPerInch* kMillimetresPerInch, "1280 pixels wide, for a screen"},
}};
// A PNG's resolution unless --dpi says otherwise: print sizes at 300 dots
// per inch, the screen size at one dot per CSS pixel.
inline constexpr double kPrintDpi = 300;
inline constexpr double kScreenDpi = kPixelsPerInch;

// Type and line sizes in points for a figure's width in points.
struct Look {
  double width;
  double tick, label, legend, panel_title, title, note;  // font sizes
  double line, thin, grid, marker;                       // line widths, the radius of a dot
  double margin, gap;                                    // around the figure, between panels
};

// The looks at the three named widths; other widths lie between (or take the
// nearest). Axis labels are 8 and 9 points at the print sizes.
inline constexpr std::array<Look, 3> kLooks = {{
    {85 / kMillimetresPerInch * kPointsPerInch, 7, 8, 7, 8.5, 10, 7, 1.0, 0.5, 0.35, 1.4, 4, 7},
    {175 / kMillimetresPerInch * kPointsPerInch, 8, 9, 8, 9.5, 11, 8, 1.2, 0.6, 0.4, 1.7, 6, 9},
    {960, 9.75, 10.5, 10.5, 12, 16.5, 10.5, 1.6, 0.75, 0.75, 2.4, 22.5, 12},
}};

constexpr Look look_for(double width) {
  std::size_t i = 1;
  while (i + 1 < kLooks.size() && width > kLooks[i].width)
    ++i;
  const Look& a = kLooks[i - 1];
  const Look& b = kLooks[i];
  double f = (width - a.width) / (b.width - a.width);
  f = f < 0 ? 0 : f > 1 ? 1 : f;
  const auto mix = [f](double x, double y) { return x + (y - x) * f; };
  return {width,
          mix(a.tick, b.tick),
          mix(a.label, b.label),
          mix(a.legend, b.legend),
          mix(a.panel_title, b.panel_title),
          mix(a.title, b.title),
          mix(a.note, b.note),
          mix(a.line, b.line),
          mix(a.thin, b.thin),
          mix(a.grid, b.grid),
          mix(a.marker, b.marker),
          mix(a.margin, b.margin),
          mix(a.gap, b.gap)};
}

}  // namespace cbplot::style
