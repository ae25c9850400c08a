#!/usr/bin/env python3
"""Checks of the 64-digit steady-state reference against closed forms,
conservation laws and an independent time stepper, so that the steady-state
program is not compared with a reference that shares its slips."""

import json
import os
import subprocess
import sys
import unittest
from decimal import Decimal as Dec

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import cellbalance_ref as batch  # noqa: E402  (the independent double-precision model)
import steady_ref as ref  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
E2E = os.path.join(ROOT, "tests", "data", "e2e")
CASES = os.path.join(HERE, "cases")

EXAMPLE_1 = "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01"
EXAMPLE_2 = "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 5"
RATE_FIELDS = "alpha beta pna pk pl pcl inc ikc ilc inkcc ilkcc kln".split()


def params(block1, block2):
    data = ("header\r\n%s\r\nheader\r\n%s\r\nend\r\n" % (block1, block2)).encode()
    return batch.read_data_file(data)


def params_file(path):
    with open(path, "rb") as fh:
        return batch.read_data_file(fh.read())


def scaled(p, factor):
    for f in RATE_FIELDS:
        setattr(p, f, getattr(p, f) * factor)
    return p


def initial(p):
    """Initial concentrations, each the double product of its value and kv,
    and z0, AV0 from them."""
    s = [Dec(getattr(p, f) * p.kv) for f in ("na_init", "k_init", "l_init", "cl_init")]
    av = Dec(p.na0) + Dec(p.k0) + Dec(p.cl0) + Dec(p.l0) + Dec(p.B0) - sum(s)
    return s, (s[3] - s[0] - s[1] - s[2]) / av, av


def rel(a, b):
    a, b = Dec(a), Dec(b)
    if a == b:
        return Dec(0)
    return abs(a - b) / max(abs(a), abs(b))


class Donnan(unittest.TestCase):
    """Channels only, no pump: every permeant ion ends in electrochemical
    equilibrium, x/x0 = r = exp(-U) for cations and cl/cl0 = 1/r, with z
    kept. Electroneutrality and isosmolarity then give a quadratic in r."""

    CASES = [
        # name, block 1, block 2, ion kept by amount, dropped kinds
        ("all permeant", "140 5 110 2 48 1 15 140 0.5 55 0 0 1.5 0.001 0.01",
         "0.001 0.002 0 0 0 0 0 0 0 1", None, {}),
        ("Li without pathway", "140 5 110 2 48 1 15 140 0.5 55 0 0 1.5 0.001 0.01",
         "0 0.002 0 0 0 0 0 0 0 1", "l", {"Li": "no_pathway"}),
        ("Li washes out", "140 5 110 0 48 1 15 140 0.5 55 0 0 1.5 0.001 0.01",
         "0.001 0.002 0 0 0 0 0 0 0 1", None, {"Li": "washout"}),
        ("K-rich medium", "20 140 60 1 100 1 40 100 3 50 0 0 1 0.02 0.01",
         "0.003 0.05 0 0 0 0 0 0 0 1", None, {}),
    ]

    def test_closed_form(self):
        for name, b1, b2, kept, drops in self.CASES:
            with self.subTest(name):
                p = params(b1, b2)
                s0, z0, av0 = initial(p)
                ext = {"na": Dec(p.na0), "k": Dec(p.k0), "l": Dec(p.l0), "cl": Dec(p.cl0)}
                S0 = sum(ext.values()) + Dec(p.B0)
                # An ion kept by amount contributes a * AV; fold it into z.
                a = s0[2] / av0 if kept == "l" else Dec(0)
                C = ext["na"] + ext["k"] + (0 if kept == "l" else ext["l"])
                w = (z0 + a) / (1 + a)
                qa, qb, qc = C * (w - 1), -w * S0, ext["cl"] * (1 + w)
                disc = (qb * qb - 4 * qa * qc).sqrt()
                roots = [(-qb + sg * disc) / (2 * qa) for sg in (1, -1)]
                phys = [r for r in roots if r > 0 and S0 - C * r - ext["cl"] / r > 0]
                self.assertEqual(len(phys), 1, roots)
                r = phys[0]
                av = (S0 - C * r - ext["cl"] / r) / (1 + a)
                want = {"na": ext["na"] * r, "k": ext["k"] * r, "cl": ext["cl"] / r,
                        "l": a * av if kept == "l" else ext["l"] * r}
                got = ref.solve_params(p)
                for ion in ref.IONS:
                    self.assertLess(rel(got[ion], want[ion]), Dec("1e-40"), ion)
                self.assertLess(abs(got["U"] + r.ln()), Dec("1e-40"))
                self.assertLess(rel(got["AV"], av), Dec("1e-40"))
                self.assertEqual({d["ion"]: d["kind"] for d in got["dropped"]}, drops)
                if drops.get("Li") == "washout":
                    self.assertEqual(got["l"], 0)   # exactly, not merely small
                # The potential also solves the balance in its closed form
                # without pump: U = ln(S_out / S_in).
                g_in = Dec(p.pcl) * ext["cl"] + Dec(p.pk) * got["k"] + Dec(p.pna) * got["na"] + Dec(p.pl) * got["l"]
                g_out = Dec(p.pcl) * got["cl"] + Dec(p.pk) * ext["k"] + Dec(p.pna) * ext["na"] + Dec(p.pl) * ext["l"]
                self.assertLess(abs(got["U"] - (g_out / g_in).ln()), Dec("1e-40"))


