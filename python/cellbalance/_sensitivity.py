"""Which constants matter: exact local sensitivities at the steady state and
global indices over ranges, as cellbalance-sensitivity computes them."""

from __future__ import annotations

import os
from typing import Any, Dict, Mapping, Optional, Tuple, Union

import numpy as np

from . import _core
from ._core import FIELDS, Params
from ._errors import CellBalanceError, NoSteadyState

PathLike = Union[str, "os.PathLike[str]"]


def _values(params: Params) -> list:
    return [float(getattr(params, field)) for field in FIELDS]


class Sensitivity:
    """Scaled sensitivities at a steady state: ``coefficients[o, c]`` is
    d ln y / d ln p of output ``outputs[o]`` in constant ``constants[c]``
    (for U_mV, d U_mV / d ln p in mV). ``values`` holds each output's value
    and ``state`` the steady state. ``s["na", "beta"]`` is one coefficient,
    ``s["na"]`` an output's as a dict; ``to_pandas()`` a DataFrame of
    outputs by constants."""

    def __init__(self, raw: Dict[str, Any]) -> None:
        self.outputs: Tuple[str, ...] = tuple(raw["outputs"])
        self.constants: Tuple[str, ...] = tuple(raw["constants"])
        self.values = np.asarray(raw["values"], dtype=float)
        self.coefficients = np.asarray(raw["coefficients"], dtype=float)
        self.state: Dict[str, float] = dict(raw["state"])

    def __getitem__(self, key: Union[str, Tuple[str, str]]) -> Any:
        if isinstance(key, tuple):
            output, constant = key
            return float(self.coefficients[self.outputs.index(output),
                                           self.constants.index(constant)])
        row = self.coefficients[self.outputs.index(key)]
        return dict(zip(self.constants, (float(v) for v in row)))

    def to_pandas(self) -> Any:
        """A DataFrame of the coefficients, outputs (index) by constants (columns)."""
        import pandas as pd  # only where asked for
        return pd.DataFrame(self.coefficients, index=pd.Index(self.outputs, name="output"),
                            columns=pd.Index(self.constants, name="constant"))

    def __repr__(self) -> str:
        return (f"<Sensitivity of {len(self.outputs)} outputs in {len(self.constants)} "
                "constants>")


def sensitivity(params: Params) -> Sensitivity:
    """The scaled sensitivities of every steady-state output (na ... cl,
    U_mV, V_rel over the data file's initial cell, VA, osor, lab_osor,
    slowest_time, the ion totals and the pathway fluxes) in every
    constant of the data file, exactly (as ``cellbalance-sensitivity``).
    Raises NoSteadyState where there is none or where its derivatives are
    undefined."""
    if not isinstance(params, Params):
        raise TypeError(f"sensitivity() takes Params, not {type(params).__name__}")
    raw = _core.local_sensitivity(_values(params))
    if not raw["ok"]:
        raise NoSteadyState(raw["error"], None, unusable=raw["unusable"])
    return Sensitivity(raw)


class GlobalSensitivity:
    """Global indices: for Sobol ``S1``, ``ST`` with ``S1_low`` ... ``ST_high``
    (95% bootstrap intervals) at 2N rows and ``S1_at_N``, ``ST_at_N`` (from
    the first N rows: how far they still move); for Morris ``mu_star``,
    ``mu``, ``sigma`` with their intervals and ``mu_star_at_N``. Each is an array of outputs by constants, as attributes and in
    ``indices``; ``to_pandas()`` gives one row per output and constant."""

    def __init__(self, raw: Dict[str, Any]) -> None:
        self.method: str = raw["method"]
        self.outputs: Tuple[str, ...] = tuple(raw["outputs"])
        self.constants: Tuple[str, ...] = tuple(raw["constants"])
        self.indices: Dict[str, np.ndarray] = {k: np.asarray(v) for k, v in raw["indices"].items()}
        self.evaluations: int = raw["evaluations"]
        self.failed: int = raw["failed"]
        self.rows: int = raw["rows"]
        self.rows_used: int = raw["rows_used"]

    def __getattr__(self, name: str) -> Any:
        indices = self.__dict__.get("indices", {})
        if name in indices:
            return indices[name]
        raise AttributeError(name)

    def to_pandas(self) -> Any:
        """A DataFrame with one row per output and constant, a column per index."""
        import pandas as pd  # only where asked for
        rows = []
        for o, output in enumerate(self.outputs):
            for c, constant in enumerate(self.constants):
                row = {"output": output, "constant": constant}
                row.update({k: float(v[o, c]) for k, v in self.indices.items()})
                rows.append(row)
        return pd.DataFrame(rows)

    def __repr__(self) -> str:
        return (f"<GlobalSensitivity ({self.method}) of {len(self.outputs)} outputs in "
                f"{len(self.constants)} constants, {self.evaluations} steady states, "
                f"{self.failed} failed>")


