#!/usr/bin/env python3
"""Steady state of one cell, solved directly in 64-digit decimal arithmetic.

An independent reference for cellbalance-steady: the same flux law, zero-
current balance and conserved impermeant charge, solved with nothing but the
Python standard library, so that the C++ answer can be checked to far more
digits than a double holds.

The unknowns are the cell concentrations (as logarithms, so that they stay
positive); the potential is not an unknown but the lowest sign change of the
zero-current balance on the batch program's scan grid, refined to full
precision. At that potential the net charge flux is zero identically, so one
flux equation is redundant: it is replaced by z = z0, the impermeant charge
of the data file's state, which every trajectory keeps. Each further
combination of amounts that no open pathway changes (an ion that nothing
moves, Na + Li under exchange alone) replaces one more flux equation. Ions
that nothing brings in are fixed at 0.

Usage: steady_ref.py DATAFILE [--start na,k,l,cl]
With --start, Newton starts there first, also where the initial state has no
potential.
Prints one JSON object. Exit status 0: steady state found; 2: the data file
cannot be used; 3: no steady state in the physical domain; 4: not converged
within the iteration and step limits; 5: the steady state depends on the path
to it (an ion stranded when its partners wash out), not on z alone;
64: bad command line.
"""

import decimal
import json
import math
import os
import sys
from decimal import Decimal as Dec
from fractions import Fraction as Fr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cellbalance_ref as batch  # noqa: E402  (the data-file reader)

PREC = 64
CTX = decimal.Context(prec=PREC, Emax=999999, Emin=-999999)
decimal.setcontext(CTX)

ONE = Dec(1)
ZERO = Dec(0)
IONS = ("na", "k", "l", "cl")
LABEL = {"na": "Na", "k": "K", "l": "Li", "cl": "Cl"}
EXTERNAL = {"na": "na0", "k": "k0", "l": "l0", "cl": "cl0"}
FIELDS = batch.REAL_FIELDS

SCAN_START, SCAN_STEP, SCAN_END = -5.5, 0.013, 0.2
WIDE = 30.0   # U beyond +-800 mV is no cell's
MV_PER_U = Dec("26.7")

EXIT_BAD_DATA, EXIT_NO_STEADY, EXIT_NOT_CONVERGED, EXIT_DEGENERATE = 2, 3, 4, 5

NEWTON_ITERATIONS = 80      # per round
EULER_ROUNDS = (1000, 10000, 100000)   # steps added before each retry
DT = 0.1
TARGET = Dec("1e-54")       # scaled residual at which Newton stops
ACCEPT = Dec("1e-40")       # the most a returned state may leave
FD_STEP = Dec("1e-24")      # in the logarithm of a concentration


class NoSteadyState(Exception):
    pass


class NotConverged(Exception):
    def __init__(self, message, iterations=0):
        super().__init__(message)
        self.iterations = iterations


class BadData(Exception):
    pass


class Degenerate(Exception):
    """The steady states are a family that z alone does not pin down."""


# ---------------------------------------------------------------- numbers


def d_exp(x):
    return x.exp()


def d_expm1(x):
    # exp(x) - 1 loses its leading digits for small x; the series does not.
    if abs(x) >= Dec("0.01"):
        return x.exp() - ONE
    term, total, n = x, x, 1
    while True:
        n += 1
        term = term * x / n
        if term == 0 or abs(term) < abs(total) * Dec(10) ** -(PREC + 2):
            return total
        total += term


def d_phi(x):
    """(exp(x) - 1) / x, 1 at x = 0: U / D of the channel terms is -1/phi."""
    if x == 0:
        return ONE
    return d_expm1(x) / x


def d_phi_prime(x):
    if abs(x) >= Dec("0.01"):
        e = x.exp()
        return (e * (x - ONE) + ONE) / (x * x)
    # sum over n >= 1 of n x^(n-1) / (n+1)!
    total, power, fact, n = ZERO, ONE, Dec(2), 1
    while True:
        term = n * power / fact
        if term == 0 or (total != 0 and abs(term) < abs(total) * Dec(10) ** -(PREC + 2)):
            return total + term
        total += term
        n += 1
        power *= x
        fact *= n + 1


def f_phi(x):
    return 1.0 if x == 0.0 else math.expm1(x) / x


def f_phi_prime(x):
    if abs(x) < 1e-4:
        return 0.5 + x / 3.0
    return (math.exp(x) * (x - 1.0) + 1.0) / (x * x)


