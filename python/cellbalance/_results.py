"""What the package's functions return."""

from __future__ import annotations

import math
import operator
from typing import (Any, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple, Union,
                    cast)

import numpy as np

from . import _core

#: The columns of the printed trajectory table, as RunResult.rows holds them.
ROW_FIELDS: Tuple[str, ...] = tuple(_core.ROW_FIELDS)
_ROW_DTYPE = np.dtype([(name, "f8") for name in ROW_FIELDS])


class Record(dict):
    """A dict whose keys also read as attributes (``state.na``)."""

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __dir__(self) -> List[str]:
        return sorted(set(super().__dir__()) | {k for k in self if isinstance(k, str)})


def _records(value: Any) -> Any:
    if isinstance(value, dict):
        return Record((k, _records(v)) for k, v in value.items())
    if isinstance(value, list):
        return [_records(v) for v in value]
    return value


class Table(np.ndarray):
    """A NumPy structured array of rows, one field per CSV column.

    ``table["na"]`` is a plain float array, ``table[0]`` a row;
    ``table.to_pandas()`` gives a DataFrame (needs pandas). ``info`` holds
    what came with the table (for a time course: how it ended, the stages).
    A time course keeps each row's stage as its number in ``info["stages"]``
    (``table.stage_numbers``), so that a stage's name is stored once;
    ``table["stage"]`` gives each row's name (an object array whose elements
    all refer to those few names), so ``table["stage"] == "ouabain"`` works.
    """

    info: Dict[str, Any]

    def __array_finalize__(self, obj: Any) -> None:
        self.info = getattr(obj, "info", {})

    def __reduce__(self) -> Any:
        # NumPy's (rebuild, arguments, state), with the info beside the state.
        rebuild, arguments, state = cast(Tuple[Any, Any, Any], super().__reduce__())
        return rebuild, arguments, (state, self.info)

    def __setstate__(self, state: Any) -> None:
        array_state, self.info = state
        super().__setstate__(array_state)

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str) and key == "stage" and self.info.get("stages") is not None:
            names = np.empty(len(self.info["stages"]), dtype=object)
            names[:] = [name for name, _, _ in self.info["stages"]]
            return names[self.stage_numbers]
        item = super().__getitem__(key)
        if isinstance(item, np.ndarray) and item.dtype.names is None:
            return item.view(np.ndarray)
        return item

    @property
    def stage_numbers(self) -> np.ndarray:
        """A time course's stage of each row, as its number in ``info["stages"]``."""
        if self.info.get("stages") is None or "stage" not in self.columns:
            raise ValueError("only a time course's table has stages")
        return np.asarray(super().__getitem__("stage")).view(np.ndarray)

    @property
    def columns(self) -> Tuple[str, ...]:
        """The field names, in the CSV's order."""
        return tuple(self.dtype.names or ())

    def in_stage(self, stage: Union[str, int]) -> np.ndarray:
        """Which rows of a time course belong to a stage, given by its name (every stage of
        that name) or its number: a boolean array, as in ``course[course.in_stage("ouabain")]``.
        """
        stages = self.info.get("stages")
        if stages is None or "stage" not in self.columns:
            raise ValueError("only a time course's table has stages")
        if isinstance(stage, str):
            numbers = [i for i, (name, _, _) in enumerate(stages) if name == stage]
            if not numbers:
                raise ValueError(f"no stage is named {stage!r}; the stages are " +
                                 ", ".join(repr(name) for name, _, _ in stages))
        else:
            numbers = [operator.index(stage)]
        return np.isin(self.stage_numbers, numbers)

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame, one column per field."""
        try:
            import pandas
        except ImportError as missing:
            raise ImportError("to_pandas needs pandas (Debian: python3-pandas; "
                              "or pip install pandas)") from missing
        columns = {name: np.asarray(self[name]) for name in self.columns}
        stages = self.info.get("stages")
        if stages is not None and "stage" in columns:
            # The names once, as categories; the rows their codes.
            names = list(dict.fromkeys(name for name, _, _ in stages))
            code = np.asarray([names.index(name) for name, _, _ in stages], dtype=np.int64)
            columns["stage"] = pandas.Categorical.from_codes(code[self.stage_numbers], names)
        frame = pandas.DataFrame(columns)
        frame.attrs.update(self.info)
        return frame


def make_table(dtype: np.dtype, n: int, info: Optional[Dict[str, Any]] = None) -> Table:
    table = np.zeros(n, dtype=dtype).view(Table)
    table.info = dict(info or {})
    return table


def _same(a: Any, b: Any) -> bool:
    """Equal values: arrays of one dtype and shape element by element, containers item by
    item, NaN equal to NaN."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return False
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.names:
            return all(_same(a[name], b[name]) for name in a.dtype.names)
        return bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(_same, a, b))
    return bool(a == b)


