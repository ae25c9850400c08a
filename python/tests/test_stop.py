"""Each call stops alone: a failing callback stops its own call, Ctrl-C the calls of
the thread it interrupts; calls in other threads run on to their normal end."""

import pathlib
import subprocess
import sys

from conftest import EXAMPLE

# A cell far from rest runs all ten intervals of hp = 32767 steps, long enough
# that the other thread's call is still stepping when the first one stops.
PREAMBLE = f"""
import signal, threading
import numpy as np
import cellbalance as cb
p = cb.read_data_file({str(EXAMPLE)!r})
rates = "alpha beta pna pk pl pcl inc ikc ilc inkcc ilkcc kln knn".split()
slow = p.replace(hp=32767, **{{name: getattr(p, name) / 1000 for name in rates}})
expected = cb.run(slow).resp1
# Variants as slow as the cell itself.
betas = slow.beta * np.linspace(1.0, 1.1, 50)
"""

# The other thread's call is a sweep, whose own callback says that its runs
# are under way and holds them there until the main thread's call has
# stopped; then a run in a thread, as a user would start one.
CTRL_C = PREAMBLE + """
other_running, main_stopped = threading.Event(), threading.Event()
ended = {}
def other_progress(ran, total):
    other_running.set()
    assert main_stopped.wait(120)
def other():
    try:
        ended["sweep"] = len(cb.sweep(slow, {"beta": betas[:4]}, jobs=2,
                                      progress=other_progress))
    except BaseException as error:
        ended["sweep"] = repr(error)
thread = threading.Thread(target=other)
thread.start()
assert other_running.wait(120)
def ctrl_c(ran, total):
    signal.raise_signal(signal.SIGINT)
try:
    cb.sweep(slow, {"beta": betas}, jobs=2, progress=ctrl_c)
    print("main finished")
except KeyboardInterrupt:
    print("main interrupted")
main_stopped.set()
thread.join()
print(ended["sweep"])
"""

CALLBACK = PREAMBLE + """
run_started = threading.Event()
ended = {}
def other():
    run_started.set()
    try:
        ended["run"] = cb.run(slow).resp1 == expected
    except BaseException as error:
        ended["run"] = repr(error)
thread = threading.Thread(target=other)
thread.start()
class Failed(Exception):
    pass
def fails(ran, total):
    assert run_started.wait(120)
    raise Failed
try:
    cb.sweep(slow, {"beta": betas}, jobs=2, progress=fails)
except Failed:
    print("sweep failed")
thread.join()
print(ended["run"])
"""


def run_script(script):
    ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert ended.returncode == 0, ended.stderr
    return ended.stdout.split()


def test_ctrl_c_stops_the_main_threads_call_alone():
    assert run_script(CTRL_C) == ["main", "interrupted", "4"]


def test_a_failing_callback_stops_its_own_call_alone():
    assert run_script(CALLBACK) == ["sweep", "failed", "True"]


# Between calls Ctrl-C is the program's to handle, as if the package had never
# been called: in Python code (a blocking read is broken off, not resumed), by
# a handler of its own, or ignored, each set after a call and kept by the next.
BETWEEN_CALLS = """
import os, signal, sys, tempfile
sys.path.insert(0, {tests!r})
import interrupts
import cellbalance as cb
p = cb.read_data_file({example!r})
cb.steady_state(p)
fifo = os.path.join(tempfile.mkdtemp(), "silent")
os.mkfifo(fifo)
interrupts.when_reading(fifo)
try:
    os.read(os.open(fifo, os.O_RDONLY), 1)
    print("read")
except KeyboardInterrupt:
    print("interrupted")
caught = []
signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
cb.steady_state(p)
signal.raise_signal(signal.SIGINT)
print(caught == [signal.SIGINT])
signal.signal(signal.SIGINT, signal.SIG_IGN)
cb.steady_state(p)
signal.raise_signal(signal.SIGINT)
signal.signal(signal.SIGINT, signal.default_int_handler)
cb.steady_state(p)
try:
    signal.raise_signal(signal.SIGINT)
    print("missed")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_between_calls_is_the_programs():
    script = BETWEEN_CALLS.format(tests=str(pathlib.Path(__file__).parent), example=str(EXAMPLE))
    assert run_script(script) == ["interrupted", "True", "interrupted"]
