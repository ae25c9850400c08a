/*
 * Compiles the rates and measured derivatives for jets of kMaxFitted parts, which
 * course_sensitivities uses from ten constants up to the full 14.
 */
#include "fit/course_sensitivity_jets.hpp"

namespace cb::fit::detail {

template struct AugmentedRates<kMaxFitted>;
template void measured_derivatives<kMaxFitted>(const BasicModelParams<Jet_of<kMaxFitted>>&,
                                               const CourseTypes<kMaxFitted>::Augmented&, double,
                                               const Jet_of<kMaxFitted>&, int, const DataSet&,
                                               double, Eigen::MatrixXd&);

}  // namespace cb::fit::detail
