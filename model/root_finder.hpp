#pragma once
// Brent's method: a zero of any real function of one real variable inside an
// interval whose ends have opposite signs. It knows nothing of what it solves.

#include "model/real.hpp"

namespace cb {

// The machine epsilon of the real type, found once by halving from 1 until
// 1 + eps no longer exceeds 1, and kept for the rest of the process.
Real machine_epsilon();

// y / abs(y): exactly +1 or -1 for every y but 0, so formed without the
// division, which is the longest step of the search's chain; a zero y is
// divided as written, so that the fault stays where it was.
inline Real unit_sign(Real y) {
  if (y == 0.0) return y / abs(y);
  return y < 0.0 ? Real(-1.0) : Real(1.0);
}

// abs(x) with the sign of y, and 0 when y is 0.
inline Real transfer_sign(Real x, Real y) {
  if (y == 0.0) return 0.0;
  return unit_sign(y) * abs(x);
}

template <class Function>
Real brent_root(Real a, Real b, Real tol, Function&& f) {
  const Real eps = machine_epsilon();
  Real fa = f(a);
  Real fb = f(b);
  SiteScope site(Site::kRootFinder);
  Real c, fc, d, e;
  for (;;) {
    c = a;
    fc = fa;
    d = b - a;
    e = d;
    for (;;) {
      if (abs(fc) < abs(fb)) {
        a = b;
        b = c;
        c = a;
        fa = fb;
        fb = fc;
        fc = fa;
      }
      const Real relative = (2.0 * eps) * abs(b);
      const Real tol1 = relative + 0.5 * tol;
      const Real xm = (c - b) * 0.5;
      if (abs(xm) <= tol1 || fb == 0.0) return b;

      bool bisect = abs(e) < tol1 || abs(fa) <= abs(fb);
      if (!bisect) {
        Real p, q, r, s;
        if (a == c) {
          s = fb / fa;
          p = (2.0 * xm) * s;
          q = 1.0 - s;
        } else {
          q = fa / fc;
          r = fb / fc;
          s = fb / fa;
          const Real quadratic = ((2.0 * xm) * q) * (q - r);
          const Real span = b - a;
          const Real linear = span * (r - 1.0);
          p = (quadratic - linear) * s;
          const Real q_less_one = q - 1.0;
          const Real qr = q_less_one * (r - 1.0);
          q = qr * (s - 1.0);
        }
        if (p > 0.0) q = -q;
        p = abs(p);
        const Real limit = (3.0 * xm) * q;
        const Real slack = abs(tol1 * q);
        if (2.0 * p < limit - slack && p < abs((0.5 * e) * q)) {
          e = d;
          d = p / q;
        } else {
          bisect = true;
        }
      }
      if (bisect) {
        d = xm;
        e = d;
      }
      a = b;
      fa = fb;
      if (abs(d) > tol1) {
        b = b + d;
      } else {
        b = b + transfer_sign(tol1, xm);
      }
      fb = f(b);
      if (fb * unit_sign(fc) > 0.0) break;  // fb has the sign of fc: a new interval
    }
  }
}

}  // namespace cb
