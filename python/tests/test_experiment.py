"""experiment(): the time course of cellbalance-experiment, from a file, a text or a dict."""

import csv
import io
import math
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import cellbalance as cb
from conftest import E2E, EXAMPLE, SOURCE, run_program

PROTOCOL = SOURCE / "examples" / "protocol.toml"

EULER = f"""base = {str(EXAMPLE)!r}
start = "data"
integrator = "euler"
sample = 2.5

[[stage]]
name = "control, then"
duration = 20

[[stage]]
name = 'a "hypotonic" medium'
duration = 30
set = {{ na0 = 110, B0 = 40 }}
scale = {{ pk = 2 }}
"""

ENDS_EARLY = f"""base = {str(EXAMPLE)!r}
start = "data"
integrator = "euler"

[[stage]]
name = "control"
duration = 10

[[stage]]
name = "strong pump"
duration = 500
set = {{ beta = 2, pna = 0 }}
"""


def program_course(path, pathways, check=True):
    ended = run_program("cellbalance-experiment", path, *(["--pathways"] if pathways else []),
                        check=check)
    rows = list(csv.reader(io.StringIO(ended.stdout.decode())))
    return ended, rows[0], rows[1:]


def stage_names(table):
    """Each row's stage name, from the names the table keeps once."""
    return [table.info["stages"][stage][0] for stage in table.stage_numbers]


def assert_same_course(table, header, rows):
    assert list(table.columns) == header
    assert len(table) == len(rows)
    assert stage_names(table) == [row[1] for row in rows]
    for row, expected in zip(table, rows):
        got = [row[name] for name in header if name != "stage"]
        want = [float(x) for i, x in enumerate(expected) if i != 1]
        assert got == want


@pytest.mark.parametrize("pathways", [False, True])
@pytest.mark.parametrize("protocol", ["example", "euler", "bulirsch-stoer", "fehlberg78"])
def test_course_is_the_programs_csv(tmp_path, protocol, pathways):
    path = PROTOCOL
    if protocol == "euler":
        path = tmp_path / "euler.toml"
        path.write_text(EULER)
    elif protocol != "example":
        # The example protocol by another adaptive method.
        path = tmp_path / "method.toml"
        text = PROTOCOL.read_text().replace('"datap1.txt"', repr(str(EXAMPLE)))
        path.write_text(text.replace('integrator = "adaptive"', f'integrator = "{protocol}"'))
    _, header, rows = program_course(path, pathways)
    table = cb.experiment(path, pathways=pathways)
    assert_same_course(table, header, rows)
    assert table.info["end"] == "complete"
    assert [name for name, _, _ in table.info["stages"]] == list(dict.fromkeys(r[1] for r in rows))
    if pathways:
        assert np.array_equal(table["K.PUMPN.in"] + table["K.PUMPN.out"], table["K.PUMPN.net"])


NO_K_CARRIERS = f"""base = {str(EXAMPLE)!r}
start = "steady"
sample = 2

[[stage]]
name = "control"
duration = 4

[[stage]]
name = "no K carriers"
duration = 6
set = {{ pk = 0, inkcc = 0, ilkcc = 0, ikc = 0 }}
"""


@pytest.mark.parametrize("pathways", [False, True])
def test_observables_are_the_programs_columns(tmp_path, pathways):
    # Without the K carriers no K influx is left under ouabain: the lab's
    # ratio has no denominator there, and both write it as inf.
    path = tmp_path / "no_k.toml"
    path.write_text(NO_K_CARRIERS)
    ended = run_program("cellbalance-experiment", path, "--observables",
                        *(["--pathways"] if pathways else []))
    records = list(csv.reader(io.StringIO(ended.stdout.decode())))
    header, rows = records[0], records[1:]
    table = cb.experiment(path, pathways=pathways, observables=True)
    assert list(table.columns) == header
    assert stage_names(table) == [row[1] for row in rows]
    for row, expected in zip(table, rows, strict=True):
        for name, text in zip(header, expected):
            if name != "stage":
                assert row[name] == float(text) or (math.isnan(row[name]) and text == "nan"), name
    ratio = table["K.in[-ouabain]/K.in[ouabain]"]
    assert np.isinf(ratio[-1]) and np.isfinite(ratio[0])
    # The columns before the lab's are the course without them.
    plain = cb.experiment(path, pathways=pathways)
    assert list(table.columns)[:len(plain.columns)] == list(plain.columns)
    for name in plain.columns:
        assert np.array_equal(table[name], plain[name])


