"""run(): the batch program's files, endings, faults and every step of it."""

import csv
import re
import shutil
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import cellbalance as cb
from conftest import CASES, E2E, EXAMPLE, case_file, run_program

FAULT_LINE = re.compile(r"Runtime error (\d{3}) at ([0-9A-F]{4}):([0-9A-F]{4})\.\r\n")


def expected(case):
    return (case_file(case, "expected_resp1.txt"), int(case_file(case, "expected_status")),
            case_file(case, "expected_console.txt").decode())


def quiet_read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", cb.DataFileWarning)
        return cb.read_data_file(path)


def quiet_run(data, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", cb.DataFileWarning)
        return cb.run(data, check=False, **options)


@pytest.mark.parametrize("trajectory", [False, True])
@pytest.mark.parametrize("case", CASES)
def test_files_console_and_status_are_the_programs(case, trajectory):
    resp1, status, console = expected(case)
    for data in (case_file(case, "datap1.txt"), E2E / case / "datap1.txt"):
        result = quiet_run(data, trajectory=trajectory)
        assert result.resp1 == resp1
        assert (result.status, result.console) == (status, console)
    if status != 106:
        # Through Params, whose text the simulator reads to the same doubles.
        assert quiet_run(quiet_read(E2E / case / "datap1.txt")).resp1 == resp1


FAULT_CASES = [case for case in CASES if expected(case)[1] != 0]


@pytest.mark.parametrize("case", FAULT_CASES)
def test_a_fault_raises_with_its_place_and_the_run_as_far_as_it_got(case):
    resp1, status, console = expected(case)
    code, site, operation = FAULT_LINE.fullmatch(console).groups()
    with pytest.raises(cb.CellBalanceFault) as caught:
        cb.run(case_file(case, "datap1.txt"))
    fault = caught.value
    assert (fault.code, fault.site, fault.operation) == (int(code), int(site, 16),
                                                         int(operation, 16))
    assert fault.console == console and str(fault).startswith(console.strip())
    assert fault.result.resp1 == resp1 and fault.result.status == status
    assert fault.result.end == "fault" and fault.explanation


def test_every_code_the_model_raises_is_among_the_saved_faults():
    codes = {expected(case)[1] for case in FAULT_CASES}
    assert {106, 200, 205, 207} <= codes


@pytest.mark.parametrize("make", [
    lambda tmp: tmp / "datap1.txt",
    lambda tmp: tmp / "no folder" / "datap1.txt",
    lambda tmp: tmp,
], ids=["missing", "missing folder", "folder"])
def test_file_faults_are_the_programs(tmp_path, make):
    data = make(tmp_path)
    ended = run_program("cellbalance", data, tmp_path / "out.txt", check=False)
    with pytest.raises(cb.CellBalanceFault) as caught:
        cb.run(data)
    assert caught.value.code == ended.returncode
    assert caught.value.console == ended.stderr.decode()
    assert caught.value.result.resp1 == b"" and caught.value.result.params is None


@pytest.mark.parametrize("case", ["initial_search_fails", "search_fails_midrun"])
def test_a_failed_potential_search_is_a_normal_ending(case):
    result = cb.run(E2E / case / "datap1.txt")
    assert (result.status, result.console, result.fault) == (0, "", None)
    assert result.end == "diapazon not found" and result.search_failure is not None
    assert b"diapazon not found" in result.resp1


def decimals(column):
    return {"t": 0, "U_mV": 1, "na": 1, "k": 1, "l": 3, "cl": 1, "VA1000": 2}[column]


TRAJECTORY_CASES = [case for case in CASES
                    if expected(case)[1] != 106 and quiet_read(E2E / case / "datap1.txt").hp > 0]


@pytest.mark.parametrize("case", TRAJECTORY_CASES)
def test_trajectory_at_multiples_of_hp_is_the_printed_table(case):
    r = quiet_run(E2E / case / "datap1.txt", trajectory=True)
    hp = r.params.hp
    if len(r.t) == 0:
        # The run ended before its first row was written in full.
        assert r.end != "normal" and r.rows_printed == 0
        return
    assert r.t[0] == 0.0
    for n, row in enumerate(r.rows):
        if n * hp >= len(r.t):
            break  # a row the run printed in part, cut by its fault
        at = n * hp
        # Row n: the concentrations after n * hp steps, the potential solved
        # at the start of the interval's last step (row 0: its own).
        shown = {"t": r.t[at], "na": r.na[at], "k": r.k[at], "l": r.l[at], "cl": r.cl[at],
                 "VA1000": r.VA[at] * 1000.0,
                 "U_mV": r.U[max(at - 1, 0)] * cb.MILLIVOLTS_PER_UNIT}
        for column, value in shown.items():
            half = 0.5 * 10.0 ** -decimals(column)
            assert abs(row[column] - value) <= half * (1 + 1e-9) + 1e-12 * abs(value), \
                (case, n, column, row[column], value)


def test_trajectory_is_the_very_doubles_of_the_run(tmp_path):
    # cellbalance-sweep --cases writes the last printed row's state in
    # shortest round-trip form: the doubles of the program's own run.
    cases = [case for case in TRAJECTORY_CASES if expected(case)[1] == 0]
    for case in cases:
        (tmp_path / case).mkdir()
        shutil.copy(E2E / case / "datap1.txt", tmp_path / case / "datap1.txt")
    run_program("cellbalance-sweep", "-q", "-o", tmp_path / "runs.csv", "--cases", tmp_path)
    with open(tmp_path / "runs.csv", newline="") as f:
        rows = {row["case"]: row for row in csv.DictReader(f)}
    for case in cases:
        r = quiet_run(E2E / case / "datap1.txt", trajectory=True)
        row = rows[case]
        if row["end"] != "normal":
            continue
        at = (r.rows_printed - 1) * r.params.hp
        assert [r.t[at], r.na[at], r.k[at], r.l[at], r.cl[at], r.VA[at]] == \
            [float(row[c]) for c in ("t", "na", "k", "l", "cl", "VA")], case
        assert r.U[max(at - 1, 0)] * cb.MILLIVOLTS_PER_UNIT == float(row["U_mV"]), case
        assert (r.na[-1], r.k[-1], r.cl[-1]) == (r.state.na, r.state.k, r.state.cl)


def test_every_kth_step_and_the_arrays():
    p = cb.read_data_file(EXAMPLE)
    every = cb.run(p, trajectory=True)
    assert len(every.t) == 10 * p.hp + 1
    assert every.steps[-1] == 10 * p.hp
    seventh = cb.run(p, stride=7)
    assert seventh.resp1 == every.resp1
    for name in ("t", "U", "na", "k", "l", "cl", "VA", "z"):
        a, b = getattr(every, name), getattr(seventh, name)
        assert isinstance(a, np.ndarray) and a.dtype == np.float64
        assert np.array_equal(a[::7], b, equal_nan=True), name
    # z stays constant along a run, up to rounding.
    assert np.ptp(every.z) < 1e-9
    plain = cb.run(p)
    assert plain.t is None and plain.U_mV is None
    with pytest.raises(ValueError):
        cb.run(p, stride=0)


def test_runs_in_threads_at_once_give_the_same_files():
    from concurrent.futures import ThreadPoolExecutor
    p = cb.read_data_file(EXAMPLE)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: cb.run(p, trajectory=True), range(8)))
    assert {r.resp1 for r in results} == {case_file("example", "expected_resp1.txt")}
    assert all(np.array_equal(r.na, results[0].na) for r in results)


