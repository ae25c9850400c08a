/*
 * Picks the smallest compiled jet size that holds the fitted constants, runs the course with it,
 * and turns failures, model faults and non-finite derivatives into false with a reason, while
 * other exceptions pass to the caller.
 */
#include "fit/sensitivity.hpp"

#include "fit/sensitivity_parts.hpp"

namespace cb::fit {

// ------------------------------------------------------------ course

bool course_sensitivities(const experiment::Protocol& protocol, const std::vector<int>& fields,
                          const DataSet& set, StopToken stop, Eigen::MatrixXd& out,
                          std::string& why) {
  try {
    const std::size_t n = fields.size();
    // Three constants run with jets of five, two parts unused; narrower jets do less arithmetic.
    if (n <= 2) {
      detail::course_sensitivities_in<2>(protocol, fields, set, stop, out);
    } else if (n <= 5) {
      detail::course_sensitivities_in<5>(protocol, fields, set, stop, out);
    } else if (n <= 9) {
      detail::course_sensitivities_in<9>(protocol, fields, set, stop, out);
    } else {
      detail::course_sensitivities_in<kMaxFitted>(protocol, fields, set, stop, out);
    }
  } catch (const detail::Failure& failure) {
    why = failure.why;
    return false;
  } catch (const RunFault& fault) {
    why = "the protocol's base cell faults (fault " + std::to_string(fault.code) + ")";
    return false;
  }
  // Floating-point overflow throws nothing, so the result itself has to be checked.
  if (!out.allFinite()) {
    why = "the course's derivatives are not finite";
    return false;
  }
  return true;
}

}  // namespace cb::fit
