#!/usr/bin/env python3
"""Differential test: the simulator against the Python reference.

Generates data files (cells near the bundled example and adversarial ones),
runs the simulator on each in a fresh temporary directory and compares
resp1.txt byte for byte, the exit status and the start of the console
report with what cellbalance_ref.py gives.

  difftest.py --binary build/dev/cellbalance                 # the CTest run
  difftest.py --binary ... --cases 5000 --seed 7             # a longer run
  difftest.py --binary ... --only 123 --seed 7 --show-data   # one case again
"""

import argparse
import concurrent.futures
import math
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cellbalance_ref as ref  # noqa: E402

# --------------------------------------------------------------------- cases

NAMES = ref.REAL_FIELDS + ["hp"]
EXAMPLE = dict(
    na0=140, k0=5, cl0=110, l0=2, B0=48, kv=1, na_init=15, k_init=140, l_init=0.5, cl_init=55,
    alpha=0.01, beta=0.02, gamma=1.5, pna=0.001, pk=0.01, pl=0.001, pcl=0.002, inc=0, ikc=0.00001,
    ilc=0, inkcc=0.0000003, ilkcc=0.00000001, kln=0.0001, knn=0.0001, hp=500,
)
CONSTANTS = "alpha beta gamma pna pk pl pcl inc ikc ilc inkcc ilkcc kln knn".split()
EXTERNAL = ["na0", "k0", "cl0", "l0"]
CELL = ["na_init", "k_init", "l_init", "cl_init"]

# Tokens whose reading is fixed by the rules for numbers.
GOOD_REALS = [
    ".5", "5.", "-.5", "+.5", ".", "-.", "+.", "2.5E+3", "1e-45", "3e-39", "2.9e-39", "1e-39",
    "1e-63", "0e63", "0.0000000000000000000000001e63", "1.5e38", "-1.7e38", "1.7014118346e38",
    "100000000000000000000000000000e-63", "1E+0", "-0", "+0.000", "007.50", "1e-0", "1e0063",
    "0" * 64, "0." + "0" * 61 + "5", "1" + "0" * 37 + ".",
]
BAD_REALS = [
    "1e64", "1E64", "0e64", "1e-64", "1e40", "1.8e38", "1e63", "abc", "1,5", "0x10", "inf", "nan",
    "1e", "e5", "E5", "+", "-", "1.2.3", "1e+-5", "1..", "\xb5", "1\x7f", "--1", "+-1", "1e5.",
    "1.0d0", "$10",
]
GOOD_INTS = [
    "$A", "$a", "-$A", "+$A", "$FFFFFFFF", "$0FFFFFFFF", "$FFFF", "$8000", "65537", "32768",
    "98305", "-98303", "2147483647", "-2147483648", "+7", "007", "0" * 31 + "5", "-$80000000", "$7FFFFFFF",
    "$00000000000000000000000000000001",
]
BAD_INTS = [
    "10.0", "1e1", "$", "$G", "2147483648", "-2147483649", "$100000000", "0x10", "5.", "+", "$-1",
    "1" * 33,
]


def num_token(v, rng):
    if isinstance(v, str):
        return v
    if isinstance(v, int) and not isinstance(v, bool):
        return str(v)
    if v == 0:
        return rng.choice(["0", "0.0", "0", "0.", ".0", "0e0"])
    form = rng.random()
    if form < 0.5:
        return "%.4g" % v
    if form < 0.7:
        return repr(v)
    if form < 0.85:
        return "%.5e" % v
    return ("%.6E" % v).replace("E+0", "E").replace("E-0", "E-")


def jiggle(rng, v, spread=1.0):
    if v == 0:
        return 0.0
    return float("%.4g" % (v * 2.0 ** rng.uniform(-spread, spread)))


def small_hp(rng):
    r = rng.random()
    if r < 0.15:
        return rng.randint(-3, 1)
    if r < 0.8:
        return rng.randint(2, 12)
    return rng.randint(13, 30)