class Kind:
    """One number type: Decimal for the solve, float for the time stepper."""

    def __init__(self, conv, exp, phi, phi_prime, tol):
        self.conv, self.exp, self.phi, self.phi_prime, self.tol = conv, exp, phi, phi_prime, tol
        points = self._points(SCAN_START, SCAN_END)
        # The final step ends at or above the range: it never counts.
        self.scan = (self._tabulate(points), len(points) - 2)
        self._wide = None

    @staticmethod
    def _points(start, end):
        u = start
        points = [u]
        while u < end:
            u = u + SCAN_STEP   # the batch program's grid, point by point in double
            points.append(u)
        return points

    def _tabulate(self, points):
        return [(x, self.exp(x), self.phi(x)) for x in map(self.conv, points)]

    def wide(self):
        """A grid far beyond the scan range, to find steady states that lie
        outside it (made on first use; decimal points as they are read)."""
        if self._wide is None:
            points = self._points(-WIDE, WIDE)
            table = self._tabulate(points) if self is FLT else _Lazy(points, self._tabulate)
            self._wide = (table, len(points) - 1)
        return self._wide


class _Lazy(dict):
    def __init__(self, points, tabulate):
        super().__init__()
        self.points, self.tabulate = points, tabulate

    def __missing__(self, i):
        self[i] = self.tabulate([self.points[i]])[0]
        return self[i]


DEC = Kind(lambda v: Dec(v), d_exp, d_phi, d_phi_prime, Dec(10) ** -(PREC - 6))
FLT = Kind(float, math.exp, f_phi, f_phi_prime, 4e-16)


# ---------------------------------------------------------------- the model


class Model:
    def __init__(self, p, kind):
        self.kind = kind
        c = kind.conv
        for name in FIELDS:
            setattr(self, name, c(getattr(p, name)))
        if self.gamma == 0:
            raise BadData("pump stoichiometry gamma is 0")
        self.S0 = self.na0 + self.k0 + self.cl0 + self.l0 + self.B0
        if self.S0 == 0:
            raise BadData("medium osmolarity is 0")
        self.pump_charge = 1 - 1 / self.gamma
        self.bg = self.beta / self.gamma
        self.ag = self.alpha / self.gamma
        # Influx halves of the carriers: fixed by the medium.
        self.nc_in = self.na0 * self.cl0 * self.inc
        self.kc_in = self.k0 * self.cl0 * self.ikc
        self.lc_in = self.l0 * self.cl0 * self.ilc
        self.nkcc_in = self.na0 * self.k0 * self.cl0 * self.cl0 * self.inkcc
        self.lkcc_in = self.l0 * self.k0 * self.cl0 * self.cl0 * self.ilkcc

    def balance_parts(self, s):
        """The balance is S_in exp(U) - S_out; with the pump terms written as
        P (exp(U) - 1) / U it is exp(U) g_in - g_out + P phi(U), which has no
        pole at U = 0."""
        na, k, l, cl = s
        g_in = self.pcl * self.cl0 + self.pk * k + self.pna * na + self.pl * l
        g_out = self.pcl * cl + self.pk * self.k0 + self.pna * self.na0 + self.pl * self.l0
        pump = (self.beta * na + self.alpha * l) * self.pump_charge
        return g_in, g_out, pump

    def potential(self, s, hint=None, wide=False):
        """(U, step index) for the lowest sign change on the scan grid (or
        on the wide grid), or None."""
        g_in, g_out, pump = self.balance_parts(s)
        grid, last_step = self.kind.wide() if wide else self.kind.scan

        def at(i):
            _, e, ph = grid[i]
            return e * g_in - g_out + pump * ph

        if hint is not None:
            # A neighbour of a state whose bracket is known (finite differences):
            # the same step, if it still brackets.
            fa, fb = at(hint), at(hint + 1)
            if fa * fb < 0:
                return self._refine(grid, g_in, g_out, pump, hint, fa, fb), hint
        if wide and self.kind is not FLT:
            # Diagnostic only: let doubles find the candidate steps.
            a, b, c = (float(v) for v in (g_in, g_out, pump))
            f = [e * a - b + c * ph for _, e, ph in FLT.wide()[0]]
            for i in range(last_step):
                if f[i] * f[i + 1] <= 0:
                    fa, fb = at(i), at(i + 1)
                    if fa * fb < 0:
                        return self._refine(grid, g_in, g_out, pump, i, fa, fb), i
            return None
        f_lower = at(0)
        for i in range(last_step):
            f_upper = at(i + 1)
            if f_lower * f_upper < 0:
                return self._refine(grid, g_in, g_out, pump, i, f_lower, f_upper), i
            f_lower = f_upper
        return None

    def _refine(self, grid, g_in, g_out, pump, i, f_lo, f_hi):
        kind = self.kind
        lo, hi = grid[i][0], grid[i + 1][0]
        x = lo - f_lo * (hi - lo) / (f_hi - f_lo)
        for _ in range(400):
            e = kind.exp(x)
            fx = e * g_in - g_out + pump * kind.phi(x)
            if fx == 0:
                return x
            if (fx < 0) == (f_lo < 0):
                lo, f_lo = x, fx
            else:
                hi, f_hi = x, fx
            dfx = e * g_in + pump * kind.phi_prime(x)
            width = max(abs(x), 1)
            if dfx != 0:
                xn = x - fx / dfx
                if abs(xn - x) <= kind.tol * width:
                    return xn
                if lo < xn < hi:
                    x = xn
                    continue
            if hi - lo <= kind.tol * width:
                return x
            x = (lo + hi) / 2
        return x

    def fluxes(self, s, U):
        """Net fluxes and, per ion, the magnitudes of every one-way part."""
        na, k, l, cl = s
        e = self.kind.exp(U)
        c = 1 / self.kind.phi(U)   # U / D = -c
        na_in, na_out = self.pna * c * self.na0, self.pna * c * e * na
        k_in, k_out = self.pk * c * self.k0, self.pk * c * e * k
        l_in, l_out = self.pl * c * self.l0, self.pl * c * e * l
        cl_in, cl_out = self.pcl * c * e * self.cl0, self.pcl * c * cl
        nc_out = na * cl * self.inc
        kc_out = k * cl * self.ikc
        lc_out = l * cl * self.ilc
        nkcc_out = na * k * cl * cl * self.inkcc
        lkcc_out = l * k * cl * cl * self.ilkcc
        NC, KC, LC = self.nc_in - nc_out, self.kc_in - kc_out, self.lc_in - lc_out
        NKCC, LKCC = self.nkcc_in - nkcc_out, self.lkcc_in - lkcc_out
        ln_na_in, ln_na_out = self.na0 * l * self.kln, na * self.l0 * self.kln
        LN = ln_na_in - ln_na_out
        pump_na, pump_l = self.beta * na, self.alpha * l
        pump_k_na, pump_k_l = self.bg * na, self.ag * l
        terms = {
            "na": (na_in - na_out, NC, NKCC, -pump_na, LN),
            "k": (k_in - k_out, NKCC, pump_k_na, pump_k_l, KC, LKCC),
            "l": (l_in - l_out, LC, LKCC, -LN, -pump_l),
            "cl": (cl_in - cl_out, NC, 2 * NKCC, KC, 2 * LKCC, LC),
        }
        one_way = {
            "na": (na_in, na_out, self.nc_in, nc_out, self.nkcc_in, nkcc_out, pump_na, ln_na_in, ln_na_out),
            "k": (k_in, k_out, self.nkcc_in, nkcc_out, pump_k_na, pump_k_l, self.kc_in, kc_out,
                  self.lkcc_in, lkcc_out),
            "l": (l_in, l_out, self.lc_in, lc_out, self.lkcc_in, lkcc_out, ln_na_in, ln_na_out, pump_l),
            "cl": (cl_in, cl_out, self.nc_in, nc_out, 2 * self.nkcc_in, 2 * nkcc_out, self.kc_in, kc_out,
                   2 * self.lkcc_in, 2 * lkcc_out, self.lc_in, lc_out),
        }
        net = {ion: sum(t[1:], t[0]) for ion, t in terms.items()}
        gross = {ion: max(abs(v) for v in parts) for ion, parts in one_way.items()}
        return net, terms, gross

    def AV(self, s):
        na, k, l, cl = s
        return self.S0 - k - na - l - cl