class Laws(unittest.TestCase):
    """Pump, carriers and exchange at work: what must hold at any steady state."""

    # kv scales the start, and with it AV: z0 is that of the scaled state.
    SHRUNK = EXAMPLE_1.replace(" 48 1 15 ", " 48 0.8 15 ")
    # Na moved by the pump alone: out only, so it washes out although the
    # medium holds 140 of it.
    PUMP_ONLY_NA = (EXAMPLE_1.replace("1.5 0.001 0.01", "1.5 0 0.01"),
                    "0.001 0.002 0 0.00001 0 0 0.00000001 0 0.0001 5")
    CASES = [
        ("example", os.path.join(E2E, "example"), {}),
        ("li_medium", os.path.join(CASES, "li_medium"), {}),
        ("na_loaded", os.path.join(CASES, "na_loaded"), {}),
        ("gamma_one", os.path.join(CASES, "gamma_one"), {}),
        ("cl_no_pathway", os.path.join(CASES, "cl_no_pathway"), {"Cl": "no_pathway"}),
        ("no_k_medium", os.path.join(E2E, "no_k_medium"), {"Li": "washout"}),
        ("kv 0.8", (SHRUNK, EXAMPLE_2), {}),
        ("pump-only Na", PUMP_ONLY_NA, {"Na": "washout"}),
    ]

    def test_conserved_and_at_rest(self):
        for name, source, drops in self.CASES:
            with self.subTest(name):
                p = params(*source) if isinstance(source, tuple) else params_file(os.path.join(source, "datap1.txt"))
                got = ref.solve_params(p)
                s0, z0, av0 = initial(p)
                self.assertEqual({d["ion"]: d["kind"] for d in got["dropped"]}, drops)
                self.assertLess(got["max_residual"], Dec("1e-40"))
                self.assertLess(rel(got["z"], z0), Dec("1e-40"))
                self.assertLess(rel(got["VA"] * got["AV"], 1), Dec("1e-50"))
                S0 = Dec(p.na0) + Dec(p.k0) + Dec(p.cl0) + Dec(p.l0) + Dec(p.B0)
                self.assertLess(rel(got["AV"] + got["na"] + got["k"] + got["l"] + got["cl"], S0), Dec("1e-50"))
                for ion, label in ref.LABEL.items():
                    if drops.get(label) == "no_pathway":
                        i = ref.IONS.index(ion)
                        self.assertLess(rel(got[ion] / got["AV"], s0[i] / av0), Dec("1e-40"))
                    elif drops.get(label) == "washout":
                        self.assertEqual(got[ion], 0)
                self.independent_rates(p, got, float(S0))

    def independent_rates(self, p, got, S0):
        # The double-precision model, written separately, sees the state as
        # at rest to rounding; and clearly not at rest 1e-6 away from it.
        for shift, check in ((1.0, self.assertLess), (1.0 + 1e-6, self.assertGreater)):
            s = batch.State()
            s.na, s.k, s.l, s.cl = (float(got[i]) for i in ("na", "k", "l", "cl"))
            s.k *= shift
            batch.find_potential(p, s, bytearray())
            batch.compute_rates(p, s)
            if shift == 1.0:
                self.assertLess(abs(s.U - float(got["U"])), 1e-10)
            check(max(abs(s.prna), abs(s.prk), abs(s.prl), abs(s.prcl)), 1e-13 * S0)

    def test_exchange_alone_keeps_na_plus_li(self):
        # With Li-Na exchange the only pathway of Na and Li, the exchanger
        # brings na / l to na0 / l0 and keeps (na + l) * VA.
        p = params_file(os.path.join(CASES, "na_li_exchange", "datap1.txt"))
        got = ref.solve_params(p)
        s0, z0, av0 = initial(p)
        self.assertEqual(got["conserved"], ["z", "Na + Li"])
        self.assertLess(rel(got["na"] / got["l"], Dec(p.na0) / Dec(p.l0)), Dec("1e-40"))
        self.assertLess(rel((got["na"] + got["l"]) / got["AV"], (s0[0] + s0[2]) / av0), Dec("1e-40"))
        self.assertLess(rel(got["z"], z0), Dec("1e-40"))

    def test_stranded_ion_is_not_given_a_state(self):
        # Without Cl and Li outside, Na leaves only with Cl or for Li, both
        # washing out: the Na left over depends on the path, not on z.
        p = params_file(os.path.join(CASES, "na_stranded", "datap1.txt"))
        md = ref.Model(p, ref.DEC)
        s = tuple(Dec(v) for v in ref.initial_state(p))
        self.assertIn("Na stranded", ref.classify(md, s)[3] or "")

    def test_rate_constants_set_only_the_time_scale(self):
        # Every flux is linear in the rate constants and the balance scales
        # with them, so multiplying them all by 8 (exact in binary) changes
        # no steady state.
        path = os.path.join(CASES, "li_medium", "datap1.txt")
        a = ref.solve_params(params_file(path))
        b = ref.solve_params(scaled(params_file(path), 8.0))
        for key in ("na", "k", "l", "cl", "U"):
            self.assertLess(rel(a[key], b[key]), Dec("1e-40"), key)


