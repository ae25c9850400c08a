#!/usr/bin/env python3
"""Second, independent implementation of one cellbalance run.

Written from the description of the system alone, to check the C++ program
byte for byte. Python floats are IEEE doubles and math.exp/math.log call the
same C library, so every result should agree to the bit when both follow the
same order of operations.

Usage as a program: run in a directory holding datap1.txt; writes resp1.txt,
reports a fatal error on stderr and exits with the same status.
"""

import math
import re
import sys
from decimal import Decimal

REAL_MAX = (2.0 - 2.0**-39) * 2.0**126
REAL_MIN = 2.0**-128

CRLF = b"\r\n"
CTRL_Z = 26


class Fault(Exception):
    """A fatal error: the run ends with this code."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Halt(Exception):
    """A run ended by a failed potential search (status 0)."""


# ---------------------------------------------------------------- checked reals


def R(x):
    a = abs(x)
    if a > REAL_MAX:
        raise Fault(205)
    if a < REAL_MIN:
        return 0.0  # flushes tiny values and turns -0.0 into +0.0
    return x


def add(a, b):
    return R(a + b)


def sub(a, b):
    return R(a - b)


def mul(a, b):
    return R(a * b)


def div(a, b):
    if b == 0.0:
        raise Fault(200)
    return R(a / b)


def neg(a):
    return R(-a)


def rexp(x):
    try:
        return R(math.exp(x))
    except OverflowError:
        raise Fault(205) from None


def rln(x):
    if x <= 0.0:
        raise Fault(207)
    return R(math.log(x))


# ---------------------------------------------------------------- number text


def fixed(x, w, d):
    """Text of the real x in the fixed-point form w:d."""
    if x == 0.0:
        digits = "0" * 12
        e10 = 0
    else:
        _, dg, ex = Decimal(abs(x)).as_tuple()
        s = "".join(map(str, dg))
        e10 = len(s) + ex - 1
        digits = (s + "0" * 12)[:12]
    n = d + e10 + 1
    if n > 11:
        n = 11
    if n < 0:
        kept = ""
    else:
        kept = digits[:n]
        if digits[n] >= "5":
            if n == 0:
                kept = "1"
                e10 += 1
            else:
                up = str(int(kept) + 1)
                if len(up) > n:
                    kept = "1"
                    e10 += 1
                else:
                    kept = up.rjust(n, "0")

    def digit(power):
        i = e10 - power
        return kept[i] if 0 <= i < len(kept) else "0"

    if e10 < 0:
        text = "0"
    else:
        text = "".join(digit(p) for p in range(e10, -1, -1))
    if d > 0:
        text += "." + "".join(digit(-p) for p in range(1, d + 1))
    if x < 0.0:
        text = "-" + text
    return text.rjust(w).encode()


def integer(v, w):
    return str(v).rjust(w).encode()


# ---------------------------------------------------------------- data file

_REAL_RE = re.compile(rb"([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?\Z")
_INT_RE = re.compile(rb"([+-]?)(?:(\d+)|\$([0-9A-Fa-f]+))\Z")


def parse_real(tok):
    """Value of a real token, or None when it is a bad number."""
    m = _REAL_RE.match(tok)
    if not m:
        return None
    sign, whole, frac, expo = m.groups()
    if not whole and frac is None:
        return None  # neither a digit nor a point before the exponent
    if expo is not None:
        ev = int(expo)
        if ev < -63 or ev > 63:
            return None
    else:
        ev = 0
    digits = whole + (frac or b"")
    if not digits:
        return 0.0  # a point alone
    v = float(b"%s.%se%d" % (whole or b"0", frac or b"0", ev))
    if v > REAL_MAX:
        return None
    if v < REAL_MIN:
        return 0.0
    return -v if sign == b"-" and v != 0.0 else v


def parse_integer(tok):
    m = _INT_RE.match(tok)
    if not m:
        return None
    sign, dec, hexd = m.groups()
    if dec is not None:
        v = int(dec)
        if sign == b"-":
            v = -v
        if v < -(2**31) or v > 2**31 - 1:
            return None
    else:
        v = int(hexd, 16)
        if v >= 2**32:
            return None
        if v >= 2**31:
            v -= 2**32
        if sign == b"-":
            v = -v
    return v


class DataReader:
    def __init__(self, data):
        self.b = data
        self.pos = 0
        self.fault = 0

    def _peek(self):
        return self.b[self.pos] if self.pos < len(self.b) else None

    def read_text_line(self, limit=255):
        if self.fault:
            return b""
        start = self.pos
        while self.pos - start < limit:
            c = self._peek()
            if c is None or c in (13, 10, CTRL_Z):
                break
            self.pos += 1
        return self.b[start:self.pos]

    def skip_line(self):
        if self.fault:
            return
        while True:
            c = self._peek()
            if c is None or c == CTRL_Z:
                return
            self.pos += 1
            if c == 10:
                return
            if c == 13:
                if self._peek() == 10:
                    self.pos += 1
                return

    def _token(self, limit):
        while True:
            c = self._peek()
            if c is None or c == CTRL_Z:
                return None
            if c > 32:
                break
            self.pos += 1
        start = self.pos
        while self.pos - start < limit:
            c = self._peek()
            if c is None or c <= 32:
                break
            self.pos += 1
        return self.b[start:self.pos]

    def read_real(self):
        if self.fault:
            return 0.0
        tok = self._token(64)
        if tok is None:
            return 0.0
        v = parse_real(tok)
        if v is None:
            self.fault = 106
            return 0.0
        return v

    def read_integer(self):
        if self.fault:
            return 0
        tok = self._token(32)
        if tok is None:
            return 0
        v = parse_integer(tok)
        if v is None:
            self.fault = 106
            return 0
        return v

    def check(self):
        if self.fault:
            raise Fault(self.fault)


REAL_FIELDS = (
    "na0 k0 cl0 l0 B0 kv na_init k_init l_init cl_init alpha beta gamma pna pk "
    "pl pcl inc ikc ilc inkcc ilkcc kln knn"
).split()


class Params:
    pass


def read_data_file(data):
    p = Params()
    for name in REAL_FIELDS:
        setattr(p, name, 0.0)
    p.hp = 0
    r = DataReader(data)
    r.read_text_line()
    r.skip_line()
    r.check()
    for name in REAL_FIELDS[:15]:
        setattr(p, name, r.read_real())
    r.skip_line()
    r.check()
    r.read_text_line()
    r.skip_line()
    r.check()
    for name in REAL_FIELDS[15:]:
        setattr(p, name, r.read_real())
    v = r.read_integer() & 0xFFFF
    p.hp = v - 0x10000 if v >= 0x8000 else v
    r.skip_line()
    r.check()
    r.skip_line()
    r.check()
    return p


# ---------------------------------------------------------------- the model


class State:
    def __init__(self):
        self.na = self.k = self.l = self.cl = 0.0
        self.U = self.AV = self.VA = self.z = self.t = 0.0
        self.prna = self.prk = self.prl = self.prcl = 0.0


A = 1.0
DT = 0.1
SCAN_START = -5.5
SCAN_STEP = 0.013
SCAN_END = 0.2


def _scan_grid():
    grid = []
    u = SCAN_START
    grid.append(u)
    while u < SCAN_END:
        u = add(u, SCAN_STEP)
        grid.append(u)
    return grid


GRID = _scan_grid()
GRID_EXP = [rexp(u) for u in GRID]


def _machine_eps():
    eps = 1.0
    while True:
        eps = div(eps, 2.0)
        if not add(1.0, eps) > 1.0:
            return eps


EPS = _machine_eps()


def _tolerance():
    tol = 0.1
    for _ in range(10):
        tol = mul(tol, 0.1)
    return tol


TOL = _tolerance()


class Balance:
    """The zero-current balance bound to one state. Parts that do not
    depend on U are formed once, in the order the first evaluation forms
    them; every one of them can fault only with 205 after 1/gamma, so the
    first fault is the one a full evaluation would meet."""

    def __init__(self, p, s):
        g = sub(1.0, div(1.0, p.gamma))
        self.num_n = mul(mul(p.beta, s.na), g)
        self.num_l = mul(mul(p.alpha, s.l), g)
        self.s_in = add(add(add(mul(p.pcl, p.cl0), mul(p.pk, s.k)), mul(p.pna, s.na)), mul(p.pl, s.l))
        self.s_out = add(add(add(mul(p.pcl, s.cl), mul(p.pk, p.k0)), mul(p.pna, p.na0)), mul(p.pl, p.l0))

    def at(self, u, e):
        pump_n = div(self.num_n, u)
        pump_l = div(self.num_l, u)
        s_in = R(R(self.s_in + pump_n) + pump_l)
        s_out = R(R(self.s_out + pump_n) + pump_l)
        return R(R(s_in * e) - s_out)

    def __call__(self, u):
        return self.at(u, rexp(u))


def transfer_sign(x, y):
    if y == 0.0:
        return 0.0
    return mul(div(y, abs(y)), abs(x))


def brent_root(a, b, tol, f):
    fa = f(a)
    fb = f(b)
    new_interval = True
    while True:
        if new_interval:
            c = a
            fc = fa
            d = sub(b, a)
            e = d
        if abs(fc) < abs(fb):
            a = b
            b = c
            c = a
            fa = fb
            fb = fc
            fc = fa
        tol1 = add(mul(mul(2.0, EPS), abs(b)), mul(0.5, tol))
        xm = mul(sub(c, b), 0.5)
        if abs(xm) <= tol1 or fb == 0.0:
            return b
        bisect = True
        if abs(e) < tol1 or abs(fa) <= abs(fb):
            pass
        else:
            if a == c:
                s = div(fb, fa)
                p = mul(mul(2.0, xm), s)
                q = sub(1.0, s)
            else:
                q = div(fa, fc)
                r = div(fb, fc)
                s = div(fb, fa)
                p = mul(sub(mul(mul(mul(2.0, xm), q), sub(q, r)), mul(sub(b, a), sub(r, 1.0))), s)
                q = mul(mul(sub(q, 1.0), sub(r, 1.0)), sub(s, 1.0))
            if p > 0.0:
                q = neg(q)
            p = abs(p)
            if mul(2.0, p) < sub(mul(mul(3.0, xm), q), abs(mul(tol1, q))) and p < abs(mul(mul(0.5, e), q)):
                e = d
                d = div(p, q)
                bisect = False
        if bisect:
            d = xm
            e = d
        a = b
        fa = fb
        if abs(d) > tol1:
            b = add(b, d)
        else:
            b = add(b, transfer_sign(tol1, xm))
        fb = f(b)
        new_interval = mul(fb, div(fc, abs(fc))) > 0.0


def find_potential(p, s, out):
    """Scan from -5.5 and solve; on failure write the two lines and halt."""
    bal = Balance(p, s)
    f_lower = bal.at(GRID[0], GRID_EXP[0])
    for i in range(1, len(GRID)):
        u = GRID[i]
        f_upper = bal.at(u, GRID_EXP[i])
        if u >= SCAN_END:
            ukon = u
            unach = sub(u, SCAN_STEP)
            out += b"diapazon not found" + CRLF
            out += b"***************unach=" + fixed(unach, 8, 3) + b" ukon=" + fixed(ukon, 8, 3) + CRLF
            raise Halt()
        if mul(f_lower, f_upper) < 0.0:
            ukon = u
            unach = sub(u, SCAN_STEP)
            s.U = brent_root(unach, ukon, TOL, bal)
            return
        f_lower = f_upper
    raise AssertionError("scan grid ends above the range")


def channel(coef, u, x, d):
    """coef * U * x / D, or its limit -(coef * x) where D is exactly 0."""
    if d == 0.0:
        return neg(mul(coef, x))
    return div(mul(mul(coef, u), x), d)


def cotransport(p, s):
    na, k, l, cl = s.na, s.k, s.l, s.cl
    nc = mul(sub(mul(p.na0, p.cl0), mul(na, cl)), p.inc)
    kc = mul(sub(mul(p.k0, p.cl0), mul(k, cl)), p.ikc)
    nkcc = mul(sub(mul(mul(mul(p.na0, p.k0), p.cl0), p.cl0), mul(mul(mul(na, k), cl), cl)), p.inkcc)
    lkcc = mul(sub(mul(mul(mul(p.l0, p.k0), p.cl0), p.cl0), mul(mul(mul(l, k), cl), cl)), p.ilkcc)
    lc = mul(sub(mul(p.l0, p.cl0), mul(l, cl)), p.ilc)
    return nc, kc, nkcc, lkcc, lc


def compute_rates(p, s):
    na, k, l, cl, U = s.na, s.k, s.l, s.cl, s.U
    e = rexp(U)
    D = sub(1.0, e)
    nc, kc, nkcc, lkcc, lc = cotransport(p, s)
    ln_x = mul(sub(mul(p.na0, l), mul(na, p.l0)), p.kln)
    jna = add(sub(add(add(channel(p.pna, U, sub(mul(e, na), p.na0), D), nc), nkcc), mul(p.beta, na)), ln_x)
    jk = channel(p.pk, U, sub(mul(e, k), p.k0), D)
    jk = add(add(add(add(add(jk, nkcc), mul(div(p.beta, p.gamma), na)), mul(div(p.alpha, p.gamma), l)), kc), lkcc)
    jl = channel(p.pl, U, sub(mul(e, l), p.l0), D)
    jl = sub(sub(add(add(jl, lc), lkcc), mul(sub(mul(p.na0, l), mul(na, p.l0)), p.kln)), mul(p.alpha, l))
    jcl = channel(p.pcl, U, sub(cl, mul(e, p.cl0)), D)
    jcl = add(add(add(add(add(jcl, nc), mul(2.0, nkcc)), kc), mul(2.0, lkcc)), lc)
    av = sub(sub(sub(sub(external_sum_k_first(p), k), na), l), cl)
    s.AV = av
    s.VA = div(A, av)
    s.z = div(mul(sub(sub(sub(cl, na), k), l), s.VA), A)
    s0 = add(add(add(add(p.na0, p.k0), p.cl0), p.l0), p.B0)
    s.prna = sub(mul(sub(1.0, div(na, s0)), jna), mul(div(na, s0), add(add(jk, jcl), jl)))
    s.prk = sub(mul(sub(1.0, div(k, s0)), jk), mul(div(k, s0), add(add(jna, jcl), jl)))
    s.prcl = sub(mul(sub(1.0, div(cl, s0)), jcl), mul(div(cl, s0), add(add(jk, jna), jl)))
    s.prl = sub(mul(sub(1.0, div(l, s0)), jl), mul(div(l, s0), add(add(jk, jcl), jna)))


def external_sum_k_first(p):
    return add(add(add(add(p.k0, p.na0), p.cl0), p.l0), p.B0)


# ---------------------------------------------------------------- the reports

HEADER = (
    b"     t  U        na    k      l     cl (V/A)*1000  mun    muk   mul     mucl     prna  "
    b"    prk      prl     prcl "
)
ECHO_LABEL_1 = b"*           na0       k0  cl0       l0    B0   kv  alpha   beta  gamma     z    A/V    hp"
ECHO_LABEL_2 = (
    b"*           pna      pk       pl      pcl        inc        ikc     ilc        inkcc     ilkcc     "
    b"     kln    knn    "
)
ECHO_LEAD = b"*          "
NET_TITLE = b"*        Net_flux  PUMPN  PUMPL  Channel     NC      LC      LN      NN      KC     NKCC    LKCC    "
IN_TITLE = b"*        Influx    PUMPN   PUMPL IChannel  INC     ILC     ILN      INN      IKC    INKCC  ILKCC"
EF_TITLE = b"*        Efflux    PUMPN  PUMPL  EChannel  ENC     ELC     ELN     ENN       EKC    ENKCC  ELKCC    "
ROW_LABELS = (b"*            Na ", b"*            K  ", b"*            Li ", b"*            Cl ")
OSOR_LABEL = b"*            OSOR "

assert len(HEADER) == 113 and len(ECHO_LABEL_1) == 89 and len(ECHO_LABEL_2) == 118
assert (len(NET_TITLE), len(IN_TITLE), len(EF_TITLE), len(OSOR_LABEL)) == (100, 96, 100, 18)


def write_row(p, s, out):
    out += fixed(s.t, 6, 0)
    out += fixed(mul(s.U, 26.7), 6, 1)
    out += fixed(s.na, 7, 1)
    out += fixed(s.k, 7, 1)
    out += fixed(s.l, 7, 3)
    out += fixed(s.cl, 7, 1)
    out += fixed(mul(s.VA, 1000.0), 7, 2)
    for ext, conc, cation in ((p.na0, s.na, True), (p.k0, s.k, True), (p.l0, s.l, True), (p.cl0, s.cl, False)):
        if ext == 0.0:
            out += b"0"
            continue
        lg = rln(div(ext, conc))
        base = s.U if cation else neg(s.U)
        out += fixed(mul(sub(base, lg), 26.7), 7, 1)
    for rate in (s.prna, s.prk, s.prl, s.prcl):
        out += fixed(rate, 10, 5)
    out += CRLF


def write_summary(p, s, out):
    out += ECHO_LABEL_1 + CRLF
    out += ECHO_LEAD
    for v, w, d in (
        (p.na0, 7, 2), (p.k0, 7, 2), (p.cl0, 7, 2), (p.l0, 7, 2), (p.B0, 6, 1), (p.kv, 5, 2),
        (p.alpha, 7, 3), (p.beta, 7, 3), (p.gamma, 5, 2), (s.z, 8, 2), (s.AV, 6, 2),
    ):
        out += fixed(v, w, d)
    out += integer(p.hp, 5) + CRLF
    out += ECHO_LABEL_2 + CRLF
    out += ECHO_LEAD
    for v, w, d in (
        (p.pna, 8, 5), (p.pk, 7, 4), (p.pl, 8, 5), (p.pcl, 8, 5), (p.inc, 11, 7), (p.ikc, 11, 7),
        (p.ilc, 11, 7), (p.inkcc, 11, 8), (p.ilkcc, 11, 8), (p.kln, 10, 7), (p.knn, 10, 7),
    ):
        out += fixed(v, w, d)
    out += CRLF


def write_flux_tables(p, s, out):
    na, k, l, cl, U = s.na, s.k, s.l, s.cl, s.U
    na0, k0, l0, cl0 = p.na0, p.k0, p.l0, p.cl0
    e = rexp(U)
    D = sub(1.0, e)
    nc = mul(sub(mul(na0, cl0), mul(na, cl)), p.inc)
    kc = mul(sub(mul(k0, cl0), mul(k, cl)), p.ikc)
    lc = mul(sub(mul(l0, cl0), mul(l, cl)), p.ilc)
    nkcc = mul(sub(mul(mul(mul(na0, k0), cl0), cl0), mul(mul(mul(na, k), cl), cl)), p.inkcc)
    lkcc = mul(sub(mul(mul(mul(l0, k0), cl0), cl0), mul(mul(mul(l, k), cl), cl)), p.ilkcc)
    enc = mul(mul(neg(na), cl), p.inc)
    ekc = mul(mul(neg(k), cl), p.ikc)
    elc = mul(mul(neg(l), cl), p.ilc)
    enkcc = mul(mul(mul(mul(neg(na), k), cl), cl), p.inkcc)
    elkcc = mul(mul(mul(mul(neg(l), k), cl), cl), p.ilkcc)

    def zero():
        return 0.0

    def li_lc():
        if l0 != 0.0 and cl0 != 0.0:
            return mul(mul(mul(p.ilc, l0), cl0), sub(1.0, div(div(mul(l, cl), l0), cl0)))
        return lc

    def ch(coef, x):
        return lambda: channel(coef, U, x(), D)

    def eff(coef, conc):
        # coef * U * conc * exp(U) / D; where D is 0, exp(U) is exactly 1
        def f():
            if D == 0.0:
                return neg(mul(coef, mul(conc, e)))
            return div(mul(mul(mul(coef, U), conc), e), D)

        return f

    def c(v):
        return lambda: v

    net = (
        (lambda: mul(neg(p.beta), na), zero, ch(p.pna, lambda: sub(mul(e, na), na0)), c(nc), zero,
         lambda: mul(sub(mul(na0, l), mul(na, l0)), p.kln), zero, zero, c(nkcc), zero),
        (lambda: mul(div(p.beta, p.gamma), na), lambda: mul(div(p.alpha, p.gamma), l),
         ch(p.pk, lambda: sub(mul(e, k), k0)), zero, zero, zero, zero, c(kc), c(nkcc), c(lkcc)),
        (zero, lambda: mul(neg(p.alpha), l), ch(p.pl, lambda: sub(mul(e, l), l0)), zero, li_lc,
         lambda: mul(neg(p.kln), sub(mul(na0, l), mul(na, l0))), zero, zero, zero, c(lkcc)),
        (zero, zero, ch(p.pcl, lambda: sub(cl, mul(e, cl0))), c(nc), c(lc), zero, zero, c(kc),
         lambda: mul(2.0, nkcc), lambda: mul(2.0, lkcc)),
    )
    inkcc_in = lambda: mul(mul(mul(mul(p.inkcc, na0), k0), cl0), cl0)  # noqa: E731
    ilkcc_in = lambda: mul(mul(mul(mul(p.ilkcc, l0), k0), cl0), cl0)  # noqa: E731
    inc_in = lambda: mul(mul(p.inc, na0), cl0)  # noqa: E731
    ilc_in = lambda: mul(mul(p.ilc, l0), cl0)  # noqa: E731
    ikc_in = lambda: mul(mul(p.ikc, k0), cl0)  # noqa: E731
    influx = (
        (zero, zero, ch(neg(p.pna), lambda: na0), inc_in, zero, lambda: mul(mul(p.kln, na0), l),
         lambda: mul(mul(p.knn, na), na0), zero, inkcc_in, zero),
        (lambda: mul(div(p.beta, p.gamma), na), lambda: mul(div(p.alpha, p.gamma), l),
         ch(p.pk, lambda: neg(k0)), zero, zero, zero, zero, ikc_in, inkcc_in, ilkcc_in),
        (zero, zero, ch(p.pl, lambda: neg(l0)), zero, ilc_in, lambda: mul(mul(p.kln, na), l0), zero, zero,
         zero, ilkcc_in),
        (zero, zero, ch(p.pcl, lambda: mul(neg(cl0), e)), inc_in, ilc_in, zero, zero, ikc_in,
         lambda: mul(mul(mul(mul(mul(2.0, p.inkcc), na0), k0), cl0), cl0),
         lambda: mul(mul(mul(mul(mul(2.0, p.ilkcc), l0), k0), cl0), cl0)),
    )
    efflux = (
        (lambda: mul(neg(p.beta), na), zero, eff(p.pna, na), c(enc), zero,
         lambda: mul(mul(neg(p.kln), na), l0), lambda: mul(mul(neg(p.knn), na0), na), zero, c(enkcc), zero),
        (zero, zero, eff(p.pk, k), zero, zero, zero, zero, c(ekc), c(enkcc), c(elkcc)),
        (zero, lambda: mul(neg(p.alpha), l), eff(p.pl, l), zero, c(elc),
         lambda: mul(mul(neg(p.kln), na0), l), zero, zero, zero, c(elkcc)),
        (zero, zero, lambda: channel(p.pcl, U, cl, D), c(enc), c(elc), zero, zero, c(ekc),
         lambda: mul(2.0, enkcc), lambda: mul(2.0, elkcc)),
    )
    for title, table in ((NET_TITLE, net), (IN_TITLE, influx), (EF_TITLE, efflux)):
        out += title + CRLF
        for label, row in zip(ROW_LABELS, table):
            out += label
            for entry in row:
                out += fixed(entry(), 8, 4)
            out += CRLF
    out += OSOR_LABEL
    num = mul(div(p.beta, p.gamma), na)
    den = add(add(mul(mul(p.ikc, k0), cl0), mul(mul(mul(mul(p.inkcc, na0), k0), cl0), cl0)),
              mul(mul(mul(mul(p.ilkcc, l0), k0), cl0), cl0))
    den = sub(den, channel(p.pk, U, k0, D))
    if den == 0.0:
        out += b"     n/a"
    else:
        out += fixed(div(num, den), 8, 2)
    out += CRLF


# ---------------------------------------------------------------- the run


def init_cell_state(p, s):
    s.na = mul(p.na_init, p.kv)
    s.k = mul(p.k_init, p.kv)
    s.cl = mul(p.cl_init, p.kv)
    s.l = mul(p.l_init, p.kv)
    s.AV = sub(sub(sub(sub(external_sum_k_first(p), s.k), s.na), s.l), s.cl)
    s.VA = div(A, s.AV)


def run_simulation(p, s, out, low):
    row = 1
    while True:
        for _ in range(p.hp):
            find_potential(p, s, out)
            compute_rates(p, s)
            s.na = add(mul(DT, s.prna), s.na)
            if s.na <= 0.01 and not low["seen"]:
                low.update(seen=True, t=s.t, na=s.na)
            s.k = add(mul(s.prk, DT), s.k)
            s.l = add(mul(DT, s.prl), s.l)
            s.cl = add(mul(DT, s.prcl), s.cl)
            s.AV = sub(sub(sub(sub(external_sum_k_first(p), s.k), s.na), s.cl), s.l)
            s.VA = div(A, s.AV)
            s.t = add(s.t, DT)
        s.AV = sub(sub(sub(sub(external_sum_k_first(p), s.k), s.na), s.l), s.cl)
        write_row(p, s, out)
        row += 1
        if add(add(abs(s.prna), abs(s.prk)), abs(s.prcl)) < 1e-8 or row == 11:
            return


def run(data):
    """One run. data is the data file's bytes, or None when it is missing.

    Returns (results, status, console): results is None when the results
    file is not created; console is the start of the fault report, or b"".
    """
    if data is None:
        return None, 2, b"Runtime error 002"
    out = bytearray()
    try:
        p = read_data_file(data)
        s = State()
        init_cell_state(p, s)
        if s.na <= 0.0 or s.k <= 0.0 or s.cl <= 0.0 or s.l <= 0.0 or s.VA <= 0.0:
            out += b"BAD INITIAL DATA" + CRLF
        find_potential(p, s, out)
        out += HEADER + CRLF + CRLF
        write_row(p, s, out)
        low = {"seen": False, "t": 0.0, "na": 0.0}
        run_simulation(p, s, out, low)
        write_summary(p, s, out)
        write_flux_tables(p, s, out)
        if low["seen"]:
            out += b"LOW SODIUM  t=" + fixed(low["t"], 9, 4) + b"  na=" + fixed(low["na"], 9, 4) + CRLF
    except Halt:
        return bytes(out), 0, b""
    except Fault as f:
        return bytes(out), f.code, b"Runtime error %03d" % f.code
    return bytes(out), 0, b""


def main():
    try:
        with open("datap1.txt", "rb") as fh:
            data = fh.read()
    except FileNotFoundError:
        data = None
    results, status, console = run(data)
    if results is not None:
        with open("resp1.txt", "wb") as fh:
            fh.write(results)
    if console:
        sys.stderr.write(console.decode() + " at 0000:0000.\r\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