def test_text_and_dict_protocols_are_the_file(tmp_path, monkeypatch):
    from_file = cb.experiment(PROTOCOL)
    monkeypatch.chdir(PROTOCOL.parent)  # the base path is relative
    assert np.array_equal(cb.experiment(PROTOCOL.read_text()), from_file)
    protocol = {
        "base": "datap1.txt", "start": "steady", "integrator": "adaptive",
        "rtol": 1e-8, "atol": 1e-12, "sample": 1.0,
        "stage": [
            {"name": "control", "duration": 30},
            {"name": "ouabain", "duration": 120, "set": {"beta": 0, "alpha": 0}},
            {"name": "Li medium", "duration": 60, "set": {"na0": 10, "l0": 130},
             "scale": {"inkcc": 0.5}},
        ]}
    assert np.array_equal(cb.experiment(protocol), from_file)
    # A dict's base may be a Params; np.float64 and ints are numbers too.
    protocol["base"] = cb.read_data_file(EXAMPLE)
    protocol["stage"][1]["duration"] = np.float64(120)
    monkeypatch.chdir(tmp_path)
    # Its numbers go to the core as they are: no temporary data file.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "no such folder"))
    assert np.array_equal(cb.experiment(protocol), from_file)


def test_table_reads_as_arrays_and_frames():
    table = cb.experiment(PROTOCOL)
    assert isinstance(table, np.ndarray) and type(table["na"]) is np.ndarray
    assert table["t"][-1] == 210.0 and set(table.stage_numbers) == {0, 1, 2}
    assert table["stage"].tolist() == stage_names(table)
    assert (table["stage"] == "ouabain").sum() == table.in_stage("ouabain").sum() > 0
    assert [name for name, _, _ in table.info["stages"]] == ["control", "ouabain", "Li medium"]
    # At a boundary: the old stage's last state, then the state after the change.
    boundary = np.flatnonzero(table["t"] == 30.0)
    assert list(table["stage"][boundary]) == ["control", "ouabain"]
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (python3-pandas)")
    frame = table.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and list(frame.columns) == list(table.columns)
    assert frame["na"].tolist() == table["na"].tolist()
    assert frame["stage"].tolist() == stage_names(table)


def test_a_course_that_ends_early_keeps_its_rows(tmp_path):
    path = tmp_path / "early.toml"
    path.write_text(ENDS_EARLY)
    ended, header, rows = program_course(path, False, check=False)
    assert ended.returncode == 3
    with pytest.raises(cb.ExperimentEndedEarly) as caught:
        cb.experiment(path)
    message = ended.stderr.decode().strip().removeprefix("cellbalance-experiment: ")
    assert str(caught.value) == message
    assert_same_course(caught.value.result, header, rows)
    table = cb.experiment(path, check=False)
    assert table.info["end"] == "ended early" and len(table) == len(rows) > 0


def test_no_steady_state_to_start_from(tmp_path):
    path = tmp_path / "p.toml"
    path.write_text(f'base = {str(E2E / "no_external_ions" / "datap1.txt")!r}\n'
                    '[[stage]]\nduration = 5\n')
    ended = run_program("cellbalance-experiment", path, check=False)
    assert ended.returncode == 3
    with pytest.raises(cb.NoSteadyState) as caught:
        cb.experiment(path)
    assert str(caught.value) in ended.stderr.decode()


@pytest.mark.parametrize("text, line", [
    ("foo = 1\n", 2),
    ("[[stage]]\nduration = -1\n", 3),
    ("[[stage]]\nduration = 1\nset = { hp = 3 }\n", 4),
    ("[[stage]]\nduration = 1\nset = { Beta = 3 }\n", 4),
    ("[[stage]]\nduration = \"long\"\n", 3),
    ("sample = [\n", 0),
    ("integrator = \"rk45\"\n[[stage]]\nduration = 1\n", 2),
])
def test_protocols_that_cannot_run_raise_protocol_error(tmp_path, text, line):
    path = tmp_path / "bad.toml"
    path.write_text(f"base = {str(EXAMPLE)!r}\n" + text)
    ended = run_program("cellbalance-experiment", path, check=False)
    assert ended.returncode == 2
    with pytest.raises(cb.ProtocolError) as caught:
        cb.experiment(path)
    error = caught.value
    assert isinstance(error, ValueError) and error.source == str(path)
    assert str(error) == ended.stderr.decode().strip().removeprefix("cellbalance-experiment: ")
    if line:
        assert error.line == line


