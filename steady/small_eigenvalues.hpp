#pragma once
// The eigenvalues of a real 2 x 2 or 3 x 3 matrix from its characteristic
// polynomial, each real root polished by Newton's method: a few hundred
// operations, where the general QR iteration takes several thousand. The
// roots are as accurate as the QR iteration's for the matrices of a cell's
// rates (eigenvalues apart from one another); a repeated eigenvalue, which
// no method resolves beyond about the square root of the rounding, comes
// out within that.
//
//   double m[3][3] = {{-1, 0.2, 0}, {0.1, -2, 0.3}, {0, 0.4, -3}};
//   std::complex<double> lambda[3];
//   eigenvalues_3x3(m, lambda);

#include <complex>

namespace cb::steady {

void eigenvalues_2x2(const double (&m)[2][2], std::complex<double> (&out)[2]);
void eigenvalues_3x3(const double (&m)[3][3], std::complex<double> (&out)[3]);

}  // namespace cb::steady
