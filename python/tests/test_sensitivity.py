"""sensitivity() and global_sensitivity(): the numbers of cellbalance-sensitivity,
and the local ones against differences of steady_state()."""

import json
import math

import numpy as np
import pytest

import cellbalance as cb
from conftest import E2E, EXAMPLE, SOURCE, run_program


def test_local_is_the_programs_json():
    expected = json.loads(run_program("cellbalance-sensitivity", "--json", EXAMPLE).stdout)
    s = cb.sensitivity(cb.read_data_file(EXAMPLE))
    assert list(s.outputs) == list(expected["coefficients"])
    for o, output in enumerate(s.outputs):
        assert list(s.constants) == list(expected["coefficients"][output])
        for c, constant in enumerate(s.constants):
            assert s.coefficients[o, c] == expected["coefficients"][output][constant]
        assert s.values[o] == expected["values"][output]
    assert s["na", "beta"] == expected["coefficients"]["na"]["beta"]
    assert s["U_mV"]["pk"] == expected["coefficients"]["U_mV"]["pk"]
    assert s.state["na"] == expected["state"]["na"]
    frame = s.to_pandas()
    assert frame.loc["VA", "gamma"] == expected["coefficients"]["VA"]["gamma"]


def test_local_against_differences_of_the_steady_state():
    p = cb.read_data_file(EXAMPLE)
    s = cb.sensitivity(p)
    h = 1e-3
    for constant in ("beta", "pna", "k0"):
        around = [cb.steady_state(p.replace(**{constant: getattr(p, constant) * math.exp(k * h)}))
                  for k in (-2, -1, 1, 2)]
        for output in ("na", "cl", "VA"):
            g = [math.log(getattr(ss.state, output)) for ss in around]
            difference = (g[0] - 8 * g[1] + 8 * g[2] - g[3]) / (12 * h)
            assert s[output, constant] == pytest.approx(difference, rel=1e-6, abs=1e-9)


def test_no_coefficients_raise_with_the_reason():
    with pytest.raises(cb.NoSteadyState, match="no steady state"):
        cb.sensitivity(cb.read_data_file(E2E / "no_external_ions" / "datap1.txt"))
    with pytest.raises(cb.NoSteadyState, match="lost its digits"):
        cb.sensitivity(cb.read_data_file(E2E / "symmetric_rest" / "datap1.txt"))
    with pytest.raises(TypeError):
        cb.sensitivity(str(EXAMPLE))


RANGES = ('base = "datap1.txt"\noutputs = ["na", "U_mV", "V_rel"]\nsamples = 128\n'
          'method = "{method}"\n[ranges]\nbeta = {{ low = 0.01, high = 0.04, scale = "log" }}\n'
          'pk = {{ low = 0.003, high = 0.012 }}\n')


@pytest.mark.parametrize("method", ["sobol", "morris"])
def test_global_is_the_programs_json_from_a_file_or_a_dict(tmp_path, method):
    (tmp_path / "datap1.txt").write_bytes(EXAMPLE.read_bytes())
    (tmp_path / "ranges.toml").write_text(RANGES.format(method=method))
    expected = json.loads(run_program("cellbalance-sensitivity", "--global", "ranges.toml",
                                      "--json", cwd=tmp_path).stdout)
    from_file = cb.global_sensitivity(tmp_path / "ranges.toml", jobs=3)
    from_dict = cb.global_sensitivity({
        "base": cb.read_data_file(EXAMPLE), "outputs": ["na", "U_mV", "V_rel"], "samples": 128,
        "method": method, "ranges": {"beta": {"low": 0.01, "high": 0.04, "scale": "log"},
                                     "pk": {"low": 0.003, "high": 0.012}}})
    assert from_file.evaluations == expected["evaluations"] == from_dict.evaluations
    assert from_file.failed == expected["failed"] == 0
    key, first = ("sobol", "ST") if method == "sobol" else ("morris", "mu_star")
    for r in (from_file, from_dict):
        assert r.outputs == ("na", "U_mV", "V_rel") and r.constants == ("beta", "pk")
        for o, output in enumerate(r.outputs):
            for c, constant in enumerate(r.constants):
                assert r.indices[first][o, c] == expected[key][output][constant][first]
                assert getattr(r, first + "_low")[o, c] == \
                    expected[key][output][constant][first + "_ci95"][0]
    frame = from_file.to_pandas()
    assert len(frame) == 6 and set(frame["constant"]) == {"beta", "pk"}


