"""Where the programs of this build and the saved cases are (set by CTest)."""

import os
import pathlib
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("CELLBALANCE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
E2E = SOURCE / "tests" / "data" / "e2e"
EXAMPLE = SOURCE / "examples" / "datap1.txt"
CASES = sorted(p.name for p in E2E.iterdir() if (p / "datap1.txt").exists())


def program(name):
    """The path of one of this build's programs, from the environment CTest sets."""
    variable = {"cellbalance": "CELLBALANCE_BIN",
                "cellbalance-steady": "CELLBALANCE_STEADY_BIN",
                "cellbalance-experiment": "CELLBALANCE_EXPERIMENT_BIN",
                "cellbalance-sweep": "CELLBALANCE_SWEEP_BIN",
                "cellbalance-fit": "CELLBALANCE_FIT_BIN",
                "cellbalance-sensitivity": "CELLBALANCE_SENSITIVITY_BIN"}[name]
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (run the tests through CTest)")
    return path


def run_program(name, *args, cwd=None, check=True):
    """Runs a program of the build; the completed process (bytes out)."""
    ended = subprocess.run([program(name), *map(str, args)], cwd=cwd, capture_output=True,
                           timeout=300)
    if check and ended.returncode != 0:
        raise AssertionError(f"{name} {args} ended with {ended.returncode}: {ended.stderr!r}")
    return ended


def case_file(case, name):
    return (E2E / case / name).read_bytes()
