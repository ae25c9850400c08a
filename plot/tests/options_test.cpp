#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plot/options.hpp"
#include "plot/svg.hpp"
#include "plot/text.hpp"

namespace cbplot {
namespace {

constexpr double kPointsPerMm = 72 / 25.4;

TEST(Size, NamedOrInMillimetresOrInches) {
  struct Case {
    const char* text;
    double width, height;  // points; 0: the figure's own height
    FigureSize::Unit unit;
  };
  const std::vector<Case> cases = {
      {"single", 85 * kPointsPerMm, 0, FigureSize::Unit::kMillimetre},
      {"double", 175 * kPointsPerMm, 0, FigureSize::Unit::kMillimetre},
      {"screen", 960, 0, FigureSize::Unit::kPixel},
      {"120x80mm", 120 * kPointsPerMm, 80 * kPointsPerMm, FigureSize::Unit::kMillimetre},
      {"3.5in", 252, 0, FigureSize::Unit::kInch},
      {"7x5in", 504, 360, FigureSize::Unit::kInch},
  };
  for (const Case& c : cases) {
    const FigureSize size = parse_size(c.text);
    EXPECT_NEAR(size.width, c.width, 1e-9) << c.text;
    EXPECT_NEAR(size.height.value_or(0), c.height, 1e-9) << c.text;
    EXPECT_EQ(size.unit, c.unit) << c.text;
  }
  for (const char* bad : {"", "wide", "85", "mm", "x80mm", "85x", "85xmm", "-85mm", "0mm", "nanmm",
                          "29mm", "1201mm", "85x10mm", "85x80x60mm", "85 mm", "50in"}) {
    EXPECT_THROW(parse_size(bad), OptionError) << bad;
  }
}

TEST(Format, FollowsTheExtensionAndNeverContradictsIt) {
  EXPECT_EQ(output_format("a/b.png", std::nullopt), Format::kPng);
  EXPECT_EQ(output_format("B.PDF", std::nullopt), Format::kPdf);
  EXPECT_EQ(output_format("fig.svg", std::string("SVG")), Format::kSvg);
  // No extension: --format, else SVG; a dot in a folder's name is no extension.
  EXPECT_EQ(output_format("figure", std::string("pdf")), Format::kPdf);
  EXPECT_EQ(output_format("out.d/figure", std::nullopt), Format::kSvg);
  EXPECT_EQ(output_format(".hidden", std::nullopt), Format::kSvg);
  EXPECT_EQ(output_format("", std::string("png")), Format::kPng);
  EXPECT_THROW(output_format("x.jpg", std::nullopt), OptionError);
  EXPECT_THROW(output_format("x.svg", std::string("png")), OptionError);
  EXPECT_THROW(output_format("x", std::string("gif")), OptionError);
}

TEST(Panels, NamesAndFluxColumns) {
  const std::vector<PanelChoice> p = parse_panels("potential,fluxes:K.NKCC.in+Cl.*.net,li");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].name, "potential");
  EXPECT_EQ(p[1].name, "fluxes");
  ASSERT_EQ(p[1].fluxes.size(), 2u);
  EXPECT_EQ(p[1].fluxes[0].ion, 1u);
  EXPECT_EQ(p[1].fluxes[0].pathway, 8u);
  EXPECT_EQ(p[1].fluxes[0].direction, 0u);
  EXPECT_EQ(p[1].fluxes[1].ion, 3u);
  EXPECT_FALSE(p[1].fluxes[1].pathway.has_value());
  EXPECT_EQ(p[1].fluxes[1].direction, 2u);
  for (const char* bad :
       {"", "potential,", ",li", "ions:K.NKCC.in", "fluxes:", "fluxes:K.NKCC", "fluxes:K.NKCC.in+",
        "fluxes:Rb.NKCC.in", "fluxes:K.Pump.in", "fluxes:K.NKCC.both"}) {
    EXPECT_THROW(parse_panels(bad), OptionError) << bad;
  }
}

