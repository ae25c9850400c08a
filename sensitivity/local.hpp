#pragma once
// Local sensitivities: the scaled derivatives d ln y / d ln p (d U_mV / d ln p
// for the potential, which changes sign) of the outputs y in the constants
// p of the data file, exactly.
//
// At the steady state by the implicit function theorem through the steady
// state's own equations (steady/derivatives.hpp), the slowest relaxation
// time by the derivative of its eigenvalue, w^T (dJ/dp) v / (w^T v), with
// the rates' Jacobian J differentiated along the eigenvector by numbers
// that carry their derivative (the exact form of a complex step: no
// difference is taken). Along a course by the fit's forward sensitivities.

#include <Eigen/Core>
#include <string>
#include <vector>

#include "experiment/protocol.hpp"
#include "sensitivity/outputs.hpp"
#include "steady/steady_state.hpp"

namespace cb::sensitivity {

struct Coefficients {
  std::vector<Output> outputs;  // rows
  std::vector<double> values;   // each output's value
  std::vector<int> constants;   // columns, indices into kParamFields
  std::vector<double> constant_values;
  Eigen::MatrixXd c;  // outputs x constants
};

// The outputs an analysis reports: those with a value other than 0 (a
// pathway that carries nothing has no relative change), finite, and (the
// slowest time) defined.
std::vector<Output> defined_outputs(const BasicModelParams<double>& p,
                                    const steady::SteadyState& state);

struct SteadyCoefficients {
  bool ok = false;
  std::string why;  // where not
  steady::SteadyState state;
  Coefficients coefficients;
};

// Every defined output in every constant of the data file. A stop of `stop`
// ends the search (RunInterrupted).
SteadyCoefficients steady_coefficients(const ModelParams& p, StopToken stop = {});
// The same for a steady state already found, in the constants `fields`.
SteadyCoefficients steady_coefficients(const ModelParams& p, const steady::SteadyState& state,
                                       const std::vector<int>& fields);

struct CourseCoefficients {
  bool ok = false;
  std::string why;
  std::vector<double> times;
  std::vector<Coefficients> at;  // one per time
};

// Along the protocol's course at the given times (each the time of a row;
// the last row at each), in the 14 pathway constants of the base file.
// Outputs: those of the steady state but the slowest time, V_rel over the
// course's start (as the fit and the experiment's columns take it),
// those defined at every time. A stop of `stop` ends the course at its next
// step (RunInterrupted).
CourseCoefficients course_coefficients(const experiment::Protocol& protocol,
                                       const std::vector<double>& times, StopToken stop = {});

}  // namespace cb::sensitivity