def realistic(rng, spread=1.0):
    vals = {n: jiggle(rng, float(EXAMPLE[n]), spread) for n in ref.REAL_FIELDS}
    vals["kv"] = rng.choice([1.0, 1.0, jiggle(rng, 1.0, 0.3)])
    vals["gamma"] = rng.choice([1.5, jiggle(rng, 1.5, 0.4)])
    for n in ("inc", "ilc", "ikc", "inkcc", "ilkcc", "kln", "knn"):
        if rng.random() < 0.3:
            vals[n] = 0.0 if rng.random() < 0.5 else jiggle(rng, 1e-5, 3)
    # faster dynamics, so that rows differ within a small hp
    scale = 2.0 ** rng.uniform(0, 6)
    for n in ("alpha", "beta", "pna", "pk", "pl", "pcl"):
        vals[n] = float("%.4g" % (vals[n] * scale))
    vals["hp"] = small_hp(rng)
    return vals


class Case:
    def __init__(self, kind, vals, rng):
        self.kind = kind
        self.tags = set()
        self.vals = dict(vals)
        self.tokens = {n: num_token(v, rng) for n, v in vals.items()}
        self.nl = "\r\n"
        self.header1 = "Cell and medium: na0 k0 cl0 l0 B0 kv na k l cl alpha beta gamma pna pk"
        self.header2 = "pl pcl inc ikc ilc inkcc ilkcc kln knn hp"
        self.trailer = "end of data"
        self.block1_lines = [ref.REAL_FIELDS[:15]]
        self.block2_lines = [ref.REAL_FIELDS[15:] + ["hp"]]
        self.tail = ""
        self.raw = None  # bytes that replace the whole file
        self.missing = False

    def data(self):
        if self.missing:
            return None
        if self.raw is not None:
            return self.raw
        lines = [self.header1]
        lines += [" ".join(self.tokens[n] for n in group) for group in self.block1_lines]
        lines.append(self.header2)
        lines += [" ".join(self.tokens[n] for n in group) for group in self.block2_lines]
        lines.append(self.trailer)
        text = self.nl.join(lines) + self.nl + self.tail
        return text.encode("latin-1")


def gen_realistic(rng):
    return Case("realistic", realistic(rng), rng)


def gen_absent(rng):
    vals = realistic(rng)
    for n in rng.sample(EXTERNAL, rng.choice([1, 1, 1, 2, 4])):
        vals[n] = 0.0
    c = Case("absent-ion", vals, rng)
    return c


SPECIALS = [
    "gamma1", "gamma_lt1", "gamma0", "kv0", "linit0", "neg_const", "zero_const", "neg_ext",
    "cell_low_na", "big_pump", "no_pump", "one_perm",
]


def gen_special(rng, what=None):
    vals = realistic(rng)
    what = what or rng.choice(SPECIALS)
    if what == "gamma1":
        vals["gamma"] = 1.0
    elif what == "gamma_lt1":
        vals["gamma"] = rng.choice([0.5, 0.9, 0.25, -1.0])
    elif what == "gamma0":
        vals["gamma"] = 0.0
    elif what == "kv0":
        vals["kv"] = 0.0
    elif what == "linit0":
        vals["l_init"] = 0.0
    elif what == "neg_const":
        for n in rng.sample(CONSTANTS, 3):
            vals[n] = -abs(vals[n]) if vals[n] else -0.001
    elif what == "zero_const":
        for n in rng.sample(CONSTANTS, 5):
            vals[n] = 0.0
    elif what == "neg_ext":
        vals[rng.choice(EXTERNAL + CELL)] = -rng.choice([1.0, 5.0, 20.0])
    elif what == "cell_low_na":
        vals["na_init"] = rng.choice([0.01, 0.02, 0.5, 0.005])
        vals["beta"] = rng.choice([0.5, 2.0, 5.0])
        vals["hp"] = rng.randint(1, 15)
    elif what == "big_pump":
        vals["beta"] = rng.choice([1.0, 3.0, 10.0, 30.0])
    elif what == "no_pump":
        vals["alpha"] = vals["beta"] = 0.0
    elif what == "one_perm":
        for n in ("pna", "pl", "pcl"):
            vals[n] = 0.0
    c = Case("special-" + what, vals, rng)
    return c


def gen_rest(rng):
    """Cell and medium alike, no pump: at rest, D exactly 0."""
    vals = realistic(rng)
    vals["kv"] = 1.0
    for e, c in zip(EXTERNAL, ("na_init", "k_init", "cl_init", "l_init")):
        vals[c] = vals[e]
    vals["alpha"] = vals["beta"] = 0.0
    if rng.random() < 0.5:
        vals["gamma"] = 1.0
    vals["hp"] = rng.randint(-1, 6)
    return Case("rest", vals, rng)


