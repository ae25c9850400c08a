#pragma once
// Time courses of a protocol by this program's adaptive integrator and by
// CVODE (SUNDIALS), written for the same equations: the rates of the four
// cell concentrations with the potential solved at every evaluation,
// warm-started from the last one as this program does, the same stages,
// osmotic steps and rows. BDF uses Newton's method with the rates' exact
// Jacobian (jets through the model's flux law); Adams either the same or
// fixed-point iteration, as for a non-stiff problem.

#include <array>
#include <string>
#include <vector>

#include "experiment/protocol.hpp"

namespace cb::peers {

struct Course {
  bool complete = false;
  std::string message;  // why not
  std::vector<double> t;
  std::vector<std::array<double, 5>> rows;  // na, k, l, cl, U at each row
  long steps = 0;
  long evaluations = 0;  // of the rates
  long jacobians = 0;
};

enum class CvodeMethod { kBdf, kAdams, kAdamsFixedPoint };
const char* method_name(CvodeMethod method);

// The protocol's course by one of this program's adaptive methods (the
// automatic choice by default) at these tolerances.
Course program_course(const experiment::Protocol& protocol, double rtol, double atol,
                      experiment::Integrator method = experiment::Integrator::kAdaptive);

// The same course by CVODE.
Course cvode_course(const experiment::Protocol& protocol, CvodeMethod method, double rtol,
                    double atol);

// The largest relative difference of a concentration from the reference's
// over every row; infinite where either course is incomplete or their rows
// differ in number or time.
double course_error(const Course& course, const Course& reference);

}  // namespace cb::peers
