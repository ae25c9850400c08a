/*
 * Compiles the rates and measured derivatives for nine-part jets, which course_sensitivities uses
 * for six to nine constants.
 */
#include "fit/course_sensitivity_jets.hpp"

namespace cb::fit::detail {

template struct AugmentedRates<9>;
template void measured_derivatives<9>(const BasicModelParams<Jet_of<9>>&,
                                      const CourseTypes<9>::Augmented&, double, const Jet_of<9>&,
                                      int, const DataSet&, double, Eigen::MatrixXd&);

}  // namespace cb::fit::detail