def _ranges_of(ranges: Any) -> Dict[str, Any]:
    if isinstance(ranges, (str, os.PathLike)):
        try:
            return dict(_core.read_ranges(os.fspath(ranges)))
        except ValueError as error:
            raise CellBalanceError(str(error)) from None
    if not isinstance(ranges, Mapping):
        raise TypeError("global_sensitivity() takes a ranges file's path or a dict, not "
                        f"{type(ranges).__name__}")
    base = ranges.get("base")
    if isinstance(base, (str, os.PathLike)):
        from ._api import read_data_file
        base = read_data_file(base)
    if not isinstance(base, Params):
        raise TypeError("the ranges' base is Params or a data file's path")
    method = ranges.get("method", "sobol")
    factors = []
    for name, r in dict(ranges.get("ranges", {})).items():
        scale = r.get("scale", "uniform")
        if scale not in ("uniform", "log"):
            raise ValueError(f"{name}: scale must be 'uniform' or 'log'")
        factors.append((name, float(r["low"]), float(r["high"]), scale == "log"))
    return {
        "base": _values(base),
        "outputs": list(ranges.get("outputs", _core.SENSITIVITY_OUTPUTS)),
        "ranges": factors,
        "method": method,
        "samples": int(ranges.get("samples", 500 if method == "morris" else 16384)),
        "seed": int(ranges.get("seed", 1)),
        "bootstrap": int(ranges.get("bootstrap", 1000)),
        "levels": int(ranges.get("levels", 4)),
    }


def global_sensitivity(ranges: Union[PathLike, Mapping[str, Any]], *,
                       jobs: Optional[int] = None) -> GlobalSensitivity:
    """Sobol indices or Morris screening over the ranges of a ranges file
    (its path) or a dict of the same keys (``base`` a Params or a path,
    ``ranges`` {name: {"low": ..., "high": ..., "scale": "log"}}), on
    ``jobs`` threads (default every core), as ``cellbalance-sensitivity
    --global``: the same numbers, bit for bit."""
    r = _ranges_of(ranges)
    threads = _core.default_jobs() if jobs is None else int(jobs)
    if threads < 1:
        raise ValueError("jobs must be 1 or more")
    try:
        raw = _core.global_sensitivity(r["base"], r["ranges"], r["outputs"], r["method"],
                                       r["samples"], r["seed"], r["bootstrap"], r["levels"],
                                       threads)
    except ValueError as error:
        raise CellBalanceError(str(error)) from None
    return GlobalSensitivity(raw)


def protocol_sweep(base: Any, axes: Any, protocol: Any, *, times: Any = None,
                   jobs: Optional[int] = None, whole_course: bool = False) -> Any:
    """sweep(..., protocol=...): every variant of an experiment protocol run as its
    course, as ``cellbalance-sweep --protocol``; a Table with index, the swept columns,
    end (complete, or why the course ended early) and per time T the state's
    U_mV@T, na@T, ... jcl@T (NaN where the course ended before T). With
    ``whole_course=True`` every row of every variant's course in one long Table, as
    ``--whole-course`` writes it: index, the swept columns, row, rows, end, t, stage
    (the stage's name) and the course's columns."""
    from ._api import _protocol_source, read_data_file
    from ._results import make_table
    if not isinstance(base, Params):
        base = read_data_file(base)
    if isinstance(axes, str):
        description = axes
    elif isinstance(axes, Mapping):
        lines = []
        for name, values in axes.items():
            if isinstance(values, str):
                lines.append(f"{name} {values}")
            else:
                items = np.asarray(values, dtype=float).ravel().tolist()
                lines.append(f"{name} list " + " ".join(repr(float(v)) for v in items))
        description = "\n".join(lines)
    else:
        raise TypeError("sweep() takes its axes as a dict or a sweep description, not "
                        f"{type(axes).__name__}")
    if whole_course and times is not None:
        raise ValueError("whole_course=True gives every row of the course: it takes no times")
    if times is None:
        times_list: list = []
    else:
        times_list = [float(t) for t in np.asarray(times, dtype=float).ravel()]
    text, source, folder, given, _ = _protocol_source(protocol)
    try:
        raw = _core.protocol_sweep(_values(base), text, source, folder, description, times_list,
                                   0 if jobs is None else int(jobs), given is not None,
                                   bool(whole_course))
    except ValueError as error:
        raise CellBalanceError(str(error)) from None
    columns = list(raw["columns"])
    axes_count = raw["axes"]
    values = np.asarray(raw["values"])
    if whole_course:
        return _whole_courses(raw, columns, axes_count, values)
    dtype = np.dtype([("index", np.int64)] + [(c, np.float64) for c in columns[:axes_count]] +
                     [("end", object)] + [(c, np.float64) for c in columns[axes_count:]])
    table = make_table(dtype, len(values))
    table["index"] = np.arange(len(values))
    for i, column in enumerate(columns):
        table[column] = values[:, i]
    table["end"] = raw["end"]
    return table


def _whole_courses(raw: Dict[str, Any], columns: list, axes_count: int, values: Any) -> Any:
    """The long table of --whole-course: its columns in the CSV's order."""
    from ._results import make_table
    swept, counts = columns[:axes_count], ["row", "rows"]
    course = columns[axes_count + 2:]  # t and the course's columns
    dtype = np.dtype([("index", np.int64)] + [(c, np.float64) for c in swept] +
                     [(c, np.int64) for c in counts] + [("end", object)] +
                     [("t", np.float64), ("stage", object)] +
                     [(c, np.float64) for c in course[1:]])
    table = make_table(dtype, len(values))
    table["index"] = np.asarray(raw["index"])
    for i, column in enumerate(columns):
        table[column] = values[:, i]
    names = list(raw["stages"])
    table["stage"] = [names[s] if s >= 0 else None for s in np.asarray(raw["stage"])]
    table["end"] = raw["end"]
    return table