class Fault(NamedTuple):
    """The place of a fault: its code, routine (site) and operation."""
    code: int
    site: int
    operation: int


class RunResult:
    """One run of the batch simulator.

    Attributes:
        resp1: the results file's bytes, exactly as cellbalance writes them
            (as far as the run got, when it ended in a fault).
        status: the program's exit status (0 also for "diapazon not found").
        console: what the program writes to its console ("" or the fault line).
        end: "normal", "diapazon not found" or "fault".
        fault: None, or Fault(code, site, operation).
        explanation: a plain-language line about the fault ("" without one).
        rows: the printed trajectory table as a structured array (fields
            t, U_mV, na, k, l, cl, VA1000, mun, muk, mul, mucl, prna, prk,
            prl, prcl; a potential difference NaN where the ion is absent
            from the medium). Rows 1 to 10 pair the concentrations after the
            interval with the potential and rates of its last step's start.
        rows_printed: rows of the table written in full, row 0 included.
        params: the Params the run read (None when it could not read them).
        state: the final state as the run holds it (t, na, k, l, cl, AV, VA,
            and U, z and the rates from the start of the last step).
        osor: the OSOR of the flux tables (None when undefined or not written).
        low_sodium: None, or (t, na) of the LOW SODIUM line.
        bad_initial_data: whether the file starts with BAD INITIAL DATA.
        search_failure: None, or the (lower, upper) bounds of the failed search.
        warning: a note about values read as 0 because the data ended early.

    With ``trajectory=True`` (or ``stride=k``), also t, U, na, k, l, cl, VA
    and z: arrays of every step (or every k-th); element i is the state
    after i*stride steps (element 0 the initial state), the very doubles the
    run computes, U (in RT/F units) solved for that state (NaN where the run
    ended before solving it, as at its very last state when no potential
    is found there). Without a trajectory these are None.
    """

    resp1: bytes
    status: int
    console: str
    end: str
    fault: Optional[Fault]
    explanation: str
    rows: np.ndarray
    rows_printed: int
    params: Optional[_core.Params]
    state: Optional[Record]
    osor: Optional[float]
    low_sodium: Optional[Tuple[float, float]]
    bad_initial_data: bool
    search_failure: Optional[Tuple[float, float]]
    warning: str
    stride: int
    t: Optional[np.ndarray]
    U: Optional[np.ndarray]
    na: Optional[np.ndarray]
    k: Optional[np.ndarray]
    l: Optional[np.ndarray]  # noqa: E741 (the model's own name)
    cl: Optional[np.ndarray]
    VA: Optional[np.ndarray]
    z: Optional[np.ndarray]

    def __init__(self, raw: Dict[str, Any], params: Optional[_core.Params], stride: int) -> None:
        self.resp1 = raw["resp1"]
        self.status = raw["status"]
        self.console = raw["console"]
        self.end = raw["end"]
        self.fault = Fault(*raw["fault"]) if raw["fault"] is not None else None
        self.explanation = raw["explanation"]
        rows = np.ascontiguousarray(raw["rows"])
        self.rows = rows.view(_ROW_DTYPE).reshape(len(rows))
        self.rows_printed = raw["rows_printed"]
        self.params = params if params is not None else raw["params"]
        self.state = Record(raw["state"]) if raw["state"] is not None else None
        self.osor = raw["osor"]
        self.low_sodium = raw["low_sodium"]
        self.bad_initial_data = raw["bad_initial_data"]
        self.search_failure = raw["search_failure"]
        self.warning = raw["warning"]
        self.stride = stride
        trajectory = raw["trajectory"]
        for name in _core.TRAJECTORY:
            setattr(self, name, None if trajectory is None else trajectory[name])

    def __eq__(self, other: object) -> bool:
        """Equal when every attribute is (arrays element by element)."""
        if not isinstance(other, RunResult):
            return NotImplemented
        return _same(vars(self), vars(other))

    @property
    def U_mV(self) -> Optional[np.ndarray]:
        """The trajectory's potential in mV (U times 26.7), None without one."""
        return None if self.U is None else self.U * _core.MILLIVOLTS_PER_UNIT

    @property
    def steps(self) -> Optional[np.ndarray]:
        """The step count of every trajectory element, None without one."""
        return None if self.t is None else np.arange(len(self.t)) * self.stride

    @property
    def text(self) -> str:
        """resp1 as text (Latin-1, so that every byte stays one character)."""
        return self.resp1.decode("latin-1")

    def __repr__(self) -> str:
        extra = "" if self.t is None else f", trajectory={len(self.t)} states"
        return (f"RunResult(end={self.end!r}, status={self.status}, "
                f"rows_printed={self.rows_printed}{extra})")