def test_global_refusals():
    with pytest.raises(cb.CellBalanceError, match="unknown output"):
        cb.global_sensitivity({"base": cb.read_data_file(EXAMPLE), "outputs": ["Na"],
                               "ranges": {"beta": {"low": 0.01, "high": 0.04}}})
    with pytest.raises(cb.CellBalanceError, match="low must be below high"):
        cb.global_sensitivity({"base": cb.read_data_file(EXAMPLE),
                               "ranges": {"beta": {"low": 0.04, "high": 0.01}}})
    with pytest.raises(cb.CellBalanceError, match="cannot be read"):
        cb.global_sensitivity(SOURCE / "no-such-ranges.toml")


def test_protocol_sweep_is_the_programs_csv(tmp_path):
    (tmp_path / "datap1.txt").write_bytes(EXAMPLE.read_bytes())
    protocol = ('base = "datap1.txt"\n[[stage]]\nname = "control"\nduration = 10\n'
                '[[stage]]\nname = "ouabain"\nduration = 30\nset = { beta = 0, alpha = 0 }\n')
    (tmp_path / "p.toml").write_text(protocol)
    (tmp_path / "s.txt").write_text("stage.ouabain.beta list 0 0.01\npk list 0.005 0.01\n")
    run_program("cellbalance-sweep", "-q", "--protocol", "p.toml", "--times", "10,40", "-o",
                "out.csv", "datap1.txt", "s.txt", cwd=tmp_path)
    lines = (tmp_path / "out.csv").read_text().splitlines()
    header = lines[0].split(",")
    table = cb.sweep(cb.read_data_file(tmp_path / "datap1.txt"),
                     {"stage.ouabain.beta": [0, 0.01], "pk": [0.005, 0.01]},
                     protocol=tmp_path / "p.toml", times=[10, 40], jobs=2)
    assert list(table.columns) == header
    assert len(table) == len(lines) - 1
    for row, line in zip(table, lines[1:]):
        cells = line.split(",")
        assert row["end"] == cells[header.index("end")] == "complete"
        for column in header:
            if column != "end":
                assert float(row[column]) == float(cells[header.index(column)]), column
    with pytest.raises(cb.CellBalanceError, match="no stage"):
        cb.sweep(cb.read_data_file(EXAMPLE), {"stage.washout.beta": [0]},
                 protocol=tmp_path / "p.toml")


def test_whole_course_sweep_is_the_programs_csv(tmp_path):
    (tmp_path / "datap1.txt").write_bytes(EXAMPLE.read_bytes())
    protocol = ('base = "datap1.txt"\nsample = 5\n[[stage]]\nname = "control"\nduration = 10\n'
                '[[stage]]\nname = "ouabain"\nduration = 30\nset = { beta = 0, alpha = 0 }\n')
    (tmp_path / "p.toml").write_text(protocol)
    (tmp_path / "s.txt").write_text("stage.ouabain.beta list 0 0.01\npk list 0.005 0.01\n")
    run_program("cellbalance-sweep", "-q", "--protocol", "p.toml", "--whole-course", "-o",
                "out.csv", "datap1.txt", "s.txt", cwd=tmp_path)
    lines = (tmp_path / "out.csv").read_text().splitlines()
    header = lines[0].split(",")
    table = cb.sweep(cb.read_data_file(tmp_path / "datap1.txt"),
                     {"stage.ouabain.beta": [0, 0.01], "pk": [0.005, 0.01]},
                     protocol=tmp_path / "p.toml", whole_course=True, jobs=2)
    assert list(table.columns) == header
    assert len(table) == len(lines) - 1 == 4 * 10  # every 5 min of 40, the boundary twice
    for row, line in zip(table, lines[1:]):
        cells = line.split(",")
        for column in header:
            if column in ("end", "stage"):
                assert row[column] == cells[header.index(column)], column
            else:
                assert float(row[column]) == float(cells[header.index(column)]), column
    frame = table.to_pandas()
    assert set(frame["stage"]) == {"control", "ouabain"}
    with pytest.raises(ValueError, match="takes no times"):
        cb.sweep(cb.read_data_file(EXAMPLE), {"pk": [0.01]}, protocol=tmp_path / "p.toml",
                 times=[10], whole_course=True)
