"""steady_state() and fluxes(): the content of cellbalance-steady --json."""

import inspect
import json
import pickle
import re
import warnings

import numpy as np
import pytest

import cellbalance as cb
from conftest import CASES, E2E, EXAMPLE, SOURCE, run_program

DATA = [E2E / case / "datap1.txt" for case in CASES if case != "bad_number"] + \
    sorted((SOURCE / "tests" / "data" / "robust").glob("*.txt"))


@pytest.mark.parametrize("path", DATA, ids=lambda p: p.parent.name + "/" + p.name)
def test_steady_state_is_the_programs_json(path):
    ended = run_program("cellbalance-steady", "--json", path, check=False)
    expected = json.loads(ended.stdout)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", cb.DataFileWarning)
        p = cb.read_data_file(path)
    if ended.returncode == 0:
        ss = cb.steady_state(p)
        assert ss.state == expected["state"]  # read before the rest is formed
        assert ss.to_dict() == expected
        assert ss.converged and ss.error is None and ss.params == p
        for key, value in expected.items():
            assert getattr(ss, key) == value, key
        assert ss.state.na == expected["state"]["na"]
        assert ss.net.K.PUMPN == expected["net"]["K"]["PUMPN"]
        # The flux tables at that state are the JSON's, entry for entry.
        f = cb.fluxes(p, ss)
        assert f.to_dict() == {d: expected[d] for d in ("net", "influx", "efflux")}
        assert f.osor == expected["osor"] and f.U == expected["state"]["U"]
    else:
        assert ended.returncode in (2, 3)
        with pytest.raises(cb.NoSteadyState) as caught:
            cb.steady_state(p)
        assert caught.value.reason == expected["error"] == str(caught.value)
        assert caught.value.unusable == (ended.returncode == 2)
        assert caught.value.result.to_dict() == expected


def test_fluxes_take_states_in_every_form():
    p = cb.read_data_file(EXAMPLE)
    ss = cb.steady_state(p)
    s = ss.state
    reference = cb.fluxes(p, ss)
    forms = [s, dict(s), {"na": s.na, "k": s.k, "l": s.l, "cl": s.cl, "U": s.U}]
    for form in forms:
        assert np.array_equal(cb.fluxes(p, form).net, reference.net)
    # Without a potential it is solved for the state, as the simulator solves it.
    solved = cb.fluxes(p, {"na": s.na, "k": s.k, "l": s.l, "cl": s.cl})
    assert abs(solved.U - s.U) < 1e-9
    assert reference["in", "K", "PUMPN"] == ss.influx.K.PUMPN
    assert reference.net.shape == (4, 10) and reference.ions == ("Na", "K", "Li", "Cl")
    assert reference.pathways[0] == "PUMPN" and reference.pathways[-1] == "LKCC"
    with pytest.raises(ValueError, match="missing: cl"):
        cb.fluxes(p, {"na": 1, "k": 1, "l": 0})
    # A Cl-only cell in a Cl-free medium has no sign change of the balance.
    dry = p.replace(na0=1, k0=1, cl0=0, l0=0)
    with pytest.raises(ValueError, match="no zero-current potential"):
        cb.fluxes(dry, {"na": 0, "k": 0, "l": 0, "cl": 50})


def test_net_is_influx_plus_efflux_and_pandas_frames():
    f = cb.fluxes(cb.read_data_file(EXAMPLE), cb.steady_state(cb.read_data_file(EXAMPLE)))
    assert np.allclose(f.net, f.influx + f.efflux, rtol=0, atol=1e-15)
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (python3-pandas)")
    frame = f.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and frame.loc[("influx", "K"), "PUMPN"] == \
        f["in", "K", "PUMPN"]


def test_steady_state_takes_its_argument_as_a_python_function_does():
    p = cb.read_data_file(EXAMPLE)
    assert cb.steady_state(params=p) == cb.steady_state(p)
    assert str(inspect.signature(cb.steady_state)) == "(params)"
    assert pickle.loads(pickle.dumps(cb.steady_state)) is cb.steady_state
    # Each message as Python gives it for a function `def steady_state(params)`.
    wrong = [((), {}, "missing 1 required positional argument: 'params'"),
             ((p, p), {}, "takes 1 positional argument but 2 were given"),
             ((p,), {"params": p}, "got multiple values for argument 'params'"),
             ((), {"data": p}, "got an unexpected keyword argument 'data'"),
             ((p,), {"data": p}, "got an unexpected keyword argument 'data'"),
             ((str(EXAMPLE),), {}, "takes Params, not str")]
    for args, kwargs, message in wrong:
        with pytest.raises(TypeError, match=re.escape("steady_state() " + message)):
            cb.steady_state(*args, **kwargs)
