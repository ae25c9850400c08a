// The closed-form eigenvalues against matrices built with known eigenvalues
// (V diag V^-1, and rotation blocks for complex pairs), including spreads
// as wide as a stiff cell's rates.

#include "steady/small_eigenvalues.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <complex>
#include <random>
#include <vector>

namespace {

using Complex = std::complex<double>;

bool by_parts(Complex a, Complex b) {
  return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
}

// V D V^-1 with D holding `want` (a complex pair, given as an eigenvalue
// with positive imaginary part followed by its conjugate, as the real 2 x 2
// block [[re, im], [-im, re]]) and V a random matrix, well conditioned
// enough.
template <int n>
Eigen::Matrix<double, n, n> with_eigenvalues(const std::vector<Complex>& want,
                                             std::mt19937_64& rng) {
  Eigen::Matrix<double, n, n> D = Eigen::Matrix<double, n, n>::Zero();
  for (int i = 0; i < n; ++i) {
    D(i, i) = want[i].real();
    if (want[i].imag() > 0.0 && i + 1 < n) {
      D(i, i + 1) = want[i].imag();
      D(i + 1, i) = -want[i].imag();
      D(i + 1, i + 1) = want[i].real();
      ++i;
    }
  }
  std::normal_distribution<double> normal;
  Eigen::Matrix<double, n, n> V;
  do {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        V(i, j) = normal(rng);
  } while (std::fabs(V.determinant()) < 0.3);
  return V * D * V.inverse();
}

template <int n>
std::vector<Complex> computed(const Eigen::Matrix<double, n, n>& A) {
  double m[n][n];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      m[i][j] = A(i, j);
  Complex out[n];
  if constexpr (n == 2) {
    cb::steady::eigenvalues_2x2(m, out);
  } else {
    cb::steady::eigenvalues_3x3(m, out);
  }
  std::vector<Complex> v(out, out + n);
  std::sort(v.begin(), v.end(), by_parts);
  return v;
}

// Each eigenvalue to `relative` of its own size, as the slowest relaxation
// (the smallest) needs, plus rounding of the matrix's size.
template <int n>
void expect_eigenvalues(std::vector<Complex> want, double relative, std::mt19937_64& rng) {
  const Eigen::Matrix<double, n, n> A = with_eigenvalues<n>(want, rng);
  std::sort(want.begin(), want.end(), by_parts);
  const std::vector<Complex> got = computed<n>(A);
  const double size = A.norm();
  for (int i = 0; i < n; ++i)
    EXPECT_LE(std::abs(got[i] - want[i]), relative * std::abs(want[i]) + 1e-13 * size)
        << "eigenvalue " << i << " of " << n << ": " << got[i] << " against " << want[i];
}

TEST(SmallEigenvalues, MatchMatricesOfKnownEigenvalues) {
  std::mt19937_64 rng(2718);
  std::uniform_real_distribution<double> exponent(-4.0, 2.0), sign(-1.0, 1.0);
  for (int trial = 0; trial < 2000; ++trial) {
    SCOPED_TRACE(trial);
    auto draw = [&] { return std::copysign(std::pow(10.0, exponent(rng)), sign(rng)); };
    // Three real, spread over six decades; a real one and a complex pair.
    expect_eigenvalues<3>({draw(), draw(), draw()}, 1e-9, rng);
    const Complex pair(draw(), std::fabs(draw()));
    expect_eigenvalues<3>({draw(), pair, std::conj(pair)}, 1e-9, rng);
    expect_eigenvalues<2>({draw(), draw()}, 1e-9, rng);
    expect_eigenvalues<2>({pair, std::conj(pair)}, 1e-9, rng);
  }
}

TEST(SmallEigenvalues, SpecialMatrices) {
  std::mt19937_64 rng(31);
  // A repeated eigenvalue is resolved to about the square root of rounding.
  expect_eigenvalues<3>({-0.5, -0.5, -2.0}, 1e-7, rng);
  expect_eigenvalues<3>({-1.0, -1.0, -1.0}, 1e-4, rng);
  // Zeros, exactly diagonal, and a triangular matrix are exact.
  const double zero[3][3] = {};
  const double triangular[3][3] = {{-3.0, 1.0, 2.0}, {0.0, -0.01, 5.0}, {0.0, 0.0, -200.0}};
  Complex out[3];
  cb::steady::eigenvalues_3x3(zero, out);
  for (const Complex& lambda : out)
    EXPECT_EQ(lambda, 0.0);
  cb::steady::eigenvalues_3x3(triangular, out);
  std::sort(out, out + 3, by_parts);
  EXPECT_NEAR(out[0].real(), -200.0, 1e-12 * 200.0);
  EXPECT_NEAR(out[1].real(), -3.0, 1e-13 * 3.0);
  EXPECT_NEAR(out[2].real(), -0.01, 1e-12 * 0.01);
}

}  // namespace