# ---------------------------------------------------------------- which ions take part


# Influx terms of each ion, as the factors that must all be nonzero: names of
# constants and of the medium's concentrations, and cell ions that must be
# able to stay positive.
INFLUX = {
    "na": (("pna", "na0"), ("inc", "na0", "cl0"), ("inkcc", "na0", "k0", "cl0"), ("kln", "na0", "l")),
    "k": (("pk", "k0"), ("ikc", "k0", "cl0"), ("inkcc", "na0", "k0", "cl0"), ("ilkcc", "l0", "k0", "cl0"),
          ("beta", "na"), ("alpha", "l")),
    "l": (("pl", "l0"), ("ilc", "l0", "cl0"), ("ilkcc", "l0", "k0", "cl0"), ("kln", "na", "l0")),
    "cl": (("pcl", "cl0"), ("inc", "na0", "cl0"), ("ikc", "k0", "cl0"), ("inkcc", "na0", "k0", "cl0"),
           ("ilkcc", "l0", "k0", "cl0"), ("ilc", "l0", "cl0")),
}
CHARGE = (Fr(1), Fr(1), Fr(1), Fr(-1))   # Na, K, Li inside less Cl: -z * A


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def row_basis(rows):
    """Independent rows spanning the same space (exact, by elimination)."""
    basis, pivots = [], []
    for r in rows:
        r = list(r)
        for b, p in zip(basis, pivots):
            if r[p]:
                f = r[p] / b[p]
                r = [x - f * y for x, y in zip(r, b)]
        nz = [c for c, x in enumerate(r) if x]
        if nz:
            basis.append(r)
            pivots.append(nz[0])
    return basis


def rank(rows):
    return len(row_basis(rows))


