"""fit(): the content of cellbalance-fit --json, from a path, a text or a dict."""

import json
import os
import pickle
import shutil

import pytest

import cellbalance as cb
from conftest import EXAMPLE, SOURCE, run_program

FIT = """base = "datap1.txt"
fit = { beta = [0.001, 1], pk = [1e-4, 0.1] }

[[data]]
condition = "steady"
na = [21.5, 1]
"K.in[-ouabain]" = [0.29, 0.03]

[[data]]
protocol = "ouabain.toml"
times = [30, 120]
na = [[30.5, 1.5], [55.9, 2.8]]
"""


@pytest.fixture
def folder(tmp_path):
    shutil.copy(EXAMPLE, tmp_path / "datap1.txt")
    shutil.copy(SOURCE / "examples" / "ouabain.toml", tmp_path / "ouabain.toml")
    (tmp_path / "fit.toml").write_text(FIT)
    return tmp_path


def test_a_fit_is_the_programs_json(folder, monkeypatch):
    ended = run_program("cellbalance-fit", folder / "fit.toml", "--json", "--starts", "4")
    expected = json.loads(ended.stdout)
    result = cb.fit(folder / "fit.toml", starts=4)
    assert result == expected
    assert result.chi2 == expected["chi2"] and result.parameters["pk"]["identifiability"]
    # The same description as its text and as a dict, relative paths taken
    # from the current folder.
    monkeypatch.chdir(folder)
    for same in (FIT, {"base": "datap1.txt", "fit": {"beta": [0.001, 1], "pk": [1e-4, 0.1]},
                       "data": [{"condition": "steady", "na": [21.5, 1],
                                 "K.in[-ouabain]": [0.29, 0.03]},
                                {"protocol": "ouabain.toml", "times": [30, 120],
                                 "na": [[30.5, 1.5], [55.9, 2.8]]}]}):
        other = cb.fit(same, starts=4)
        assert other["parameters"] == expected["parameters"]
        assert other["residuals"] == expected["residuals"]
    # A Params as a dict's base.
    based = cb.fit({"base": cb.read_data_file(EXAMPLE), "fit": {},
                    "data": [{"condition": "steady", "na": [21.5, 1]}]})
    assert based.evaluated and based.dof == 1


def test_tables_of_parameters_and_residuals(folder):
    result = cb.fit(folder / "fit.toml", starts=4, jobs=2)
    pd = pytest.importorskip("pandas")
    parameters, residuals = result.to_pandas()
    assert isinstance(parameters, pd.DataFrame)
    assert list(parameters.index) == ["beta", "pk"]
    for name, row in parameters.iterrows():
        p = result.parameters[name]
        assert row["value"] == p["value"]
        assert [row["low"], row["high"]] == p["ci95"]
        assert row["identifiability"] == p["identifiability"] == "determined"
        assert [row["bound_low"], row["bound_high"]] == p["bounds"]
    assert len(residuals) == 4
    assert list(residuals["data"]) == ["steady", "steady", "ouabain.toml", "ouabain.toml"]
    assert residuals["t"].isna().tolist() == [True, True, False, False]
    assert residuals["fitted"].tolist() == [r["fitted"] for r in result.residuals]


def test_errors_say_where(folder):
    (folder / "bad.toml").write_text(FIT.replace("pk = [1e-4, 0.1]", "pk = [0, 0.1]"))
    with pytest.raises(cb.FitFileError) as caught:
        cb.fit(folder / "bad.toml")
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, cb.CellBalanceError)
    assert caught.value.line == 2 and caught.value.source == str(folder / "bad.toml")
    assert "pk's bounds must be above 0" in str(caught.value)
    with pytest.raises(cb.FitFileError, match=r"taken as TOML text"):
        cb.fit("fit = {}")
    with pytest.raises(ValueError, match="starts must be a whole number"):
        cb.fit(folder / "fit.toml", starts=0)
    with pytest.raises(TypeError):
        cb.fit(3)
    # No start with values: the result still says why.
    (folder / "none.toml").write_text(
        'base = "datap1.txt"\nfit = { beta = [100, 1000] }\n[[data]]\ncondition = "steady"\n'
        'na = [21, 1]\n')
    with pytest.raises(cb.NoFit) as none:
        cb.fit(folder / "none.toml", starts=2, profile=False)
    assert none.value.result.chi2 is None
    assert "no steady state" in none.value.result.starts[0]["message"]
    assert cb.fit(folder / "none.toml", starts=2, check=False).best_start is None
    # More constants than measurements: a warning, and the fit.
    (folder / "few.toml").write_text(
        'base = "datap1.txt"\nfit = { beta = [0.001, 1], pk = [1e-4, 0.1] }\n[[data]]\n'
        'condition = "steady"\nna = [21, 1]\n')
    with pytest.warns(UserWarning, match="leave -1 degrees of freedom"):
        few = cb.fit(folder / "few.toml", starts=2, profile=False)
    assert few.dof == -1 and few.p_value is None


def test_results_and_errors_pickle(folder):
    result = cb.fit(folder / "fit.toml", starts=2, profile=False)
    assert pickle.loads(pickle.dumps(result)) == result
    assert type(pickle.loads(pickle.dumps(result))) is cb.FitResult
    for error in (cb.FitFileError("x.toml:2: bad", "x.toml", 2), cb.NoFit("none", result)):
        back = pickle.loads(pickle.dumps(error))
        assert type(back) is type(error) and str(back) == str(error)
        assert back.__dict__.keys() == error.__dict__.keys()
