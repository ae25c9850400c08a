#pragma once
// The lab's observables (model/observables.hpp) as columns of the course's
// CSV, after the others: V_rel, the amounts, each ion's totals, and per
// block (the protocol's, ouabain and bumetanide among them) the potential
// under it, what it removes and what it leaves of each ion's totals, and
// its K influx ratio.

#include <optional>
#include <string>
#include <vector>

#include "experiment/course.hpp"
#include "model/observables.hpp"

namespace cb::experiment {

// The volume where the course starts, from its first row: the start state
// after the first stage's change, whose medium moves water as every change
// of the medium does (VA times S0_new / S0_old gives it back).
double start_volume(const Protocol& protocol, const CourseRow& first);

class LabColumns {
 public:
  explicit LabColumns(const Protocol& protocol);

  // ",V_rel,na_amount,...", to follow the course's header.
  std::string header() const;
  // The row's values in the header's order, appended to `out`; rows come
  // in order, the first fixing V_rel's reference.
  void numbers(const CourseRow& row, std::vector<double>& out);
  // The same as CSV fields, each after a comma.
  std::string text(const CourseRow& row);

 private:
  const Protocol& protocol_;
  std::vector<Observable> columns_;
  std::optional<double> start_volume_;
  std::vector<double> numbers_;
};

}  // namespace cb::experiment