def test_bad_bases_and_dicts():
    with pytest.raises(cb.ProtocolError, match="fault 106"):
        cb.experiment({"base": str(E2E / "bad_number" / "datap1.txt"),
                       "stage": [{"duration": 1}]})
    with pytest.raises(TypeError):
        cb.experiment({"base": str(EXAMPLE), "stage": [{"duration": object()}]})
    with pytest.raises(TypeError):
        cb.experiment(42)


def test_dict_strings_need_no_care():
    # Quotes, backslashes and line ends in a stage's name reach the table unchanged.
    name = 'a "b" \\ c\nd'
    table = cb.experiment({"base": cb.read_data_file(EXAMPLE), "start": "data",
                           "integrator": "euler", "stage": [{"name": name, "duration": 1}]})
    assert set(stage_names(table)) == {name}
    assert not math.isnan(table["na"][-1])


def test_a_str_is_a_path_when_a_file_has_that_name(tmp_path, monkeypatch):
    folder = tmp_path / "pk=2"
    folder.mkdir()
    (folder / "datap1.txt").write_bytes(EXAMPLE.read_bytes())
    (folder / "a=b.toml").write_text(PROTOCOL.read_text())
    monkeypatch.chdir(tmp_path)
    assert np.array_equal(cb.experiment(str(folder / "a=b.toml")), cb.experiment(PROTOCOL))
    assert np.array_equal(cb.experiment("pk=2/a=b.toml"), cb.experiment(PROTOCOL))


@pytest.mark.parametrize("protocol, taken", [
    ("pk=2/a=b.toml", "(taken as a protocol's TOML text, since no file has that name)"),
    ("protocol.toml", "(taken as a protocol file's path, since it holds no '=' or line "
                      "break to be TOML text)"),
])
def test_a_str_that_is_neither_says_what_it_was_taken_for(tmp_path, monkeypatch, protocol,
                                                          taken):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(cb.ProtocolError) as caught:
        cb.experiment(protocol)
    assert str(caught.value).endswith(taken)


def test_a_stage_name_is_kept_once_however_long():
    def course(name):
        return cb.experiment({"base": str(EXAMPLE), "start": "data", "integrator": "euler",
                              "sample": 0.1, "stage": [{"name": name, "duration": 5},
                                                       {"name": "b", "duration": 5}]})
    short, long = course("a"), course("x" * 10000)
    assert long.dtype == short.dtype and long.dtype["stage"] == np.int64
    assert long.info["stages"][0][0] == "x" * 10000
    assert np.array_equal(long.stage_numbers, short.stage_numbers)
    # The names per row are references to the one name.
    assert len({id(name) for name in long["stage"]}) == 2
    assert long.in_stage("x" * 10000).sum() == long.in_stage(0).sum() == 51
    assert np.array_equal(long[long.in_stage("b")], long[long.stage_numbers == 1])
    with pytest.raises(ValueError, match="no stage is named 'c'; the stages are"):
        long.in_stage("c")
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (python3-pandas)")
    frame = long.to_pandas()
    assert isinstance(frame["stage"].dtype, pandas.CategoricalDtype)
    assert list(frame["stage"].cat.categories) == ["x" * 10000, "b"]
    assert frame["stage"].tolist() == stage_names(long)


def test_stages_of_one_name_share_it():
    table = cb.experiment({"base": str(EXAMPLE), "start": "data", "integrator": "euler",
                           "stage": [{"name": "control", "duration": 1},
                                     {"name": "drug", "duration": 1, "set": {"beta": 0}},
                                     {"name": "control", "duration": 1}]})
    assert table.in_stage("control").sum() == len(table) - table.in_stage(1).sum()
    pytest.importorskip("pandas", reason="pandas is not installed (python3-pandas)")
    frame = table.to_pandas()
    assert list(frame["stage"].cat.categories) == ["control", "drug"]
    assert frame["stage"].tolist() == stage_names(table)


def test_ctrl_c_during_a_course_raises_keyboard_interrupt(tmp_path):
    script = f"""
import signal, sys, threading
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import interrupts
import cellbalance as cb
protocol = {{"base": {str(EXAMPLE)!r}, "start": "data", "integrator": "euler",
             "sample": 1000, "stage": [{{"duration": 1000000}}]}}
calling = threading.Event()
interrupts.when_busy(calling)
calling.set()
try:
    cb.experiment(protocol)
    print("finished first")
except KeyboardInterrupt:
    print("interrupted")
print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
protocol["stage"][0]["duration"] = 1
print(len(cb.experiment(protocol)))
"""
    ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.split() == ["interrupted", "True", "2"]
