"""Results and errors cross process boundaries: pickled, and through a real process pool."""

import multiprocessing
import pickle
import time

import numpy as np
import pytest

import cellbalance as cb
import pool_tasks


def outcome(name):
    """What a task gives: its result, or the error it raises."""
    try:
        return pool_tasks.call(name)
    except cb.CellBalanceError as error:
        return error


def same(a, b):
    """Equal results, errors equal in type, message and every attribute."""
    if type(a) is not type(b):
        return False
    if isinstance(a, BaseException):
        return a.args == b.args and same(vars(a), vars(b))
    if isinstance(a, np.ndarray):
        return (a.dtype == b.dtype and a.tobytes() == b.tobytes() and
                same(getattr(a, "info", None), getattr(b, "info", None)))
    if isinstance(a, (dict, list, tuple)):
        pairs = zip(a.values(), b.values()) if isinstance(a, dict) else zip(a, b)
        keys_alike = a.keys() == b.keys() if isinstance(a, dict) else len(a) == len(b)
        return keys_alike and all(same(x, y) for x, y in pairs)
    return a == b


EXPECTED = {
    "params": cb.Params, "run": cb.RunResult, "steady state": cb.SteadyState,
    "fluxes": cb.Fluxes, "course": cb.Table, "sweep": cb.Table, "steady sweep": cb.Table,
    "fault": cb.CellBalanceFault, "no steady state": cb.NoSteadyState,
    "unusable data": cb.NoSteadyState, "no steady start": cb.NoSteadyState,
    "ended early": cb.ExperimentEndedEarly, "protocol error": cb.ProtocolError,
    "bad number": cb.DataFileError, "missing file": cb.DataFileError,
    "sweep failed": cb.SweepFailed,
}


@pytest.fixture(scope="module")
def local():
    return {name: outcome(name) for name in pool_tasks.TASKS}


def test_every_result_and_error_pickles_to_an_equal_object(local):
    assert set(local) == set(EXPECTED)
    for name, value in local.items():
        assert isinstance(value, EXPECTED[name]), name
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert same(pickle.loads(pickle.dumps(value, protocol)), value), (name, protocol)
    # What the errors carry survives too.
    assert local["fault"].result.resp1 and local["no steady state"].result is not None
    assert len(local["ended early"].result) > 0 and local["ended early"].result.info


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_process_pool_returns_every_result_and_raises_every_error(local, method):
    with multiprocessing.get_context(method).Pool(2) as pool:
        pending = {name: pool.apply_async(pool_tasks.call, (name,)) for name in pool_tasks.TASKS}
        # A result the parent cannot rebuild stops the pool's result thread: every wait
        # after it would last for ever.
        deadline = time.monotonic() + 120
        for name, result in pending.items():
            try:
                got = result.get(timeout=max(0.0, deadline - time.monotonic()))
            except cb.CellBalanceError as error:
                got = error
            assert same(got, local[name]), name