def null_space(rows, n=4):
    """Basis of the vectors orthogonal to every row."""
    basis = row_basis(rows)
    # Reduce fully so that each pivot column holds a single 1.
    piv = []
    for r in basis:
        piv.append(next(c for c, x in enumerate(r) if x))
    red = [list(r) for r in basis]
    for i, p in enumerate(piv):
        red[i] = [x / red[i][p] for x in red[i]]
        for j in range(len(red)):
            if j != i and red[j][p]:
                f = red[j][p]
                red[j] = [x - f * y for x, y in zip(red[j], red[i])]
    out = []
    for free in (c for c in range(n) if c not in piv):
        v = [Fr(0)] * n
        v[free] = Fr(1)
        for i, p in enumerate(piv):
            v[p] = -red[i][free]
        out.append(tuple(v))
    return out


def _unit(k):
    return tuple(Fr(int(k == i)) for i in range(4))


def pathways(m):
    """Every pathway with a nonzero constant: (name, change of (Na, K, Li,
    Cl) per unit flux, factors of its inward part, factors of its outward
    part). A part runs where all its factors can be nonzero; a factor is a
    medium concentration or a cell ion."""
    g = Fr(float(m.gamma))
    table = [
        ("pna", _unit(0), ("na0",), ("na",)),
        ("pk", _unit(1), ("k0",), ("k",)),
        ("pl", _unit(2), ("l0",), ("l",)),
        ("pcl", _unit(3), ("cl0",), ("cl",)),
        ("beta", (Fr(-1), 1 / g, Fr(0), Fr(0)), None, ("na",)),
        ("alpha", (Fr(0), 1 / g, Fr(-1), Fr(0)), None, ("l",)),
        ("inc", (1, 0, 0, 1), ("na0", "cl0"), ("na", "cl")),
        ("ikc", (0, 1, 0, 1), ("k0", "cl0"), ("k", "cl")),
        ("ilc", (0, 0, 1, 1), ("l0", "cl0"), ("l", "cl")),
        ("inkcc", (1, 1, 0, 2), ("na0", "k0", "cl0"), ("na", "k", "cl")),
        ("ilkcc", (0, 1, 1, 2), ("l0", "k0", "cl0"), ("l", "k", "cl")),
        ("kln", (1, 0, -1, 0), ("na0", "l"), ("na", "l0")),
    ]
    return [(name, tuple(map(Fr, v)), a, b) for name, v, a, b in table if getattr(m, name) != 0]


def active(m, path, positive):
    """Whether the pathway can carry flux when exactly the cell ions in
    `positive` are above 0."""
    def runs(factors):
        return factors is not None and all(
            (f in positive) if f in EXTERNAL else getattr(m, f) != 0 for f in factors)
    return runs(path[2]) or runs(path[3])


def conserved_combinations(m, positive):
    """Linear combinations of the ions' amounts X * VA that no pathway open
    to the cell ions in `positive` changes: those orthogonal to every open
    pathway's change, and the charge (z, first), which the channels and the
    pump keep together through zero current."""
    laws = [CHARGE]
    for v in null_space([pw[1] for pw in pathways(m) if active(m, pw, positive)]):
        if rank(laws + [v]) > len(laws):
            laws.append(v)
    return laws


def describe(c):
    if tuple(c) == CHARGE:
        return "z"
    parts = []
    for coef, ion in zip(c, IONS):
        if coef:
            s = LABEL[ion] if abs(coef) == 1 else "%s %s" % (abs(coef), LABEL[ion])
            parts.append(("- " if coef < 0 else "+ ") + s)
    text = " ".join(parts)
    return text[2:] if text.startswith("+ ") else "-" + text[2:]


def restricted_rank(laws, ions):
    cols = [IONS.index(ion) for ion in ions]
    return rank([[c[i] for i in cols] for c in laws])