def gen_av_zero(rng):
    vals = realistic(rng)
    vals["kv"] = 1.0
    vals["B0"] = 0.0
    ext = [vals[n] for n in EXTERNAL]
    # cell concentrations that sum exactly to S0 in any order of addition
    vals["na_init"], vals["k_init"], vals["cl_init"], vals["l_init"] = 64.0, 32.0, 16.0, 16.0
    vals["na0"], vals["k0"], vals["cl0"], vals["l0"] = 8.0, 64.0, 32.0, 24.0
    del ext
    return Case("av-zero", vals, rng)


def gen_extreme(rng):
    vals = realistic(rng)
    huge = ["1.7e38", "1e38", "1.6e38", "1e30", "3.3e19", "1e25", "1.70141183e38"]
    tiny = ["1e-39", "3e-39", "2.94e-39", "1e-30", "1e-20", "5e-38"]
    for n in rng.sample(NAMES[:-1], rng.randint(1, 3)):
        vals[n] = rng.choice(huge if rng.random() < 0.5 else tiny)
        if rng.random() < 0.3:
            vals[n] = "-" + vals[n]
    c = Case("extreme", vals, rng)
    return c


def gen_scaled(rng):
    """Every permeability and pump constant scaled far up or down: balance
    values whose product leaves the range of the reals."""
    vals = realistic(rng)
    k = rng.choice([-25, -22, -20, -19, -15, 15, 17, 19, 20, 22])
    for n in ("alpha", "beta", "pna", "pk", "pl", "pcl"):
        vals[n] = float("%.4g" % (vals[n] * 10.0**k))
    vals["hp"] = rng.randint(0, 3)
    return Case("scaled", vals, rng)


def gen_search_fail(rng):
    vals = realistic(rng)
    what = rng.choice(["flat", "high_root", "low_root", "drift"])
    if what == "flat":
        for n in ("alpha", "beta", "pna", "pk", "pl", "pcl"):
            vals[n] = 0.0
    elif what == "high_root":
        # K alone permeant and far more K outside: root above the range
        vals.update(pna=0.0, pl=0.0, pcl=0.0, alpha=0.0, beta=0.0, k0=rng.choice([100.0, 60.0, 40.0]),
                    k_init=rng.choice([10.0, 20.0, 30.0]), na0=50.0)
    elif what == "low_root":
        vals.update(pna=0.0, pl=0.0, pcl=0.0, alpha=0.0, beta=0.0, k0=0.01,
                    k_init=rng.choice([140.0, 200.0]))
    else:
        # root near the top of the range, moving with the cell
        vals.update(pl=0.0, pcl=0.0, alpha=0.0, beta=rng.choice([0.0, 0.5, 2.0]),
                    k0=rng.uniform(100, 140), k_init=rng.uniform(80, 120),
                    na0=rng.uniform(1, 30), na_init=rng.uniform(1, 30),
                    pna=rng.choice([0.01, 0.1, 1.0]), pk=rng.choice([0.01, 0.1, 1.0]))
        vals["hp"] = rng.randint(1, 10)
    return Case("search-" + what, vals, rng)


def gen_wild(rng):
    vals = {}
    for n in ref.REAL_FIELDS:
        r = rng.random()
        if r < 0.15:
            vals[n] = 0.0
        else:
            v = float("%.3g" % (10.0 ** rng.uniform(-6, 4)))
            vals[n] = -v if rng.random() < 0.08 else v
    vals["hp"] = small_hp(rng)
    return Case("wild", vals, rng)


SYNTAX = [
    "good_real", "bad_real", "good_int", "bad_int", "lf", "cr", "mixed", "lfcr", "ctrlz",
    "ctrlz_mid", "truncated", "after_block1", "three_lines", "sixteen", "fourteen", "fourteen_num",
    "comment", "long_header", "long_token", "token64", "blank_line", "tabs", "empty", "header_only",
    "no_trailer", "highbit_header", "missing",
]