class SteadyState:
    """A steady state with the content of ``cellbalance-steady --json``.

    Every key of that JSON object is an attribute: converged, stable,
    euler_stable, state (na, k, l, cl, U in RT/F units, U_mV, VA, AV, z),
    net, influx, efflux (ion -> pathway -> flux), osor, eigenvalues
    (a list of [re, im]), slowest_time, dropped (a list of {ion, reason}),
    iterations, attempts, steps, method, max_scaled_residual,
    balance_residual, lab_osor and observables (what a lab measures, by
    name), and error where there is none. Nested objects read as
    attributes too (``ss.state.na``, ``ss.net.K.PUMPN``). ``to_dict()`` gives
    the very object the JSON holds; ``params`` the Params it belongs to.
    """

    converged: bool
    stable: bool
    euler_stable: bool
    state: Optional[Record]
    net: Record
    influx: Record
    efflux: Record
    osor: Optional[float]
    eigenvalues: List[List[float]]
    slowest_time: Optional[float]
    dropped: List[Record]
    iterations: int
    attempts: int
    steps: int
    method: str
    max_scaled_residual: float
    balance_residual: float
    lab_osor: Optional[float]
    observables: Record
    error: Optional[str]
    params: _core.Params

    def __init__(self, found: _core.SteadyResult, params: _core.Params) -> None:
        self._found = found
        self.params = params

    @property
    def _data(self) -> Dict[str, Any]:
        # Formed when first asked for, once.
        data = self.__dict__.get("_json")
        if data is None:
            data = self.__dict__["_json"] = self._found.json()
        return data

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        if name == "state" and "_json" not in self.__dict__:
            # The values most callers want, without the whole JSON object.
            state = self._found.state()
            self.state = None if state is None else Record(state)
            return self.state
        data = self._data
        if name in data:
            value = _records(data[name])
        elif name == "error":
            value = None
        else:
            raise AttributeError(name)
        setattr(self, name, value)
        return value

    def __dir__(self) -> List[str]:
        return sorted(set(super().__dir__()) | set(self._data) | {"error"})

    def to_dict(self) -> Dict[str, Any]:
        """The JSON object of cellbalance-steady --json, as json.loads reads it."""
        return self._found.json()  # a fresh object, faster than a deep copy

    def __eq__(self, other: object) -> bool:
        """Equal when of equal Params and equal JSON objects."""
        if not isinstance(other, SteadyState):
            return NotImplemented
        return self.params == other.params and self.to_dict() == other.to_dict()

    def __repr__(self) -> str:
        if not self.converged:
            return f"SteadyState(converged=False, error={self.error!r})"
        s = self.state
        assert s is not None
        return (f"SteadyState(na={s.na:.6g}, k={s.k:.6g}, l={s.l:.6g}, cl={s.cl:.6g}, "
                f"U_mV={s.U_mV:.6g}, stable={self.stable})")