def classify(m, s_init):
    """Mode of each ion: 'free' (solved for), 'zero' (fixed at 0) or 'amount'
    (no pathway moves it: solved for, its amount X * VA kept), with the
    reasons, the conserved combinations of amounts, and why the steady state
    depends on the path taken to it where it does (else None)."""
    # Ions that something can bring in, given which cell ions can stay positive.
    inflow = set()
    grown = True
    while grown:
        grown = False
        for ion in IONS:
            if ion not in inflow and any(
                    all((f in inflow) if f in INFLUX else getattr(m, f) != 0 for f in term)
                    for term in INFLUX[ion]):
                inflow.add(ion)
                grown = True
    at_start = {ion for i, ion in enumerate(IONS) if s_init[i] != 0} | inflow
    open_at_start = [pw for pw in pathways(m) if active(m, pw, at_start)]
    modes, reason = {}, {}
    for i, ion in enumerate(IONS):
        moving = any(pw[1][i] for pw in open_at_start)
        outside = getattr(m, EXTERNAL[ion]) != 0
        if ion in inflow:
            modes[ion] = "free"
        elif s_init[i] == 0:
            modes[ion] = "zero"
            reason[ion] = ("absent", "absent from cell and medium" if not outside else
                           "nothing brings it in and the cell holds none")
        elif not moving:
            modes[ion] = "amount"
            reason[ion] = ("no_pathway", "no pathway moves it: its amount X*VA is kept")
        else:
            modes[ion] = "zero"
            reason[ion] = ("washout", ("no external concentration" if not outside else "external but")
                           + " and no influx pathway: washes out to 0")
    laws = conserved_combinations(m, at_start)
    # A conserved amount that is not zero cannot wash out entirely.
    settled = False
    while not settled:
        settled = True
        for c in laws:
            on_unknown = any(c[i] and modes[ion] != "zero" for i, ion in enumerate(IONS))
            value = sum(Fr(float(x)) * ci for x, ci in zip(s_init, c))
            if not on_unknown and value != 0:
                for i, ion in enumerate(IONS):
                    if c[i] and modes[ion] == "zero" and s_init[i] != 0:
                        modes[ion] = "free"
                        reason.pop(ion, None)
                        settled = False
    # An ion washes out only if a pathway still takes it out once the other
    # washouts are gone; otherwise it is stranded at an amount that depends
    # on how fast it left while its partners were still there.
    remaining = {ion for ion in IONS if modes[ion] != "zero"}
    stranded = []
    for i, ion in enumerate(IONS):
        if reason.get(ion, ("",))[0] == "washout":
            if not any(pw[1][i] and active(m, pw, remaining | {ion}) for pw in pathways(m)):
                stranded.append(LABEL[ion])
    degenerate = None
    unknown = [ion for ion in IONS if modes[ion] != "zero"]
    at_end = conserved_combinations(m, set(unknown))
    if stranded:
        degenerate = ("%s stranded: the pathways that move it need ions that wash out, so its final "
                      "amount depends on the path, not on z" % " and ".join(stranded))
    elif restricted_rank(at_end, unknown) > restricted_rank(laws, unknown):
        extra = [describe(c) for c in at_end if restricted_rank(laws + [c], unknown) > restricted_rank(laws, unknown)]
        degenerate = ("once the washouts are gone, %s is conserved as well, at a value that depends on the "
                      "path, not on z" % ", ".join(extra))
    dropped = [{"ion": LABEL[ion], "kind": reason[ion][0], "reason": reason[ion][1]}
               for ion in IONS if ion in reason]
    return modes, dropped, laws, degenerate


# ---------------------------------------------------------------- the solve


class Evaluation:
    __slots__ = ("y", "s", "U", "step", "AV", "net", "terms", "gross", "raw", "scale")


