#pragma once
// The model's predictions of every measurement of a fit description, at
// given values of the fitted constants, and their derivatives in the
// constants' logarithms. Values come from the programs' own computations: the
// steady state as cellbalance-steady finds it, the course as
// cellbalance-experiment runs it.

#include <Eigen/Core>
#include <string>
#include <vector>

#include "fit/description.hpp"

namespace cb::fit {

struct Evaluation {
  bool ok = false;
  std::string why;           // where not: why the model has no value there
  Eigen::VectorXd values;    // one per measurement, data set by data set
  Eigen::MatrixXd jacobian;  // d value / d log constant, when asked for
};

// A fitted course, sampled at its rows (a long one thinned to a few
// thousand), for figures.
struct Curve {
  std::size_t set = 0;
  std::vector<double> t;
  std::vector<std::size_t> stage;
  std::vector<std::vector<double>> values;  // per observable of the set, per row
  // A band around the values where there is one: the least and the
  // greatest value over a set of constants, per observable, per row.
  std::vector<std::vector<double>> low, high;
  std::vector<std::string> observables;
  std::string why;  // where the course ended early
};

// A figure needs no more than a few thousand rows of a long course: every
// k-th, the last, and both rows at each stage boundary.
void thin(Curve& curve);

class FitModel {
 public:
  // Evaluations end in RunInterrupted at the next step of their courses and
  // steady states once `stop` was requested, and so does the fit.
  explicit FitModel(const FitDescription& fit, StopToken stop = {});

  const FitDescription& description() const { return fit_; }
  StopToken stop() const { return stop_; }
  int constants() const { return static_cast<int>(fields_.size()); }
  int measurements() const { return static_cast<int>(measured_.size()); }
  const std::vector<int>& fields() const { return fields_; }
  const Eigen::VectorXd& measured() const { return measured_; }
  const Eigen::VectorXd& sd() const { return sd_; }
  // Each measurement's data set.
  const std::vector<std::size_t>& set_of() const { return set_of_; }
  const Measurement& measurement(int i) const {
    return *measurements_[static_cast<std::size_t>(i)];
  }

  Evaluation evaluate(const std::vector<double>& constants, bool derivatives) const;

  // The base file's constants with the fitted ones in place.
  ModelParams params(const std::vector<double>& constants) const;
  // A data set's protocol with the fitted constants in its base.
  experiment::Protocol protocol(std::size_t set, const std::vector<double>& constants) const;

  // The courses of the protocol data sets at these constants, thinned
  // for figures unless asked for every row.
  std::vector<Curve> curves(const std::vector<double>& constants, bool every_row = false) const;

 private:
  const FitDescription& fit_;
  StopToken stop_;
  std::vector<int> fields_;
  Eigen::VectorXd measured_, sd_;
  std::vector<std::size_t> set_of_;
  std::vector<const Measurement*> measurements_;
};

}  // namespace cb::fit
