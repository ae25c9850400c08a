#!/usr/bin/env python3
"""cellbalance-steady against an independent solve of the same equations at
64 digits (tests/reference/steady/steady_ref.py), on every saved data file:
the state to 1e-10 relative, the same ions dropped, and the same ending where
there is no steady state. Where the data file's state has no potential, the
reference cannot start from it: started near the program's answer instead, it
must find the same steady state.

  against_reference.py STEADY_BINARY PYTHON CASE_DIR...
"""

import json
import os
import subprocess
import sys
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "tests", "reference", "steady", "steady_ref.py")

# The exit statuses of the two programs for the same ending.
SAME_ENDING = {0: 0, 2: 2, 3: 3}
# The reference stops where a stranded ion makes the answer depend on the way
# there; the program takes it from its time stepper instead.
PATH_DEPENDENT = 5
NO_POTENTIAL_AT_START = "no sign change of the zero-current balance in the scan range at the initial state"
# How far from the program's answer the reference starts there.
NUDGE = {"na": 1.01, "k": 0.99, "l": 1.002, "cl": 1.005}


def relative_difference(key, got, want):
    if key in ("U", "z"):
        return abs(got - want) / max(abs(want), 1e-3)  # both rest near 0 in some cells
    if want == 0:
        return abs(got)
    return abs(got - want) / abs(want)


def main():
    binary, python, *dirs = sys.argv[1:]
    failures = []
    compared = 0
    started_near = 0
    for folder in dirs:
        for name in sorted(os.listdir(folder)):
            data = os.path.join(folder, name, "datap1.txt")
            if not os.path.exists(data):
                continue
            got = subprocess.run([binary, "--json", data], capture_output=True, text=True)
            want = subprocess.run([python, REFERENCE, data], capture_output=True, text=True)
            if got.returncode == 0 and want.returncode == 3 and NO_POTENTIAL_AT_START in want.stdout:
                state = json.loads(got.stdout)["state"]
                start = ",".join(repr(state[ion] * NUDGE[ion]) for ion in ("na", "k", "l", "cl"))
                want = subprocess.run([python, REFERENCE, data, "--start", start],
                                      capture_output=True, text=True)
                started_near += 1
            if want.returncode == PATH_DEPENDENT:
                continue
            if SAME_ENDING.get(want.returncode) != got.returncode:
                failures.append(f"{name}: exit {got.returncode}, the reference {want.returncode}")
                continue
            if got.returncode != 0:
                continue
            g, w = json.loads(got.stdout), json.loads(want.stdout)
            compared += 1
            for key in ("na", "k", "l", "cl", "U", "VA", "z"):
                d = relative_difference(key, g["state"][key], float(Decimal(w[key])))
                if d > 1e-10:
                    failures.append(f"{name}: {key} {g['state'][key]!r} against {w[key]} ({d:.2e})")
            if g["max_scaled_residual"] > 1e-12:
                failures.append(f"{name}: scaled residual {g['max_scaled_residual']:.2e}")
            dropped_got = sorted(d["ion"] for d in g["dropped"])
            dropped_want = sorted(d["ion"] for d in w["dropped"])
            if dropped_got != dropped_want:
                failures.append(f"{name}: dropped {dropped_got}, the reference {dropped_want}")
    print(f"{compared} steady states compared, {started_near} of them with the reference started "
          "near the program's answer")
    for f in failures:
        print("FAIL", f)
    if compared == 0:
        print("FAIL nothing compared")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
