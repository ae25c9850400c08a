#pragma once
// A fit's results as a readable report and as one JSON object, the same
// content in both.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/model.hpp"
#include "fit/solver.hpp"

namespace cb::fit {

std::string fit_report(const FitModel& model, const FitResult& result, const FitOptions& options);

// `curves` are the fitted courses of the protocol data sets, for figures.
nlohmann::ordered_json fit_json(const FitModel& model, const FitResult& result,
                                const FitOptions& options, const std::vector<Curve>& curves);

// A number for a message: %g with `digits` significant digits.
std::string short_number(double x, int digits = 5);

// How the fit and its uncertainties are computed, in a sentence or two.
std::string fit_method(const FitModel& model, const FitOptions& options);

}  // namespace cb::fit
