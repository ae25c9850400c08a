#include "steady/small_eigenvalues.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace cb::steady {

namespace {

// The roots of x^2 + b x + c, the real ones without cancellation.
void quadratic_roots(double b, double c, std::complex<double>& r0, std::complex<double>& r1) {
  const double discriminant = b * b - 4.0 * c;
  if (discriminant >= 0.0) {
    const double q = -0.5 * (b + std::copysign(std::sqrt(discriminant), b));
    r0 = q;
    r1 = q != 0.0 ? c / q : 0.0;
  } else {
    const double imaginary = 0.5 * std::sqrt(-discriminant);
    r0 = {-0.5 * b, imaginary};
    r1 = {-0.5 * b, -imaginary};
  }
}

// x^3 + a x^2 + b x + c and its derivative at x, by Horner's rule.
double cubic(double a, double b, double c, double x, double& slope) {
  slope = (3.0 * x + 2.0 * a) * x + b;
  return ((x + a) * x + b) * x + c;
}

// A real root polished by Newton's steps as long as they lower |p|.
double polished(double a, double b, double c, double x) {
  double slope;
  double value = cubic(a, b, c, x, slope);
  for (int step = 0; step < 4 && value != 0.0 && slope != 0.0; ++step) {
    const double next = x - value / slope;
    double next_slope;
    const double next_value = cubic(a, b, c, next, next_slope);
    if (!(std::fabs(next_value) < std::fabs(value))) break;
    x = next, value = next_value, slope = next_slope;
  }
  return x;
}

// One Newton step on det(m - x I) = 0, the determinant's derivative being
// -det * trace((m - x I)^-1): x + 1 / trace((m - x I)^-1). The inverse by
// elimination with partial pivoting, which is backward stable, so that the
// root found is an eigenvalue of a matrix within rounding of m: the
// polynomial's coefficients alone lose the small roots of a matrix with
// large ones. Zero where x is an eigenvalue to working precision.
template <class S>
S newton_correction(const double (&m)[3][3], S x) {
  S B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      B[i][j] = m[i][j] - (i == j ? x : S(0.0));
  int order[3] = {0, 1, 2};
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row)
      if (std::abs(B[row][col]) > std::abs(B[pivot][col])) pivot = row;
    if (B[pivot][col] == S(0.0)) return S(0.0);
    if (pivot != col) {
      std::swap(B[pivot], B[col]);
      std::swap(order[pivot], order[col]);
    }
    for (int row = col + 1; row < 3; ++row) {
      B[row][col] /= B[col][col];
      for (int k = col + 1; k < 3; ++k)
        B[row][k] -= B[row][col] * B[col][k];
    }
  }
  // trace(B^-1): column e_j of the inverse solves L U y = P e_j.
  S trace(0.0);
  for (int j = 0; j < 3; ++j) {
    S y[3];
    for (int i = 0; i < 3; ++i) {
      y[i] = order[i] == j ? S(1.0) : S(0.0);
      for (int k = 0; k < i; ++k)
        y[i] -= B[i][k] * y[k];
    }
    for (int i = 2; i >= 0; --i) {
      for (int k = i + 1; k < 3; ++k)
        y[i] -= B[i][k] * y[k];
      y[i] /= B[i][i];
    }
    trace += y[j];
  }
  const S step = S(1.0) / trace;
  return std::isfinite(std::abs(step)) ? step : S(0.0);
}

// Up to three Newton steps, while they shrink; none after a step below
// 1e-8 of the root, as the next, about its square, would be below rounding.
template <class S>
S refined(const double (&m)[3][3], S x) {
  double last = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 3; ++step) {
    const S correction = newton_correction(m, x);
    const double size = std::abs(correction);
    if (!(size < last)) break;
    x += correction;
    last = size;
    if (size <= 1e-8 * std::abs(x)) break;
  }
  return x;
}

}  // namespace

void eigenvalues_2x2(const double (&m)[2][2], std::complex<double> (&out)[2]) {
  const double trace = m[0][0] + m[1][1];
  const double determinant = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  quadratic_roots(-trace, determinant, out[0], out[1]);
}

void eigenvalues_3x3(const double (&m)[3][3], std::complex<double> (&out)[3]) {
  // det(x I - m) = x^3 + a x^2 + b x + c.
  const double a = -(m[0][0] + m[1][1] + m[2][2]);
  const double b = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) +
                   (m[0][0] * m[2][2] - m[0][2] * m[2][0]) +
                   (m[1][1] * m[2][2] - m[1][2] * m[2][1]);
  const double c = -(m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]));
  const double shift = a / 3.0;
  const double Q = (a * a - 3.0 * b) / 9.0;
  const double R = (2.0 * a * a * a - 9.0 * a * b + 27.0 * c) / 54.0;
  if (Q > 0.0 && R * R < Q * Q * Q) {
    // Three real roots.
    const double theta = std::acos(std::clamp(R / std::sqrt(Q * Q * Q), -1.0, 1.0));
    const double scale = -2.0 * std::sqrt(Q);
    for (int k = 0; k < 3; ++k)
      out[k] = refined<double>(
          m,
          polished(a, b, c, scale * std::cos((theta + 2.0 * std::numbers::pi * k) / 3.0) - shift));
    return;
  }
  // One real root r, and the quadratic left after dividing it out: its
  // constant term is b + r (a + r) where r is the larger in magnitude than
  // the pair (|r|^3 > |c|), else -c / r, each free of cancellation there.
  const double A = -std::copysign(std::cbrt(std::fabs(R) + std::sqrt(R * R - Q * Q * Q)), R);
  const double B = A != 0.0 ? Q / A : 0.0;
  const double r = polished(a, b, c, (A + B) - shift);
  const double linear = a + r;
  const double constant = std::fabs(r * r * r) >= std::fabs(c) ? b + r * linear : -c / r;
  out[0] = refined<double>(m, r);
  quadratic_roots(linear, constant, out[1], out[2]);
  if (out[1].imag() != 0.0) {
    out[1] = refined<std::complex<double>>(m, out[1]);
    out[2] = std::conj(out[1]);
  } else {
    out[1] = refined<double>(m, out[1].real());
    out[2] = refined<double>(m, out[2].real());
  }
}

}  // namespace cb::steady