class Problem:
    def __init__(self, m, s_init, modes, laws):
        self.m = m
        self.modes = modes
        av0 = m.AV(s_init)
        self.z0 = (s_init[3] - s_init[0] - s_init[1] - s_init[2]) / av0
        self.av0 = av0
        self.s_init = s_init
        self.unknown = [ion for ion in IONS if modes[ion] != "zero"]
        cols = [IONS.index(ion) for ion in self.unknown]
        # Conservation laws on the unknown ions, then as many flux equations
        # as they leave room for: the charge identity and every further law
        # make that many fluxes redundant.
        self.laws, rows = [], []
        for c in laws:
            r = [c[i] for i in cols]
            if rank(rows + [r]) > len(rows):
                rows.append(r)
                self.laws.append(([Dec(x.numerator) / Dec(x.denominator) for x in c],
                                  sum(Dec(x.numerator) / Dec(x.denominator) * v for x, v in zip(c, s_init))))
        # The flux left out is then met only as closely as the others allow
        # in absolute terms: leave out the one with the largest flow.
        order = list(range(len(cols)))
        found = m.potential(s_init)
        if found is not None:
            gross = m.fluxes(s_init, found[0])[2]
            order.sort(key=lambda k: gross[self.unknown[k]])
        self.flux_eqs = []
        for k in order:
            r = [Fr(int(k == j)) for j in range(len(cols))]
            if len(rows) < len(cols) and rank(rows + [r]) > len(rows):
                rows.append(r)
                self.flux_eqs.append(self.unknown[k])
        self.flux_eqs.sort(key=IONS.index)
        # Unrestricted: AV may pass 0 and U may leave the scan range, to
        # tell where a steady state lies that the physical domain misses.
        self.unrestricted = False
        assert len(rows) == len(self.unknown)

    def state(self, y):
        vals = dict.fromkeys(IONS, ZERO)
        for ion, v in zip(self.unknown, y):
            vals[ion] = v.exp()
        return tuple(vals[i] for i in IONS)

    def evaluate(self, y, hint=None, s=None):
        """Residuals at the state with log-concentrations y (or at the state
        s itself); None where the state leaves the physical domain (AV <= 0,
        no sign change)."""
        m = self.m
        if s is None:
            s = self.state(y)
        av = m.AV(s)
        if av <= 0 and not self.unrestricted:
            return None
        found = m.potential(s, hint, wide=self.unrestricted)
        if found is None:
            return None
        ev = Evaluation()
        ev.y, ev.s, ev.AV = y, s, av
        ev.U, ev.step = found
        ev.net, ev.terms, ev.gross = m.fluxes(s, ev.U)
        raw, scale = [], []
        for ion in self.flux_eqs:
            raw.append(ev.net[ion])
            scale.append(ev.gross[ion] or ONE)
        for c, held in self.laws:
            # c . x / AV kept at its initial value c . x_init / AV0
            raw.append(sum(ci * x for ci, x in zip(c, s)) * self.av0 - held * av)
            scale.append(sum(abs(ci) * x for ci, x in zip(c, s)) * self.av0 + abs(held * av))
        ev.raw, ev.scale = raw, scale
        return ev

    def solve(self, s_start, max_iter):
        """Damped Newton from s_start. Returns (evaluation, iterations) or
        raises NotConverged with the reason."""
        if not self.unknown:
            ev = self.evaluate([])
            if ev is None:
                raise NotConverged("no sign change of the balance at the fixed state")
            return ev, 0
        y = []
        for ion in self.unknown:
            x = s_start[IONS.index(ion)]
            if x <= 0:
                raise NotConverged("start has %s <= 0" % LABEL[ion])
            y.append(x.ln())
        # The start itself, not exp(ln(x)): a cell at rest is returned as it is.
        ev = self.evaluate(y, s=s_start)
        if ev is None:
            raise NotConverged("start state is outside the physical domain")
        n = len(y)
        for it in range(max_iter + 1):
            scaled = [r / s for r, s in zip(ev.raw, ev.scale)]
            worst = max(abs(v) for v in scaled)
            if worst <= TARGET:
                return ev, it
            if it == max_iter:
                break
            jac = []
            for j in range(n):
                yj = list(y)
                yj[j] += FD_STEP
                evj = self.evaluate(yj, ev.step)
                if evj is None:
                    yj[j] = y[j] - FD_STEP
                    evj = self.evaluate(yj, ev.step)
                    if evj is None:
                        raise NotConverged("domain edge at the Jacobian", it)
                    col = [(r - rj) / FD_STEP / s for r, rj, s in zip(ev.raw, evj.raw, ev.scale)]
                else:
                    col = [(rj - r) / FD_STEP / s for r, rj, s in zip(ev.raw, evj.raw, ev.scale)]
                jac.append(col)
            jac = [[jac[j][i] for j in range(n)] for i in range(n)]
            dy = gauss_solve(jac, [-v for v in scaled])
            if dy is None:
                raise NotConverged("singular Jacobian", it)
            biggest = max(abs(v) for v in dy)
            if biggest > 1:
                dy = [v / biggest for v in dy]   # at most a factor e per step
            merit = sum(v * v for v in scaled)
            lam = ONE
            for _ in range(40):
                yt = [a + lam * b for a, b in zip(y, dy)]
                et = self.evaluate(yt)
                if et is not None:
                    mt = sum((r / s) ** 2 for r, s in zip(et.raw, ev.scale))
                    if mt <= (1 - Dec("1e-4") * lam) * merit:
                        break
                lam /= 2
            else:
                if worst <= ACCEPT:
                    return ev, it   # stalled at the precision floor, already far below what is asked
                raise NotConverged("line search failed at scaled residual %.3e" % float(worst), it)
            y, ev = yt, et
        raise NotConverged("iteration limit at scaled residual %.3e" % float(worst), max_iter)


def gauss_solve(a, b):
    n = len(b)
    a = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        if a[p][c] == 0:
            return None
        a[c], a[p] = a[p], a[c]
        for r in range(c + 1, n):
            f = a[r][c] / a[c][c]
            if f:
                for k in range(c, n + 1):
                    a[r][k] -= f * a[c][k]
    x = [ZERO] * n
    for r in range(n - 1, -1, -1):
        x[r] = (a[r][n] - sum(a[r][k] * x[k] for k in range(r + 1, n))) / a[r][r]
    return x


# ---------------------------------------------------------------- time stepping


