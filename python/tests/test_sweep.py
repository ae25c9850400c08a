"""sweep(): the CSV of cellbalance-sweep as a structured array."""

import csv
import math
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import cellbalance as cb
from conftest import EXAMPLE, run_program

TEXT = {"end", "steady", "converged", "stable", "euler_stable", "error"}


def program_sweep(tmp_path, description, steady):
    (tmp_path / "sweep.txt").write_text(description)
    run_program("cellbalance-sweep", "-q", *(["--steady"] if steady else []), "-o",
                tmp_path / "out.csv", EXAMPLE, tmp_path / "sweep.txt")
    with open(tmp_path / "out.csv", newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def assert_same_rows(table, header, rows):
    assert list(table.columns) == header
    assert len(table) == len(rows)
    assert all(len(row) == len(header) for row in rows)
    for row, expected in zip(table, rows):
        for name, cell in zip(header, expected):
            value = row[name]
            if name in TEXT:
                assert value == cell, name
            elif cell == "":
                assert math.isnan(value), name
            else:
                assert value == float(cell), (name, value, cell)


GRIDS = [
    ({"beta": "log 0.01 0.1 4", "pk": [0.005, 0.01], "hp": 100},
     "beta log 0.01 0.1 4\npk list 0.005 0.01\nhp 100\n"),
    # Faults, a failed search and an alias of the initial Na.
    ({"gamma": [0, 1.5], "na": np.array([15.0, 1e-3]), "pna": [0.001, 30.0], "hp": 50},
     "gamma list 0 1.5\nna list 15 0.001\npna list 0.001 30\nhp 50\n"),
    ({"hp": np.arange(1, 4)}, "hp list 1 2 3\n"),
]


@pytest.mark.parametrize("steady", [False, True])
@pytest.mark.parametrize("axes, description", GRIDS)
def test_sweep_is_the_programs_csv(tmp_path, axes, description, steady):
    header, rows = program_sweep(tmp_path, description, steady)
    base = cb.read_data_file(EXAMPLE)
    table = cb.sweep(base, axes, steady=steady, progress=False)
    assert_same_rows(table, header, rows)
    assert table["index"].dtype == np.int64
    again = cb.sweep(EXAMPLE, description, steady=steady, jobs=1, progress=False)
    assert again.dtype == table.dtype and again.tobytes() == table.tobytes()


def test_rows_are_runs_and_steady_states_of_the_variants():
    base = cb.read_data_file(EXAMPLE)
    table = cb.sweep(base, {"beta": [0.01, 0.03], "hp": 60}, progress=False)
    for row in table:
        r = cb.run(base.replace(beta=row["beta"], hp=60))
        assert (row["na"], row["rows"], row["end"]) == (r.state.na, r.rows_printed, "normal")
    steady = cb.sweep(base, {"beta": [0.01, 0.03]}, steady=True, progress=False)
    for row in steady:
        ss = cb.steady_state(base.replace(beta=row["beta"]))
        assert (row["na"], row["U_mV"], row["converged"]) == (ss.state.na, ss.state.U_mV, "yes")


@pytest.mark.parametrize("axes, match", [
    ({"Beta": [1]}, "unknown field 'Beta'"),
    ({"beta": []}, "beta: an empty list"),
    ({"beta": [math.inf]}, "beta: inf is not a finite number"),
    ({"hp": [1.5]}, "hp: 1.5 is not a whole number"),
    ({"beta": ["x"]}, "beta: 'x' is not a number"),
    ({"beta": "log 0 1 3"}, "sweep axis 'beta': a log range needs both ends above zero"),
    ("beta list 1\nbeta list 2\n", "line 2: beta is already set on line 1"),
    # An axis's text or name cannot add lines, or hide values, in the description.
    ({"beta": "list 0.01\npk list 1 2 3"}, "sweep axis 'beta': .* holds a line break"),
    ({"beta": "list 0.01\r0.02"}, "holds a line break"),
    ({"beta": "list 0.01 # 0.02"}, "holds a line break or a '#'"),
    ({"beta list 0.01\npk": "list 1 2 3"}, "unknown field 'beta list 0.01"),
])
def test_bad_axes_raise_value_error(axes, match):
    with pytest.raises(ValueError, match=match):
        cb.sweep(cb.read_data_file(EXAMPLE), axes, progress=False)


def test_progress_reaches_the_total_and_its_errors_stop_the_sweep():
    seen = []
    base = cb.read_data_file(EXAMPLE).replace(hp=20)
    cb.sweep(base, {"beta": np.linspace(0.01, 0.03, 30)}, progress=lambda *a: seen.append(a))
    assert seen and seen[-1] == (30, 30)

    def fails(ran, total):
        raise RuntimeError("from the callback")
    with pytest.raises(RuntimeError, match="from the callback"):
        cb.sweep(base, {"beta": np.linspace(0.01, 0.03, 30)}, progress=fails)
    # The stop it asked for is not left for the next sweep.
    assert len(cb.sweep(base, {"beta": [0.01, 0.02]}, progress=False)) == 2
    pytest.importorskip("tqdm", reason="tqdm is not installed (python3-tqdm)")
    assert len(cb.sweep(base, {"beta": [0.01, 0.02]}, progress=True)) == 2


def test_ctrl_c_discards_the_sweep_and_leaves_python_as_it_was():
    script = f"""
import glob, os, signal, sys, tempfile, threading, time
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import interrupts
import numpy as np
import cellbalance as cb
p = cb.read_data_file({str(EXAMPLE)!r}).replace(hp=32767)
pattern = os.path.join(tempfile.gettempdir(), "cellbalance-sweep-*")
before = set(glob.glob(pattern))
calling = threading.Event()
interrupts.when_busy(calling)
calling.set()
start = time.monotonic()
try:
    cb.sweep(p, {{"beta": np.linspace(0.01, 0.03, 5000)}}, jobs=2, progress=False)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 60)
print(set(glob.glob(pattern)) - before == set())
print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
print(len(cb.sweep(p.replace(hp=10), {{"beta": [0.01, 0.02]}}, progress=False)))
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
except KeyboardInterrupt:
    print("python's own")
"""
    ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.split() == ["interrupted", "True", "True", "True", "2", "python's",
                                    "own"]


def test_a_sweep_writes_no_file(monkeypatch, tmp_path):
    # No temporary folder can be made: the rows go from C++ straight into the array.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    base = cb.read_data_file(EXAMPLE)
    assert len(cb.sweep(base, {"beta": [0.01, 0.02], "hp": 10}, progress=False)) == 2
    assert len(cb.sweep(base, {"beta": [0.01, 0.02]}, steady=True, progress=False)) == 2


def test_sweeps_in_threads_leave_each_other_and_the_signals_alone():
    # One sweep ends while another, whose callback then fails, still runs its
    # workers; no signal handler of the process may change on the way.
    script = f"""
import signal, threading
import numpy as np
import cellbalance as cb
p = cb.read_data_file({str(EXAMPLE)!r}).replace(hp=32767)
first_running, second_running, first_done = (threading.Event() for _ in range(3))
def first_progress(ran, total):
    first_running.set()
    assert second_running.wait(120)
def first():
    print(len(cb.sweep(p.replace(hp=10), {{"beta": [0.01, 0.02]}}, progress=first_progress)))
    first_done.set()
class Stop(Exception):
    pass
def second_progress(ran, total):
    second_running.set()
    assert first_done.wait(120)
    raise Stop
thread = threading.Thread(target=first)
thread.start()
assert first_running.wait(120)
try:
    cb.sweep(p, {{"beta": np.linspace(0.01, 0.03, 200)}}, jobs=2, progress=second_progress)
except Stop:
    print("stopped")
thread.join()
print(signal.getsignal(signal.SIGUSR1) is signal.SIG_DFL)
def mine(number, frame):
    pass
signal.signal(signal.SIGUSR1, mine)
cb.sweep(p.replace(hp=10), {{"beta": [0.01, 0.02]}}, progress=False)
print(signal.getsignal(signal.SIGUSR1) is mine)
"""
    ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.split() == ["2", "stopped", "True", "True"]