def test_what_run_takes():
    with pytest.raises(TypeError, match="a str is a path"):
        cb.run(EXAMPLE.read_text())
    with pytest.raises(TypeError):
        cb.run(42)


def test_no_steps_with_hp_zero_gives_the_initial_state_alone():
    r = cb.run(E2E / "hp_zero" / "datap1.txt", trajectory=True)
    assert len(r.t) == 1 and not np.isnan(r.U[0])


def test_final_fluxes_are_the_printed_tables():
    r = cb.run(EXAMPLE)
    f = cb.fluxes(r.params, r.state)  # U from the start of the last step, as the tables
    lines = r.text.splitlines()
    for title, table in (("Net_flux", f.net), ("Influx", f.influx), ("Efflux", f.efflux)):
        start = next(i for i, line in enumerate(lines) if line.split()[1:2] == [title])
        printed = np.array([[float(x) for x in lines[start + 1 + i].split()[2:]]
                            for i in range(4)])
        assert np.all(np.abs(printed - table) <= 0.5e-4 + 1e-12), title
    assert round(f.osor, 2) == float(lines[-1].split()[-1]) == round(r.osor, 2)


def test_ctrl_c_during_a_run_raises_keyboard_interrupt():
    # A cell far from rest runs all ten intervals of hp = 32767 steps.
    script = f"""
import signal, sys, threading
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import interrupts
import cellbalance as cb
p = cb.read_data_file({str(EXAMPLE)!r})
rates = "alpha beta pna pk pl pcl inc ikc ilc inkcc ilkcc kln knn".split()
p = p.replace(hp=32767, **{{name: getattr(p, name) / 1000 for name in rates}})
calling = threading.Event()
interrupts.when_busy(calling, cpu_seconds=0.02)
calling.set()
try:
    cb.run(p, trajectory=True)
    print("finished first")
except KeyboardInterrupt:
    print("interrupted")
print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
print(cb.run(p.replace(hp=10)).status)
"""
    ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.split() == ["interrupted", "True", "0"]
