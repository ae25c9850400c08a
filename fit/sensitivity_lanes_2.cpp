/*
 * Compiles the course integration for the smallest jet size, two, in a unit of its own.
 */
#include "fit/course_sensitivity.hpp"

namespace cb::fit::detail {

template void course_sensitivities_in<2>(const experiment::Protocol&, const std::vector<int>&,
                                         const DataSet&, StopToken, Eigen::MatrixXd&);

}  // namespace cb::fit::detail