TEST(Axis, RoundTicksOverAnyFiniteRange) {
  const Axis a = make_axis(0.3, 9.7, 5);
  EXPECT_EQ(a.lo, 0);
  EXPECT_EQ(a.hi, 10);
  EXPECT_EQ(a.ticks.size(), 6u);
  // A range wider than a double holds, or none at all, still gives ticks
  // and positions a reader can take.
  for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{
           {-1.7e308, 1.7e308}, {1e308, 1e308}, {0, 0}, {NAN, 1}, {-INFINITY, 0}}) {
    const Axis b = make_axis(lo, hi, 5);
    EXPECT_GE(b.ticks.size(), 2u) << lo << " " << hi;
    EXPECT_LT(b.ticks.size(), 20u) << lo << " " << hi;
    const Scale s{b, 0, 100};
    for (double v : {lo, hi, 1.7e308, -1.7e308, double{INFINITY}}) {
      const double at = s(v);
      if (std::isnan(v)) continue;
      EXPECT_TRUE(std::isfinite(at)) << v;
      EXPECT_NE(num(at).find_first_of("0123456789"), std::string::npos);
    }
  }
  EXPECT_EQ(num(NAN), "0.00");
  EXPECT_EQ(num(INFINITY), "1000000.00");
  EXPECT_EQ(num(-1e300), "-1000000.00");
}

TEST(Axis, ByDecadesAndTickLabels) {
  // The axis spans the data; its ticks are 1, 2 and 5 times the powers of
  // ten inside it, or the powers alone over many decades.
  const Axis log = make_log_axis(0.005, 0.2);
  EXPECT_TRUE(log.log);
  EXPECT_LT(log.lo, 0.005);
  EXPECT_GT(log.lo, 0.004);
  EXPECT_GT(log.hi, 0.2);
  EXPECT_LT(log.hi, 0.25);
  EXPECT_EQ(log.ticks, (std::vector<double>{0.005, 0.01, 0.02, 0.05, 0.1, 0.2}));
  EXPECT_EQ(tick_text(log, 0.01), "0.01");
  EXPECT_EQ(tick_text(log, 0.002), "0.002");
  const Scale s{log, 0, 300};
  EXPECT_NEAR(s(0.1) - s(0.01), s(0.01) - s(0.001), 1e-9);
  EXPECT_TRUE(std::isnan(s(0)));  // no place for 0 on a log axis
  EXPECT_EQ(make_log_axis(1e-10, 1e-4).ticks.size(), 7u);
  // Less than a factor of five: round linear steps, still on the log scale.
  const Axis narrow = make_log_axis(0.0161, 0.0257);
  EXPECT_GE(narrow.ticks.size(), 3u);  // enough for a reader to see the scale
  EXPECT_EQ(tick_text(narrow, 0.018), "0.018");
  EXPECT_EQ(tick_text(make_log_axis(1e-10, 1e-6), 1e-8), "1e-8");
  // Small and large linear steps in a power of ten, never as long fixed decimals.
  const Axis tiny = make_axis(1e-8, 5e-8, 4);
  EXPECT_EQ(tick_text(tiny, 2e-8), "2e-8");
  EXPECT_EQ(tick_text(make_axis(0, 3e7, 3), 2e7), "2e7");
  EXPECT_EQ(tick_text(make_axis(-0.5, 0.5, 4), 0), "0.0");
}

TEST(Text, WidthsWrapAndEllipsis) {
  // DejaVu Sans: "i" is narrower than "W", bold wider than regular.
  EXPECT_LT(text_width("iiii", 10), text_width("WWWW", 10));
  EXPECT_LT(text_width("Na K", 10), text_width("Na K", 10, true));
  EXPECT_DOUBLE_EQ(text_width("ab", 20), 2 * text_width("ab", 10));
  const std::vector<std::string> lines =
      wrap("one two three four five", text_width("one two", 8), 8);
  EXPECT_EQ(lines, (std::vector<std::string>{"one two", "three", "four", "five"}));
  EXPECT_EQ(wrap("", 10, 8), (std::vector<std::string>{""}));
  EXPECT_EQ(fitted("control", 1000, 8), "control");
  const std::string cut = fitted("control", text_width("con", 8) + text_width("\u2026", 8), 8);
  EXPECT_EQ(cut, "con\u2026");
  EXPECT_EQ(fitted("\u00e9\u00e9\u00e9\u00e9", text_width("\u00e9\u2026", 8) + 0.01, 8),
            "\u00e9\u2026");  // a character is never split
  EXPECT_EQ(fitted("control", 1, 8), "");
}

TEST(HeatMap, RunsThroughItsStops) {
  EXPECT_EQ(heat_colour(0), std::string(style::kHeatMap.front()));
  EXPECT_EQ(heat_colour(1), std::string(style::kHeatMap.back()));
  EXPECT_EQ(heat_colour(-3), heat_colour(0));
  EXPECT_EQ(heat_colour(NAN), heat_colour(0));
  EXPECT_EQ(heat_colour(1.0 / 9), std::string(style::kHeatMap[1]));
}

}  // namespace
}  // namespace cbplot