class Stepper(unittest.TestCase):
    """The batch program's Euler step, in the independent double-precision
    model, run until it no longer moves, ends at the member of the family
    with the data file's z. Rate constants are raised twentyfold, which
    leaves the steady state alone and shortens the run."""

    def run_to_rest(self, p, steps):
        s = batch.State()
        batch.init_cell_state(p, s)
        out = bytearray()
        for _ in range(steps):
            batch.find_potential(p, s, out)
            batch.compute_rates(p, s)
            s.na += batch.DT * s.prna
            s.k += batch.DT * s.prk
            s.l += batch.DT * s.prl
            s.cl += batch.DT * s.prcl
        return s

    def test_long_run(self):
        for name, steps in (("example", 1300), ("no_li_medium", 1300)):
            with self.subTest(name):
                p = params_file(os.path.join(E2E, name, "datap1.txt"))
                got = ref.solve_params(p)
                s = self.run_to_rest(scaled(p, 20.0), steps)
                for ion in ("na", "k", "cl"):
                    self.assertLess(float(rel(getattr(s, ion), got[ion])), 1e-11, ion)
                if got["l"] == 0:
                    self.assertLess(abs(s.l), 1e-12)
                else:
                    self.assertLess(float(rel(s.l, got["l"])), 1e-11)
                self.assertLess(abs(s.U - float(got["U"])), 1e-10)


class Boundaries(unittest.TestCase):
    def test_cell_at_rest_is_returned_as_it_is(self):
        p = params_file(os.path.join(E2E, "symmetric_rest", "datap1.txt"))
        got = ref.solve_params(p)
        self.assertEqual([got[i] for i in ("na", "k", "l", "cl")], [20, 140, 1, 60])
        self.assertLess(abs(got["U"]), Dec("1e-50"))
        self.assertEqual(got["iterations"], 0)

    def test_start_guess_finds_the_same_root(self):
        p = params(EXAMPLE_1, EXAMPLE_2)
        plain = ref.solve_params(p)
        for start in ((21.1568, 134.040, 0.352308, 53.3884), (100.0, 40.0, 3.0, 60.0)):
            got = ref.solve_params(p, start)
            for key in ("na", "k", "l", "cl", "U"):
                self.assertLess(rel(got[key], plain[key]), Dec("1e-40"), (start, key))

    def test_no_steady_state(self):
        cases = [
            # the balance is 0 everywhere: no sign change from the start
            ("initial_search_fails", "at the initial state"),
            # every ion but K washes out, K is left without a counterpart
            # outside and the potential falls below the range
            ("no_external_ions", "potential leaves the range"),
        ]
        for name, words in cases:
            with self.subTest(name):
                with self.assertRaises(ref.NoSteadyState) as caught:
                    ref.solve_params(params_file(os.path.join(E2E, name, "datap1.txt")))
                self.assertIn(words, str(caught.exception))


class CommandLine(unittest.TestCase):
    SCRIPT = os.path.join(HERE, "steady_ref.py")

    def run_script(self, *args):
        done = subprocess.run([sys.executable, self.SCRIPT, *args], capture_output=True, text=True)
        return done.returncode, json.loads(done.stdout)

    def test_output_and_statuses(self):
        status, out = self.run_script(os.path.join(CASES, "li_no_pathway", "datap1.txt"))
        self.assertEqual(status, 0)
        for key in ("na", "k", "l", "cl", "U", "VA", "AV", "z"):
            digits = out[key].split("e")[0].replace("-", "").replace(".", "")
            self.assertGreaterEqual(len(digits), 30, key)
        self.assertAlmostEqual(float(out["U_mV"]), float(out["U"]) * 26.7, places=12)
        self.assertEqual([d["ion"] for d in out["dropped"]], ["Li"])
        status, out = self.run_script(os.path.join(E2E, "initial_search_fails", "datap1.txt"))
        self.assertEqual((status, list(out)), (3, ["error"]))
        status, out = self.run_script(os.path.join(E2E, "gamma_zero", "datap1.txt"))
        self.assertEqual((status, list(out)), (2, ["error"]))


if __name__ == "__main__":
    unittest.main()
