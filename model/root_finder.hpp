#pragma once
// Brent's method: a zero of any real function of one real variable inside an
// interval whose ends have opposite signs. It knows nothing of what it solves.

#include <type_traits>

#include "model/real.hpp"

namespace cb {

// The machine epsilon of the real type, found once by halving from 1 until
// 1 + eps no longer exceeds 1, and kept for the rest of the process.
Real machine_epsilon();

// abs(x) with the sign of y, and 0 when y is 0.
template <class N = Real>
inline N transfer_sign(std::type_identity_t<N> x, std::type_identity_t<N> y) {
  if (y == N(0.0)) return N(0.0);
  return (y / abs(y)) * abs(x);
}

// What decided the search's branches. With the checked reals a fault has
// already been raised, so there is nothing to keep. With watched doubles a
// value that left the range can send the search anywhere, even round for
// ever: every value that is compared or returned passes through here, and
// the search gives up as soon as one of them is spoiled.
template <class N>
struct BrentDecisions {
  N operator()(N x) const { return x; }
  bool spoiled() const { return false; }
  N result(N b) const { return b; }
};
template <>
struct BrentDecisions<Watched> {
  bool fault = false;
  Watched operator()(Watched x) {
    fault |= x.fault;
    return x;
  }
  bool spoiled() const { return fault; }
  Watched result(Watched b) const { return Watched(b.value, b.fault | fault); }
};

// The search over the checked reals, or over watched doubles: the same
// operations in the same order, so that a watched result whose fault is
// clear has the checked search's bits.
template <class N = Real, class Function>
N brent_root(std::type_identity_t<N> a, std::type_identity_t<N> b, std::type_identity_t<N> tol,
             Function&& f) {
  const N eps = machine_epsilon();
  N fa = f(a);
  N fb = f(b);
  SiteFor<N> site(Site::kRootFinder);
  BrentDecisions<N> seen;
  N c, fc, d, e;
  for (;;) {
    c = a;
    fc = fa;
    d = b - a;
    e = d;
    for (;;) {
      if (seen.spoiled()) return seen.result(b);
      if (seen(abs(fc)) < seen(abs(fb))) {
        a = b;
        b = c;
        c = a;
        fa = fb;
        fb = fc;
        fc = fa;
      }
      const N relative = (2.0 * eps) * abs(b);
      const N tol1 = seen(relative + 0.5 * tol);
      const N xm = seen((c - b) * 0.5);
      if (abs(xm) <= tol1 || fb == 0.0) return seen.result(b);

      bool bisect = seen(abs(e)) < tol1 || seen(abs(fa)) <= abs(fb);
      if (!bisect) {
        N p, q, r, s;
        if (seen(a) == seen(c)) {
          s = fb / fa;
          p = (2.0 * xm) * s;
          q = 1.0 - s;
        } else {
          q = fa / fc;
          r = fb / fc;
          s = fb / fa;
          const N quadratic = ((2.0 * xm) * q) * (q - r);
          const N span = b - a;
          const N linear = span * (r - 1.0);
          p = (quadratic - linear) * s;
          const N q_less_one = q - 1.0;
          const N qr = q_less_one * (r - 1.0);
          q = qr * (s - 1.0);
        }
        if (seen(p) > 0.0) q = -q;
        p = abs(p);
        const N limit = (3.0 * xm) * seen(q);
        const N slack = abs(tol1 * q);
        if (seen(2.0 * p) < seen(limit - slack) && p < seen(abs((0.5 * e) * q))) {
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
      if (seen(abs(d)) > tol1) {
        b = b + d;
      } else {
        b = b + transfer_sign<N>(tol1, xm);
      }
      fb = f(b);
      // fb has the sign of fc: a new interval
      if (seen(fb * (fc / abs(fc))) > 0.0) break;
    }
  }
}

}  // namespace cb
