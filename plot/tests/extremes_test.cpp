// Figures of values at the ends of the doubles' range: every coordinate of
// the SVG is a finite number inside the page (values beyond an axis are
// drawn at its end), never "nan" or "inf".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "plot/course_figure.hpp"
#include "plot/fit_figure.hpp"

namespace {

// The first coordinate of `svg` that is not a finite number within a
// million pixels, with its attribute; empty when there is none.
std::string bad_coordinate(const std::string& svg) {
  static const std::regex attribute(
      R"re(\s(x|y|x1|y1|x2|y2|cx|cy|r|width|height|points|d|data-at)="([^"]*)")re");
  static const std::regex number(R"re([-+]?[0-9A-Za-z.]+)re");
  for (auto a = std::sregex_iterator(svg.begin(), svg.end(), attribute);
       a != std::sregex_iterator(); ++a) {
    const std::string value = (*a)[2];
    for (auto n = std::sregex_iterator(value.begin(), value.end(), number);
         n != std::sregex_iterator(); ++n) {
      std::string token = n->str();
      if (token == "M" || token == "L") continue;
      if (token.front() == 'M' || token.front() == 'L') token.erase(0, 1);
      char* end = nullptr;
      const double v = std::strtod(token.c_str(), &end);
      if (end == token.c_str() || *end != '\0' || !std::isfinite(v) || std::fabs(v) > 1e6)
        return (*a)[1].str() + "=\"" + value.substr(0, 80) + "\"";
    }
  }
  return "";
}

TEST(ExtremeValues, ACoursesCoordinatesStayFinite) {
  const std::string header = "t,stage,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl\n";
  const std::string row = ",s,-50,20,140,0.3,50,0.0104,-1.06,96,0,0,0,0\n";
  const std::string courses[] = {
      // U across nearly the whole range of the doubles.
      header + "0,s,1e308,20,140,0.3,50,0.0104,-1.06,96,0,0,0,0\n" +
          "1,s,-1e308,20,140,0.3,50,0.0104,-1.06,96,0,0,0,0\n2" + row,
      // (V/A)*1000 overflows; na next to the largest double.
      header + "0" + row + "1,s,-50,1.7e308,140,0.3,50,1e308,-1.06,96,0,0,0,0\n2" + row,
      // Times at both ends.
      header + "-1e308" + row + "1e308" + row,
  };
  for (const std::string& text : courses) {
    SCOPED_TRACE(text);
    const std::string svg = cbplot::draw_courses({{text, "c.csv"}}, cbplot::FigureOptions{}).svg;
    EXPECT_EQ(bad_coordinate(svg), "");
  }
}

TEST(ExtremeValues, AFitsCoordinatesStayFinite) {
  const std::string json = R"({"fit": "f.toml", "chi2": 1, "dof": 1, "p_value": 0.5,
    "parameters": {"beta": {"value": 0.1, "ci95": [0.05, 0.2]}},
    "data": [{"name": "course", "stages": [{"name": "control", "start": 0}]}, {"name": "steady"}],
    "curves": [{"data": 0, "t": [0, 1, 2], "values": {"na": [20, 1e308, -1e308]}}],
    "residuals": [
      {"data": 0, "observable": "na", "t": 1, "measured": 1e308, "sd": 1e308, "fitted": 20},
      {"data": 1, "observable": "k", "t": null, "measured": 1e308, "sd": 1, "fitted": 1e-308}]})";
  const std::string svg = cbplot::draw_fit({{json, "fit.json"}}, cbplot::FigureOptions{}).svg;
  EXPECT_EQ(bad_coordinate(svg), "");
}

}  // namespace