def euler(mf, s, steps, modes):
    """The model's explicit Euler step, in double, for `steps` steps or until
    the cell no longer moves; returns the state and, if it settled, the steps
    taken. Raises NoSteadyState where the trajectory leaves the physical
    domain."""
    s = list(s)
    tiny = 1e-30 * mf.S0
    step = None
    for n in range(steps):
        # The previous step's bracket while it still brackets; a full scan
        # every hundred steps catches a lower sign change appearing.
        found = mf.potential(s, step if n % 100 else None)
        step = found[1] if found else None
        if found is None:
            raise NoSteadyState("no sign change of the zero-current balance in the scan range "
                                "after %d time steps: the potential leaves the range" % n)
        net, _, _ = mf.fluxes(s, found[0])
        total = net["na"] + net["k"] + net["l"] + net["cl"]
        rates = [net[ion] - s[i] / mf.S0 * total for i, ion in enumerate(IONS)]
        s = [x + DT * r for x, r in zip(s, rates)]
        for i, ion in enumerate(IONS):
            if modes[ion] == "zero":
                s[i] = max(s[i], 0.0)
            elif s[i] <= tiny:
                raise NoSteadyState("%s driven to 0 after %d time steps" % (LABEL[ion], n + 1))
        if mf.AV(s) <= 1e-9 * mf.S0:
            # The cell swells without end: its concentrations settle while
            # the impermeant anion is diluted away.
            raise NoSteadyState("impermeant concentration AV driven to 0 (the cell swells without "
                                "bound) after %d time steps" % (n + 1))
        if sum(abs(r) for r in rates) <= 1e-14 * mf.S0:
            return s, n + 1   # as settled as double arithmetic can tell
    return s, None


# ---------------------------------------------------------------- driver


def initial_state(p):
    # The cell state as the simulator forms it: each product rounded to double.
    return tuple(batch.mul(getattr(p, f), p.kv) for f in ("na_init", "k_init", "l_init", "cl_init"))


def start_guess(s, modes, m):
    """Starting concentrations for Newton: dropped ions at 0, free ions that
    start at 0 at a small positive value."""
    out = []
    for i, ion in enumerate(IONS):
        x = Dec(s[i]) if not isinstance(s[i], Dec) else s[i]
        if modes[ion] == "zero":
            x = ZERO
        out.append(x)
    for i, ion in enumerate(IONS):
        if modes[ion] != "zero" and out[i] <= 0:
            # The medium's value, made smaller until the impermeant anion fits.
            x0 = getattr(m, EXTERNAL[ion])
            out[i] = x0 if x0 > 0 else m.S0 / 1000
            while m.AV(out) <= 0 and out[i] > m.S0 * Dec("1e-30"):
                out[i] /= 10
    return tuple(out)


def max_residual(ev):
    """Largest |jX| over the largest magnitude among the terms that make up
    jX, counting the influx and the efflux of every pathway as terms: a
    pathway at equilibrium (a cell at rest, a Donnan state) has a net term
    that is itself rounding, so its net value is no scale."""
    worst = ZERO
    for ion in IONS:
        if ev.gross[ion] != 0:
            worst = max(worst, abs(ev.net[ion]) / ev.gross[ion])
    return worst


def efflux_coefficient(m, ev, ion):
    """-jX / X at the solved potential, for an ion that nothing brings in
    (its flux is then proportional to X)."""
    s = list(ev.s)
    s[IONS.index(ion)] = ONE
    net, _, _ = m.fluxes(tuple(s), ev.U)
    return -net[ion]


def solve_params(p, start=None):
    """The steady state of parameter set p (fields as the data-file reader
    gives them, in double). Returns a result dict; raises NoSteadyState,
    NotConverged, Degenerate or BadData."""
    md = Model(p, DEC)
    mf = Model(p, FLT)
    s_float = initial_state(p)
    s_dec = tuple(Dec(v) for v in s_float)
    if any(v < 0 for v in s_float):
        raise BadData("negative initial concentration")
    if md.AV(s_dec) <= 0:
        raise BadData("initial impermeant concentration AV is not positive")
    modes, dropped, laws, degenerate = classify(md, s_dec)
    # Without a potential at the initial state nothing here can start from
    # it; a given start still can (z and the kept amounts come from the
    # initial state alone).
    if start is None and md.potential(s_dec) is None:
        raise NoSteadyState("no sign change of the zero-current balance in the scan range at the initial state")
    if degenerate:
        # No direct solve can say where such a cell ends; the time stepper
        # says at least whether it ends in the physical domain.
        s, steps, settled = list(s_float), 0, None
        for n in EULER_ROUNDS:
            s, settled = euler(mf, s, n, modes)
            steps += settled or n
            if settled:
                break
        raise Degenerate("%s; %d time steps %s near Na %.6g, K %.6g, Li %.6g, Cl %.6g"
                         % (degenerate, steps, "settle" if settled else "end", *s))

    result = _solve_modes(md, mf, p, s_float, s_dec, modes, dropped, laws, start)
    ev = result["_ev"]
    for ion in IONS:
        if modes[ion] == "zero" and s_dec[IONS.index(ion)] != 0 and efflux_coefficient(md, ev, ion) <= 0:
            raise Degenerate("%s has no efflux at the steady state found" % LABEL[ion])
    return result


