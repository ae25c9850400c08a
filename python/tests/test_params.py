"""Params: the values of a data file, read as the simulator reads them."""

import copy
import math
import os
import pickle
import pathlib
import subprocess
import sys
import warnings

import pytest

import cellbalance as cb
from conftest import CASES, E2E, EXAMPLE, run_program


def example_numbers():
    """The 25 numbers of the example, read by splitting its value lines."""
    lines = EXAMPLE.read_text().splitlines()
    return [float(word) for word in lines[1].split()[:15] + lines[3].split()[:10]]


def readable_cases():
    out = []
    for case in CASES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", cb.DataFileWarning)
            try:
                out.append(cb.read_data_file(E2E / case / "datap1.txt"))
            except cb.DataFileError:
                pass
    return out


def test_attributes_are_the_files_values_in_their_order():
    p = cb.read_data_file(EXAMPLE)
    assert [getattr(p, name) for name in cb.FIELDS] == example_numbers()
    assert isinstance(p.hp, int) and p.hp == 500
    assert list(p.to_dict()) == list(cb.FIELDS) == list(cb.Params.FIELDS)
    assert cb.FIELDS[6:10] == ("na_init", "k_init", "l_init", "cl_init")


@pytest.mark.parametrize("p", readable_cases(), ids=lambda p: "")
def test_text_repr_and_pickle_give_back_the_same_doubles(p):
    again = cb.Params.from_text(p.to_text())
    assert again == p and again.headers == p.headers
    for name in cb.FIELDS:
        assert getattr(again, name) == getattr(p, name)
    assert eval(repr(p), {"Params": cb.Params}) == p
    assert pickle.loads(pickle.dumps(p)) == p
    assert pickle.loads(pickle.dumps(p)).headers == p.headers


def test_values_that_need_all_their_digits_read_back_exactly():
    p = cb.read_data_file(EXAMPLE).replace(pk=0.1 + 0.2, beta=1 / 3, na0=1.7e38, pl=3e-39,
                                           inc=-2.5e-7, hp=-32768)
    again = cb.Params.from_text(p.to_text())
    assert again.to_dict() == p.to_dict()
    # The simulator itself runs the written file to the same results.
    assert cb.run(p.to_text().encode(), check=False).resp1 == cb.run(p, check=False).resp1


def test_replace_changes_only_what_it_names_and_params_are_values():
    p = cb.read_data_file(EXAMPLE)
    q = p.replace(beta=0, hp=7)
    assert (q.beta, q.hp, p.beta, p.hp) == (0.0, 7, 0.02, 500)
    assert {n: getattr(q, n) for n in cb.FIELDS if n not in ("beta", "hp")} == \
        {n: getattr(p, n) for n in cb.FIELDS if n not in ("beta", "hp")}
    assert q != p and p.replace() == p and hash(p.replace()) == hash(p)
    assert cb.Params(**p.to_dict()) == p
    with pytest.raises(AttributeError):
        p.beta = 1.0
    # -0 reads as +0 in a data file, so it is +0 here too.
    assert math.copysign(1.0, p.replace(beta=-0.0).beta) == 1.0


@pytest.mark.parametrize("name, value, why", [
    ("beta", math.nan, "not a finite number"),
    ("beta", math.inf, "not a finite number"),
    ("pk", 1e39, "beyond the range of the reals"),
    ("pk", -1e39, "beyond the range of the reals"),
    ("pk", 1e-40, "below the smallest real"),
    ("beta", "0.1", "not a number"),
    ("beta", True, "not a number"),
    ("beta", None, "not a number"),
    ("hp", 1.5, "not a whole number"),
    ("hp", 32768, "outside -32768 to 32767"),
    ("hp", -32769, "outside -32768 to 32767"),
    ("hp", 10**30, "outside -32768 to 32767"),
    ("Beta", 1.0, "unknown field 'Beta'; the fields are na0 k0"),
])
def test_bad_values_raise_value_error_naming_the_field(name, value, why):
    p = cb.read_data_file(EXAMPLE)
    for make in (lambda: p.replace(**{name: value}),
                 lambda: cb.Params(**{**p.to_dict(), name: value})):
        with pytest.raises(ValueError) as caught:
            make()
        assert str(caught.value).startswith(name) or "unknown field" in str(caught.value)
        assert why in str(caught.value)


def test_a_params_names_every_value():
    values = cb.read_data_file(EXAMPLE).to_dict()
    del values["kv"], values["hp"]
    with pytest.raises(ValueError, match="missing values: kv hp"):
        cb.Params(**values)


def test_no_params_exists_without_its_values():
    # __new__ alone (as copy and pickle call it) makes a whole Params or none.
    with pytest.raises(ValueError, match="missing values: na0"):
        cb.Params.__new__(cb.Params)
    p = cb.read_data_file(EXAMPLE)
    assert cb.Params.__new__(cb.Params, **p.to_dict()).to_text() == cb.Params(**p.to_dict()).to_text()
    with pytest.raises(TypeError):
        type("Mine", (cb.Params,), {})
    for copied in (copy.copy(p), copy.deepcopy(p), pickle.loads(pickle.dumps(p, 0))):
        assert copied == p and copied.headers == p.headers


@pytest.mark.parametrize("make, code, kind", [
    (lambda tmp: E2E / "bad_number" / "datap1.txt", 106, ValueError),
    (lambda tmp: tmp / "none" / "datap1.txt", 2, FileNotFoundError),
    (lambda tmp: tmp / "datap1.txt", 2, FileNotFoundError),
    (lambda tmp: tmp, 5, IsADirectoryError),
])
def test_data_files_the_simulator_stops_on(tmp_path, make, code, kind):
    path = make(tmp_path)
    with pytest.raises(cb.DataFileError) as caught:
        cb.read_data_file(path)
    error = caught.value
    assert isinstance(error, kind) and error.code == code
    # The simulator's own plain-language line, and its fault code.
    ended = run_program("cellbalance", "--explain", path, tmp_path / "resp1.txt", check=False)
    assert ended.returncode == code
    explained = ended.stderr.decode().splitlines()[0]
    assert str(error) == f"{explained} (the simulator would stop on it with fault {code:03d})"


def test_text_with_a_bad_number_names_the_line_and_value():
    text = (E2E / "example" / "datap1.txt").read_bytes().decode()
    text = text.replace("0.01\r\n", "0.01x\r\n", 1)
    with pytest.raises(ValueError) as caught:
        cb.Params.from_text(text, name="cell.txt")
    assert str(caught.value).startswith('cell.txt line 2, value 15 (pk): "0.01x" is not a number')
    assert caught.value.code == 106


def test_values_missing_at_the_end_read_as_zero_with_a_warning():
    text = "header\r\n140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\n"
    with pytest.warns(cb.DataFileWarning, match="values 16 to 25"):
        p = cb.Params.from_text(text)
    assert (p.pk, p.pl, p.knn, p.hp) == (0.01, 0.0, 0.0, 0)


def test_ctrl_c_ends_a_read_that_waits_on_a_fifo(tmp_path):
    script = f"""
import os, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import interrupts
import cellbalance as cb
for n, read in enumerate((cb.read_data_file, cb.run)):
    fifo = os.path.join({str(tmp_path)!r}, f"datap1-{{n}}.txt")
    os.mkfifo(fifo)
    interrupts.when_reading(fifo)
    try:
        read(fifo)
    except KeyboardInterrupt:
        print("interrupted")
"""
    ended = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=60)
    assert ended.stdout.split() == ["interrupted", "interrupted"], ended.stderr
