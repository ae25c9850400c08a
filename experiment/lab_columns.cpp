/*
 * Extends the course's CSV with one column per observable, the list being fixed at construction
 * from the protocol's blocks. Names and values walk that same list, so they stay aligned.
 */
#include "experiment/lab_columns.hpp"

#include "experiment/csv.hpp"
#include "model/observe.hpp"
#include "text/numbers.hpp"

namespace cb::experiment {

LabColumns::LabColumns(const Protocol& protocol) : columns_(lab_observables(protocol.blocks)) {}

std::string LabColumns::header() const {
  std::string header;
  for (const Observable& o : columns_) {
    header += ',';
    header += o.name;
  }
  return header;
}

void LabColumns::numbers(const CourseRow& row, std::vector<double>& out) {
  for (const Observable& o : columns_)
    out.push_back(observe(o, *row.params, row.state, row.start->VA));
}

std::string LabColumns::text(const CourseRow& row) {
  // The buffer is kept between rows, and numbers only appends, so it must be emptied first.
  numbers_.clear();
  numbers(row, numbers_);
  std::string line;
  for (double x : numbers_) {
    line += ',';
    line += shortest_text(unsigned_zero(x));
  }
  return line;
}

}  // namespace cb::experiment