def _solve_modes(md, mf, p, s_float, s_dec, modes, dropped, laws, start):
    prob = Problem(md, s_dec, modes, laws)
    count = {"iterations": 0, "steps": 0}
    failures = []
    beyond = []   # where steady states of this z lie outside the physical domain

    def attempt(label, guess, unrestricted=False):
        prob.unrestricted = unrestricted
        try:
            ev, it = prob.solve(start_guess(guess, modes, md), NEWTON_ITERATIONS)
        except NotConverged as exc:
            count["iterations"] += exc.iterations
            failures.append("%s: %s" % (label, exc))
            return None
        finally:
            prob.unrestricted = False
        count["iterations"] += it
        if not unrestricted:
            return ev
        if ev.AV <= 0:
            where = "at AV = %.6g <= 0" % float(ev.AV)
        else:
            inside = prob.evaluate(None, s=ev.s)
            if inside is not None and abs(inside.U - ev.U) <= ACCEPT:
                return inside
            where = "at U = %.6g mV, %s" % (float(ev.U * MV_PER_U), "beyond the scan range" if inside is None
                                             else "not the lowest sign change of the balance")
        beyond.append(where)
        failures.append("%s: reaches a steady state %s" % (label, where))
        return None

    ev = None
    if start is not None:
        ev = attempt("from the start state", tuple(Dec(v) for v in start))
        method = "newton from the start state"
    if ev is None:
        ev = attempt("from the initial state", s_dec)
        method = "newton from the initial state"
    if ev is None:
        # Newton's path may cross AV <= 0 or leave the scan range on its way
        # to a physical state; if it ends outside, that says why there is none.
        ev = attempt("from the initial state, unrestricted", s_dec, unrestricted=True)
        method = "newton from the initial state, path outside the physical domain"
    if ev is None:
        s = list(s_float)
        for steps in EULER_ROUNDS:
            try:
                s, settled = euler(mf, s, steps, modes)
            except NoSteadyState as exc:
                if beyond:
                    raise NoSteadyState("%s; the steady state of this z lies %s" % (exc, beyond[0])) from None
                raise
            count["steps"] += settled or steps
            ev = attempt("after %d time steps" % count["steps"], tuple(Dec(v) for v in s))
            method = "newton after %d time steps" % count["steps"]
            if ev is not None:
                break
        if ev is None and beyond:
            raise NoSteadyState("the steady state of this z lies %s, where the cell cannot be; %d time steps "
                                "find none inside (AV %.3g at their end)" % (beyond[0], count["steps"], mf.AV(s)))
        if ev is None:
            raise NotConverged("; ".join(failures))
    total_iter, steps_done = count["iterations"], count["steps"]
    res = max_residual(ev)
    if res > ACCEPT:
        raise NotConverged("residual %.3e above %.0e" % (float(res), float(ACCEPT)))
    na, k, l, cl = ev.s
    return {
        "_ev": ev,
        "na": na, "k": k, "l": l, "cl": cl, "U": ev.U,
        "VA": 1 / ev.AV, "AV": ev.AV, "z": (cl - na - k - l) / ev.AV, "z0": prob.z0,
        "U_mV": ev.U * MV_PER_U,
        "net": ev.net,
        "max_residual": res,
        "dropped": [dict(d) for d in dropped],
        "conserved": [describe(c) for c in laws if any(c[i] and modes[ion] != "zero" for i, ion in enumerate(IONS))],
        "iterations": total_iter,
        "euler_steps": steps_done,
        "method": method,
    }


def text(x, digits=45):
    if x == 0:
        return "0"
    return format(+x, ".%de" % (digits - 1))


def to_json(result):
    out = {key: text(result[key]) for key in ("na", "k", "l", "cl", "U", "VA", "AV", "z", "z0")}
    out["U_mV"] = text(result["U_mV"])
    out["net"] = {LABEL[ion]: text(v, 20) for ion, v in result["net"].items()}
    out["max_residual"] = text(result["max_residual"], 3)
    for key in ("dropped", "conserved", "iterations", "euler_steps", "method"):
        out[key] = result[key]
    return out


def read_params(path):
    with open(path, "rb") as fh:
        data = fh.read()
    try:
        return batch.read_data_file(data)
    except batch.Fault as f:
        raise BadData("data file fault %d" % f.code) from None


def main(argv):
    args = argv[1:]
    start = None
    if "--start" in args:
        i = args.index("--start")
        try:
            start = tuple(float(v) for v in args[i + 1].split(","))
            assert len(start) == 4
        except (IndexError, ValueError, AssertionError):
            print(__doc__, file=sys.stderr)
            return 64
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 64
    status = 0
    try:
        out = to_json(solve_params(read_params(args[0]), start))
    except (OSError, BadData) as exc:
        out, status = {"error": "unusable data file: %s" % exc}, EXIT_BAD_DATA
    except NoSteadyState as exc:
        out, status = {"error": "no steady state: %s" % exc}, EXIT_NO_STEADY
    except NotConverged as exc:
        out, status = {"error": "not converged: %s" % exc}, EXIT_NOT_CONVERGED
    except Degenerate as exc:
        out, status = {"error": "steady state not determined: %s" % exc}, EXIT_DEGENERATE
    print(json.dumps(out, indent=1))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
