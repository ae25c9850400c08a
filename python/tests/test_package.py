"""The package as a user meets it: documented names, stubs, the install, the tutorial."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import cellbalance as cb
from cellbalance import _core
from conftest import E2E, EXAMPLE, SOURCE

STUB = pathlib.Path(_core.__file__).with_name("_core.pyi")


def documented(name, value):
    doc = (getattr(value, "__doc__", None) or "").strip()
    # pybind11 puts the signature first, documented or not.
    if doc.startswith(f"{name}("):
        doc = doc.partition("\n")[2].strip()
    return bool(doc)


def test_every_public_name_has_a_docstring():
    undocumented = []
    for name in cb.__all__:
        value = getattr(cb, name)
        if inspect.isclass(value) or inspect.isroutine(value):
            if not documented(name, value):
                undocumented.append(name)
            if inspect.isclass(value) and not issubclass(value, BaseException):
                for member, attribute in vars(value).items():
                    if member.startswith("_") or not (callable(attribute) or
                                                      isinstance(attribute, property)):
                        continue
                    if not documented(member, attribute):
                        undocumented.append(f"{name}.{member}")
    assert undocumented == []


def test_the_stubs_declare_what_the_core_holds():
    tree = ast.parse(STUB.read_text())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    assert declared == {name for name in dir(_core) if not name.startswith("__")}
    params = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Params")
    stubbed = {n.name for n in params.body if isinstance(n, ast.FunctionDef)} | \
        {n.target.id for n in params.body if isinstance(n, ast.AnnAssign)}
    assert stubbed - {"__new__", "__init__", "__eq__", "__hash__", "__reduce__"} == \
        {name for name in dir(cb.Params) if not name.startswith("_")}


def test_the_stubs_and_typed_attributes_follow_the_table_of_names():
    # The stub's Params properties are the data file's values in reading
    # order, each typed as the value it gives.
    tree = ast.parse(STUB.read_text())
    params = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Params")
    properties = [(n.name, ast.unparse(n.returns)) for n in params.body
                  if isinstance(n, ast.FunctionDef) and
                  any(ast.unparse(d) == "property" for d in n.decorator_list)]
    p = cb.read_data_file(EXAMPLE)
    fields = [(name, type(getattr(p, name)).__name__) for name in _core.FIELDS]
    assert [name for name, _ in properties if name != "headers"] == list(_core.FIELDS)
    assert [entry for entry in properties if entry[0] != "headers"] == fields
    # The results' typed attributes name what the core hands over.
    run = cb.run(p, trajectory=True)
    assert set(_core.TRAJECTORY) <= set(cb.RunResult.__annotations__)
    assert all(isinstance(getattr(run, name), np.ndarray) for name in _core.TRAJECTORY)
    assert run.rows.dtype.names == _core.ROW_FIELDS
    steady = cb.steady_state(p)
    assert set(steady.to_dict()) | {"error"} == \
        set(cb.SteadyState.__annotations__) - {"params"}


def test_installed_package_imports_from_the_prefix(tmp_path):
    cmake, build = os.environ.get("CELLBALANCE_CMAKE"), os.environ.get("CELLBALANCE_BUILD_DIR")
    if not cmake or not build:
        pytest.skip("CELLBALANCE_CMAKE and CELLBALANCE_BUILD_DIR are not set (run through CTest)")
    prefix = tmp_path / "prefix"
    installed = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)],
                               capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stderr
    site = prefix / os.environ.get("CELLBALANCE_PYTHON_SITE", "lib/python3/dist-packages")
    assert (site / "cellbalance" / "__init__.py").exists()
    # Both through the byte stream, so that buffering cannot reorder them.
    script = ("import cellbalance, sys; "
              "sys.stdout.buffer.write(cellbalance.__file__.encode() + b'\\n'); "
              f"sys.stdout.buffer.write(cellbalance.run({str(EXAMPLE)!r}).resp1)")
    env = {**os.environ, "PYTHONPATH": str(site)}
    env.pop("PYTHONUNBUFFERED", None)
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, env=env,
                         cwd=tmp_path, timeout=300)
    assert ran.returncode == 0, ran.stderr
    where, _, resp1 = ran.stdout.partition(b"\n")
    assert pathlib.Path(where.decode()).is_relative_to(site)
    assert resp1 == (E2E / "example" / "expected_resp1.txt").read_bytes()


@pytest.mark.parametrize("call, message", [
    (lambda p: cb.run(p, stride=2**70),
     "stride must be a whole number from 1 to 9223372036854775807, not 1180591620717411303424"),
    (lambda p: cb.run(p.to_text().encode(), stride=0),
     "stride must be a whole number from 1 to 9223372036854775807, not 0"),
    (lambda p: cb.run(p, stride=2.0), "stride must be a whole number from 1 to "),
    (lambda p: cb.run(p, stride=True), "stride must be a whole number from 1 to "),
    (lambda p: cb.sweep(p, "beta list 0.01\n", jobs=2**32, progress=False),
     "jobs must be a whole number from 1 to 4294967295, not 4294967296"),
    (lambda p: cb.sweep(p, "beta list 0.01\n", jobs=0, progress=False),
     "jobs must be a whole number from 1 to 4294967295, not 0"),
])
def test_integer_arguments_out_of_range_name_themselves_and_their_range(call, message):
    with pytest.raises(ValueError) as caught:
        call(cb.read_data_file(EXAMPLE))
    assert str(caught.value).startswith(message)


def test_integer_arguments_in_range_of_any_integer_type():
    p = cb.read_data_file(EXAMPLE)
    assert len(cb.run(p, stride=np.int64(2**62)).t) == 1
    assert len(cb.sweep(p, {"beta": [0.01]}, jobs=np.uint32(2**32 - 1), progress=False)) == 1
    course = cb.experiment({"base": p, "stage": [{"duration": 1}]}, pathways=1)
    assert "K.PUMPN.in" in course.columns


def test_the_tutorial_runs(tmp_path):
    ran = subprocess.run([sys.executable, str(SOURCE / "examples" / "tutorial.py"),
                          str(tmp_path / "figure.png")],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert "steady state: Na 21.157" in ran.stdout
    assert "fit: chi-square " in ran.stdout and "(determined; the base file's 0.02)" in ran.stdout
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "matplotlib is not installed" in ran.stdout
    else:
        assert (tmp_path / "figure.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_readme_example_prints_what_the_readme_shows():
    section = (SOURCE / "docs" / "python.md").read_text()
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    shown = section.split("prints\n\n```\n", 1)[1].split("```", 1)[0]
    ran = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=SOURCE, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == shown