def gen_syntax(rng, what=None):
    vals = realistic(rng)
    vals["hp"] = rng.randint(0, 4)
    c = Case("syntax", vals, rng)
    what = what or rng.choice(SYNTAX)
    c.kind = "syntax-" + what
    if what == "good_real":
        c.tokens[rng.choice(ref.REAL_FIELDS)] = rng.choice(GOOD_REALS)
    elif what == "bad_real":
        c.tokens[rng.choice(ref.REAL_FIELDS)] = rng.choice(BAD_REALS)
    elif what == "good_int":
        c.tokens["hp"] = rng.choice(GOOD_INTS)
    elif what == "bad_int":
        c.tokens["hp"] = rng.choice(BAD_INTS)
    elif what == "lf":
        c.nl = "\n"
    elif what == "cr":
        c.nl = "\r"
    elif what == "mixed":
        c.nl = rng.choice(["\r\n", "\n", "\r"])
        c.header1 += rng.choice(["\r\n", "\n", "\r"]) + "   "
    elif what == "lfcr":
        c.nl = "\n\r"
    elif what == "ctrlz":
        c.tail = "\x1a" + "garbage 1 2 3\r\n"
    elif what == "ctrlz_mid":
        n = rng.choice(NAMES)
        c.tokens[n] = rng.choice(["\x1a", c.tokens[n] + "\x1a", "\x1a" + c.tokens[n]])
    elif what == "truncated":
        text = c.data()
        cut = rng.randint(len(c.header1), len(text) - 1)
        c.raw = text[:cut]
    elif what == "after_block1":
        text = c.data()
        c.raw = text[: text.index(c.header2.encode())]
    elif what == "three_lines":
        f = ref.REAL_FIELDS
        c.block1_lines = [f[0:5], f[5:10], f[10:15]]
        c.block2_lines = [f[15:20], f[20:] + ["hp"]]
    elif what == "sixteen":
        c.tokens["extra"] = "99"
        c.block1_lines = [ref.REAL_FIELDS[:15] + ["extra"]]
    elif what == "fourteen":
        c.block1_lines = [ref.REAL_FIELDS[:14]]
        c.header2 = c.tokens["pk"] + " " + c.header2 if rng.random() < 0.5 else c.header2
    elif what == "fourteen_num":
        c.block1_lines = [ref.REAL_FIELDS[:14]]
        c.header2 = "0.02 then words"
    elif what == "comment":
        c.block2_lines = [ref.REAL_FIELDS[15:] + ["hp"]]
        c.tokens["hp"] += "   { print every few steps } 1e99 x"
    elif what == "long_header":
        c.header1 = "h" * rng.choice([254, 255, 256, 300, 600])
    elif what == "long_token":
        n = rng.choice(ref.REAL_FIELDS[:14])
        c.tokens[n] = "0." + "0" * rng.randint(62, 68) + "7"
    elif what == "token64":
        n = rng.choice(ref.REAL_FIELDS)
        c.tokens[n] = rng.choice(["1" + "0" * 37 + "." + "0" * 26, "0" * 63 + "9", "0." + "1" * 62,
                                  "1" * 64, "1." + "0" * 62 + "e"])
    elif what == "blank_line":
        c.block1_lines.append([])
    elif what == "tabs":
        c.raw = c.data().replace(b" ", rng.choice([b"\t", b" \x01 ", b"\x0b", b"  \t "]))
    elif what == "empty":
        c.raw = rng.choice([b"", b"\r\n", b"\x1a", b"\n\n\n\n\n"])
    elif what == "header_only":
        c.raw = (c.header1 + c.nl).encode()
    elif what == "no_trailer":
        text = c.data()
        c.raw = text[: text.rindex(c.trailer.encode())]
        if rng.random() < 0.5:
            c.raw = c.raw.rstrip(b"\r\n")
    elif what == "highbit_header":
        c.header1 = "Z\xe9lle \xff\x80 and \x1b[0m 12 34"
    elif what == "missing":
        c.missing = True
    return c


GENERATORS = [
    (gen_realistic, 28), (gen_absent, 10), (gen_special, 16), (gen_rest, 5), (gen_av_zero, 2),
    (gen_extreme, 9), (gen_scaled, 4), (gen_search_fail, 6), (gen_wild, 6), (gen_syntax, 14),
]


def example_case(rng):
    c = Case("example", EXAMPLE, rng)
    c.tokens = {n: str(v) for n, v in EXAMPLE.items()}
    c.tokens.update(ikc="0.00001", inkcc="0.0000003", ilkcc="0.00000001", kln="0.0001", knn="0.0001")
    return c