class Fluxes:
    """The flux of every ion through every pathway, positive into the cell.

    ``net``, ``influx`` and ``efflux`` are arrays with a row per ion of
    ``ions`` and a column per pathway of ``pathways``, as in the flux tables
    of resp1.txt; ``U`` the potential (RT/F units) they were formed at,
    ``osor`` the OSOR line's ratio (None where undefined), ``state`` the
    state with its AV, VA and z.
    """

    ions: Tuple[str, ...] = tuple(_core.IONS)
    pathways: Tuple[str, ...] = tuple(_core.PATHWAYS)
    #: The tables' keys in to_dict() and the steady JSON, and the directions'
    #: short names, in the order of the tables.
    tables: Tuple[str, ...] = tuple(_core.FLUX_TABLES)
    directions: Tuple[str, ...] = tuple(_core.DIRECTIONS)

    def __init__(self, tables: np.ndarray, osor: Optional[float], state: Dict[str, float]) -> None:
        self.net, self.influx, self.efflux = tables
        self.osor = osor
        self.state = Record(state)
        self.U = state["U"]

    def __eq__(self, other: object) -> bool:
        """Equal when the tables, OSOR and the state are."""
        if not isinstance(other, Fluxes):
            return NotImplemented
        return _same(vars(self), vars(other))

    def __getitem__(self, key: Tuple[str, str, str]) -> float:
        """fluxes["in", "K", "PUMPN"]: one entry by direction (its short name or its
        table's), ion and pathway."""
        direction, ion, pathway = key
        tables = (self.net, self.influx, self.efflux)
        table = dict(zip(self.directions + self.tables, tables + tables))[direction]
        return float(table[self.ions.index(ion), self.pathways.index(pathway)])

    def to_dict(self) -> Dict[str, Dict[str, Dict[str, float]]]:
        """{table: {ion: {pathway: flux}}}, as the steady JSON holds them."""
        return {name: {ion: {w: float(table[i, j]) for j, w in enumerate(self.pathways)}
                       for i, ion in enumerate(self.ions)}
                for name, table in zip(self.tables, (self.net, self.influx, self.efflux))}

    def to_pandas(self) -> Any:
        """One DataFrame: rows (direction, ion), columns the pathways."""
        try:
            import pandas
        except ImportError as missing:
            raise ImportError("to_pandas needs pandas (Debian: python3-pandas)") from missing
        index = pandas.MultiIndex.from_product([self.tables, self.ions],
                                               names=("direction", "ion"))
        return pandas.DataFrame(np.vstack([self.net, self.influx, self.efflux]),
                                index=index, columns=list(self.pathways))

    def __repr__(self) -> str:
        return f"Fluxes(U={self.U:.6g}, osor={self.osor})"


def state_values(state: Any) -> Iterator[Any]:
    """na, k, l, cl and U (None when not given) of a state in any of the forms fluxes() takes."""
    if isinstance(state, SteadyState):
        if state.state is None:
            raise ValueError("this SteadyState has no state (it did not converge)")
        state = state.state
    if isinstance(state, np.void) and state.dtype.names:
        names = state.dtype.names

        def get(name: str) -> Any:
            return state[name] if name in names else None
    elif isinstance(state, Mapping):
        get = state.get
    else:
        def get(name: str) -> Any:
            return getattr(state, name, None)
    concentrations = _core.CONCENTRATIONS
    missing = [name for name in concentrations if get(name) is None]
    if missing:
        raise ValueError("the state needs " + ", ".join(concentrations[:-1]) + " and " +
                         concentrations[-1] + "; missing: " + " ".join(missing))
    for name in concentrations:
        yield float(get(name))
    U = get("U")
    if U is None and get("U_mV") is not None:
        U = float(get("U_mV")) / _core.MILLIVOLTS_PER_UNIT
    yield None if U is None else float(U)
