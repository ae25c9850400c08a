/*
 * Compiles the rates and measured derivatives for two-part jets, which course_sensitivities uses
 * for up to two constants.
 */
#include "fit/course_sensitivity_jets.hpp"

namespace cb::fit::detail {

template struct AugmentedRates<2>;
template void measured_derivatives<2>(const BasicModelParams<Jet_of<2>>&,
                                      const CourseTypes<2>::Augmented&, double, const Jet_of<2>&,
                                      int, const DataSet&, double, Eigen::MatrixXd&);

}  // namespace cb::fit::detail