def token_case(rng, name, token, i):
    vals = realistic(rng)
    vals["hp"] = rng.randint(1, 3)
    c = Case("syntax-token", vals, rng)
    c.tokens[name if name else ref.REAL_FIELDS[i % 24]] = token
    return c


def scan_case(k0, pk, hp=1):
    """Only K permeant, cell K 1: the balance is pk * (exp(u) - k0)."""
    vals = dict(EXAMPLE, k_init=1.0, alpha=0.0, beta=0.0, pna=0.0, pl=0.0, pcl=0.0, pk=pk, hp=hp)
    c = Case("search-grid", vals, random.Random(0))
    c.tokens["k0"] = repr(k0)
    return c


def low_na_at_rest(rng):
    """Medium and cell alike but Na 0.01, no Na pathway: Na stays 0.01."""
    vals = dict(EXAMPLE, na_init=0.01, k_init=5.0, l_init=2.0, cl_init=110.0, alpha=0.0, beta=0.0,
                pna=0.0, inc=0.0, inkcc=0.0, kln=0.0, hp=3)
    return Case("special-na-at-threshold", vals, rng)


def osor_overflow(rng):
    """The OSOR denominator alone leaves the range: a fault within its line."""
    vals = dict(EXAMPLE, na_init=140.0, k_init=5.0, l_init=2.0, cl_init=110.0, alpha=0.0, beta=0.0,
                ikc=1.636e35, inkcc=5.9e30, ilkcc=4.13e32, hp=0)
    return Case("special-osor-overflow", vals, rng)


def catalogue():
    """Cases run first in every run: each token and layout rule once."""
    g300 = ref.GRID_EXP[300]
    cases = [example_case, low_na_at_rest, osor_overflow, gen_rest, gen_av_zero]
    cases += [lambda r, t=t, i=i: token_case(r, None, t, i) for i, t in enumerate(GOOD_REALS + BAD_REALS)]
    cases += [lambda r, t=t: token_case(r, "hp", t, 0) for t in GOOD_INTS + BAD_INTS]
    cases += [lambda r, w=w: gen_syntax(r, w) for w in SYNTAX if w not in ("good_real", "bad_real",
                                                                          "good_int", "bad_int")]
    cases += [lambda r, w=w: gen_special(r, w) for w in SPECIALS]
    for ion in EXTERNAL + [None]:
        def absent(r, ion=ion):
            vals = realistic(r)
            for n in [ion] if ion else EXTERNAL:
                vals[n] = 0.0
            return Case("absent-ion", vals, r)
        cases.append(absent)
    cases += [lambda r, k0=k0, pk=pk: scan_case(k0, pk) for k0, pk in (
        (g300, 1.0), (g300, 1e-20), (g300 * (1 + 1e-15), 1e-20), (g300 * (1 + 1e-15), 1.0),
        (ref.GRID_EXP[0], 1.0), (ref.GRID_EXP[438], 1.0), (1.215, 1.0), (0.004, 1.0))]
    return cases


CATALOGUE = catalogue()


def make_case(seed, index):
    rng = random.Random("%d/%d" % (seed, index))
    if index < len(CATALOGUE):
        return CATALOGUE[index](rng)
    gens, weights = zip(*GENERATORS)
    return rng.choices(gens, weights)[0](rng)


# ------------------------------------------------------------- known faults

# Disagreements already reported, each with why the reference is right.
# A mismatching case that one of these matches counts as known, not failed.
KNOWN = [
    # (name, reason, predicate(got, want, want_status)): disagreements already
    # understood, each with the reason; empty when the two agree everywhere.
]

# ----------------------------------------------------------------- running

CONSOLE_RE = re.compile(rb"Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n\Z")
OLD_RESULTS = b"results of an earlier run\r\n"


