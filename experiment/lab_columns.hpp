#pragma once
// The lab's observables (model/observables.hpp) as columns of the course's
// CSV, after the others: V_rel, the amounts, each ion's totals, and per
// block (the protocol's, ouabain and bumetanide among them) the potential
// under it, what it removes and what it leaves of each ion's totals, and
// its K influx ratio.

#include <string>
#include <vector>

#include "experiment/course.hpp"
#include "model/observables.hpp"

namespace cb::experiment {

class LabColumns {
 public:
  explicit LabColumns(const Protocol& protocol);

  // ",V_rel,na_amount,...", to follow the course's header.
  std::string header() const;
  // The row's values in the header's order, appended to `out`; V_rel over
  // the row's start state.
  void numbers(const CourseRow& row, std::vector<double>& out);
  // The same as CSV fields, each after a comma.
  std::string text(const CourseRow& row);

 private:
  std::vector<Observable> columns_;
  std::vector<double> numbers_;
};

}  // namespace cb::experiment
