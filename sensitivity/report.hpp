#pragma once
// The analyses as text for a reader, CSV for a spreadsheet, JSON for
// programs, and a heat map (outputs x constants, signed) as SVG.

#include <nlohmann/json.hpp>
#include <string>

#include "plot/sensitivity_figure.hpp"
#include "sensitivity/global.hpp"
#include "sensitivity/local.hpp"
#include "sensitivity/ranges.hpp"

namespace cb::sensitivity {

using Json = nlohmann::ordered_json;

// Local, at the steady state.
std::string steady_text(const SteadyCoefficients& r, const std::string& source);
std::string coefficients_csv(const Coefficients& c);
Json steady_json(const SteadyCoefficients& r);

// Local, along a course.
std::string course_text(const CourseCoefficients& r, const std::string& source);
std::string course_csv(const CourseCoefficients& r);
Json course_json(const CourseCoefficients& r);

// Global.
std::string sobol_text(const Ranges& ranges, const SobolResult& r, const std::string& source);
std::string sobol_csv(const Ranges& ranges, const SobolResult& r);
Json sobol_json(const Ranges& ranges, const SobolResult& r);
std::string morris_text(const Ranges& ranges, const MorrisResult& r, const std::string& source);
std::string morris_csv(const Ranges& ranges, const MorrisResult& r);
Json morris_json(const Ranges& ranges, const MorrisResult& r);

// The heat maps of cellbalance-plot's sensitivity kind, from the numbers.
using cbplot::HeatMap;
HeatMap steady_heat_map(const SteadyCoefficients& r, const std::string& source);
HeatMap sobol_heat_map(const Ranges& ranges, const SobolResult& r, const std::string& source);
HeatMap morris_heat_map(const Ranges& ranges, const MorrisResult& r, const std::string& source);

}  // namespace cb::sensitivity