def run_binary(binary, data):
    with tempfile.TemporaryDirectory(prefix="cbref-") as tmp:
        if data is not None:
            with open(os.path.join(tmp, "datap1.txt"), "wb") as fh:
                fh.write(data)
        with open(os.path.join(tmp, "resp1.txt"), "wb") as fh:
            fh.write(OLD_RESULTS)
        proc = subprocess.run([binary], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        try:
            with open(os.path.join(tmp, "resp1.txt"), "rb") as fh:
                results = fh.read()
        except FileNotFoundError:
            results = None
    return results, proc.returncode, proc.stderr, proc.stdout


def console_prefix(stderr):
    if not stderr:
        return b""
    m = CONSOLE_RE.match(stderr)
    if not m:
        return b"malformed: " + stderr[:200]
    return b"Runtime error " + m.group(1)


def check_case(args):
    binary, seed, index = args
    case = make_case(seed, index)
    data = case.data()
    want, want_status, want_console = ref.run(data)
    if want is None:
        want = OLD_RESULTS
    got, status, stderr, stdout = run_binary(binary, data)
    got_console = console_prefix(stderr)
    problems = []
    if status != want_status:
        problems.append("exit status %d, reference %d" % (status, want_status))
    if got_console != want_console:
        problems.append("console %r, reference %r" % (got_console, want_console))
    if stdout:
        problems.append("unexpected standard output %r" % stdout[:200])
    if got != want:
        problems.append("resp1.txt differs: " + first_difference(got, want))
    outcome = outcome_of(want, want_status)
    reason = known_reason(got, want, want_status) if problems else None
    return index, case.kind, outcome, problems, data, got, want, reason


def first_difference(got, want):
    if got is None:
        return "no resp1.txt written"
    gl = got.split(b"\n")
    wl = want.split(b"\n")
    for i in range(max(len(gl), len(wl))):
        g = gl[i] if i < len(gl) else b"<end of file>"
        w = wl[i] if i < len(wl) else b"<end of file>"
        if g != w:
            return "line %d\n    simulator: %r\n    reference: %r" % (i + 1, g, w)
    return "(no line differs)"


def outcome_of(results, status):
    if status:
        return "fatal %d" % status
    if b"diapazon not found" in results:
        return "search failed"
    if b"     n/a" in results:
        return "complete, OSOR n/a"
    if b"LOW SODIUM" in results:
        return "complete, low sodium"
    return "complete"


def known_reason(got, want, want_status):
    for name, reason, pred in KNOWN:
        if got is not None and pred(got, want, want_status):
            return name + ": " + reason
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the simulator executable")
    ap.add_argument("--cases", type=int, default=400, help="cases run, the fixed catalogue first")
    ap.add_argument("--seed", type=int, default=20250)
    ap.add_argument("--only", type=int, action="append", help="run only this case index (repeatable)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--show", type=int, default=5, help="mismatches shown in full")
    ap.add_argument("--show-data", action="store_true", help="print the data file of every case run")
    ap.add_argument("--write", metavar="DIR", help="write the data file of each mismatch into DIR")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    indices = args.only if args.only else range(args.cases)
    work = [(binary, args.seed, i) for i in indices]
    failed, known, outcomes, kinds = [], [], {}, {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for index, kind, outcome, problems, data, got, want, reason in pool.map(check_case, work, chunksize=4):
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            kinds[kind.split("-")[0]] = kinds.get(kind.split("-")[0], 0) + 1
            if args.show_data:
                print("case %d (%s): %r" % (index, kind, data))
            if not problems:
                continue
            (known if reason else failed).append((index, kind, problems, data, got, want, reason))
    print("outcomes:", ", ".join("%s %d" % kv for kv in sorted(outcomes.items())))
    print("kinds:", ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    for index, kind, problems, data, got, want, reason in known:
        print("known disagreement, case %d (%s): %s" % (index, kind, reason))
    for n, (index, kind, problems, data, got, want, _) in enumerate(failed):
        print("\nMISMATCH case %d (%s), seed %d" % (index, kind, args.seed))
        for p in problems:
            print("  " + p)
        if n < args.show:
            print("  data file: %r" % data)
            print("  simulator resp1.txt:\n" + indent(got))
            print("  reference resp1.txt:\n" + indent(want))
        if args.write:
            os.makedirs(args.write, exist_ok=True)
            with open(os.path.join(args.write, "case%d.txt" % index), "wb") as fh:
                fh.write(data or b"")
    total = len(work)
    print("\n%d passed, %d failed" % (total - len(failed), len(failed)))
    return 1 if failed else 0


def indent(text):
    if text is None:
        return "    <none>"
    return "\n".join("    " + line for line in text.decode("latin-1").split("\n"))


if __name__ == "__main__":
    sys.exit(main())
