/*
 * Compiles the rates and measured derivatives for five-part jets, which course_sensitivities uses
 * for three to five constants.
 */
#include "fit/course_sensitivity_jets.hpp"

namespace cb::fit::detail {

template struct AugmentedRates<5>;
template void measured_derivatives<5>(const BasicModelParams<Jet_of<5>>&,
                                      const CourseTypes<5>::Augmented&, double, const Jet_of<5>&,
                                      int, const DataSet&, double, Eigen::MatrixXd&);

}  // namespace cb::fit::detail
