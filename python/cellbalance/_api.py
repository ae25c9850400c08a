"""The package's functions over the compiled core."""

from __future__ import annotations

import operator
import os
import re
import shutil
import tempfile
import warnings
from typing import Any, Callable, Mapping, Optional, Tuple, Union

import numpy as np

from . import _core
from ._core import Params
from ._errors import (CellBalanceFault, DataFileWarning, ExperimentEndedEarly, NoSteadyState,
                      ProtocolError, SweepFailed)
from ._results import Fluxes, RunResult, Table, state_values
from ._toml import to_toml

PathLike = Union[str, "os.PathLike[str]"]
DataSource = Union[Params, bytes, PathLike]


# The largest values the core's integer arguments take.
_LONG_MAX = 2**63 - 1
_UNSIGNED_MAX = 2**32 - 1


def _whole_number(name: str, value: Any, lowest: int, highest: int) -> int:
    """An integer argument in its range, or a ValueError naming it and the range."""
    try:
        number = None if isinstance(value, bool) else operator.index(value)
    except TypeError:
        number = None
    if number is None or not lowest <= number <= highest:
        raise ValueError(f"{name} must be a whole number from {lowest} to {highest}, "
                         f"not {value!r}")
    return number


def read_data_file(path: PathLike) -> Params:
    """Reads a data file (datap1.txt) as the simulator reads it.

    Raises DataFileError with the simulator's fault code where the simulator
    would stop on the file: also a FileNotFoundError (code 2) or
    PermissionError (5) where it cannot be opened, a ValueError (106) for a
    value that is not a number, naming the line and the value. Warns
    (DataFileWarning) when values were read as 0 because the data ended
    early, as the simulator reads them.
    """
    return _core.read_params_file(os.fspath(path))


def run(params: DataSource, *, trajectory: bool = False, stride: Optional[int] = None,
        check: bool = True) -> RunResult:
    """Runs the batch simulator, as cellbalance does on a data file.

    ``params`` is a Params, the bytes of a data file (read exactly as the
    simulator reads them, so bad numbers give their fault), or the path of a
    data file (file faults too). The result's ``resp1`` is exactly what
    cellbalance writes. With ``trajectory=True`` (or ``stride=k``) the result
    also holds every state (or every k-th) of the run as arrays.

    A run that ends in a fault raises CellBalanceFault, its ``result`` the
    run as far as it got; with ``check=False`` the result is returned for
    every ending. A failed potential search ("diapazon not found") is a
    normal ending, status 0, as in the program. Ctrl-C raises
    KeyboardInterrupt.
    """
    if stride is None:
        stride = 1 if trajectory else 0
    else:
        stride = _whole_number("stride", stride, 1, _LONG_MAX)
    if isinstance(params, Params):
        raw = _core.run_params(params, stride)
        result = RunResult(raw, params, stride)
    elif isinstance(params, (bytes, bytearray, memoryview)):
        result = RunResult(_core.run_text(bytes(params), stride), None, stride)
    elif isinstance(params, (str, os.PathLike)):
        if isinstance(params, str) and ("\n" in params or "\r" in params):
            raise TypeError("run() takes a data file's text as bytes (text.encode()) or as "
                            "Params.from_text(text); a str is a path")
        folder = tempfile.mkdtemp(prefix="cellbalance-")
        try:
            raw = _core.run_file(os.fspath(params), os.path.join(folder, "resp1.txt"), stride)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        result = RunResult(raw, None, stride)
    else:
        raise TypeError("run() takes Params, the bytes of a data file or its path, not "
                        f"{type(params).__name__}")
    if result.warning:
        warnings.warn(result.warning, DataFileWarning, stacklevel=2)
    if check and result.fault is not None:
        raise CellBalanceFault(result)
    return result


# Compiled, documented there: a steady state takes a few microseconds, and a
# Python function around it was a good part of what the call added.
steady_state = _core.steady_state


def fluxes(params: Params, state: Any) -> Fluxes:
    """The influx, efflux and net flux of every ion through every pathway.

    ``state`` holds na, k, l and cl, and the potential as U (RT/F units) or
    U_mV: a SteadyState or its ``state``, a dict, a row of an experiment's
    table, or any object with those attributes. Without a potential it is
    solved for the state as the simulator solves it (ValueError where the
    zero-current balance has no sign change in the scan range).
    """
    na, k, l, cl, U = state_values(state)
    tables, osor, solved = _core.fluxes(params, na, k, l, cl, U)
    return Fluxes(tables, osor, solved)


_TAKEN_AS_TEXT = "taken as a protocol's TOML text, since no file has that name"
_TAKEN_AS_PATH = ("taken as a protocol file's path, since it holds no '=' or line break to be "
                  "TOML text")


def _protocol_source(protocol: Any) -> Tuple[Optional[str], str, str, Optional[Params],
                                             Optional[str]]:
    """(TOML text or None, source name, folder, the base as numbers (a dict's Params),
    and for a str how it was taken)."""
    if isinstance(protocol, Mapping):
        protocol = dict(protocol)
        base = protocol.get("base")
        if isinstance(base, Params):
            # The core takes its numbers as they are: no data file between.
            del protocol["base"]
            return to_toml(protocol), "<protocol dict>", os.getcwd(), base, None
        return to_toml(protocol), "<protocol dict>", os.getcwd(), None, None
    if isinstance(protocol, os.PathLike):
        return None, os.fspath(protocol), "", None, None
    if isinstance(protocol, str):
        # A name of something that exists is a path, whatever it holds.
        if os.path.lexists(protocol):
            return None, protocol, "", None, None
        if "\n" in protocol or "\r" in protocol or "=" in protocol:
            return protocol, "<protocol text>", os.getcwd(), None, _TAKEN_AS_TEXT
        return None, protocol, "", None, _TAKEN_AS_PATH
    raise TypeError("experiment() takes a protocol file's path, its TOML text or a dict, not "
                    f"{type(protocol).__name__}")


def experiment(protocol: Union[PathLike, Mapping[str, Any]], *, pathways: bool = False,
               observables: bool = False, check: bool = True) -> Table:
    """Runs an experiment protocol, as cellbalance-experiment does.

    ``protocol`` is the path of a TOML protocol, its text, or a dict of the
    same structure ({"base": ..., "stage": [{"name": ..., "duration": ...,
    "set": {...}}, ...]}). A str is a path when it names an existing file,
    else TOML text when it holds "=" or a line end, else a path; a
    ProtocolError about such a str says which it was taken for. A relative
    base path is taken from the protocol file's folder, or from the current
    folder for a text or dict, and a dict's base may be a Params.

    Returns the time course as a structured array (a Table) with the CSV's
    columns: t, stage, U_mV, na, k, l, cl, VA, z, AV, jna, jk, jl, jcl, and
    with ``pathways=True`` every "Ion.PATHWAY.in", ".out" and ".net", and
    with ``observables=True``, after those, the lab's observables as
    cellbalance-experiment --observables writes them (V_rel, the amounts,
    each ion's totals, and per block what it removes and leaves; a ratio
    without a denominator is inf or nan).
    ``table.info`` holds how the course ended and, under "stages", each
    stage's (name, start, duration); the stage column holds a row's stage as
    its number there (``table.info["stages"][row["stage"]][0]`` is its name;
    ``.to_pandas()`` gives the names, as a Categorical). Raises ProtocolError for a protocol
    that cannot be run, NoSteadyState when it starts from a steady state the
    base cell does not have, and ExperimentEndedEarly (its ``result`` the
    rows up to there) when the course ends early, unless ``check=False``.
    """
    text, source, folder, base, taken_as = _protocol_source(protocol)
    try:
        raw = _core.experiment(text, source, folder, bool(pathways), bool(observables), base)
    except ProtocolError as error:
        if taken_as is None:
            raise
        raise ProtocolError(f"{error} ({taken_as})", error.source, error.line) from None
    # The stage as its number: a name is kept once, in info.
    info = {"end": raw["end"], "message": raw["message"], "steps": raw["steps"],
            "stages": raw["stages"]}
    table = raw["table"].view(Table)
    table.info = info
    if raw["end"] == "no steady start":
        raise NoSteadyState(raw["message"])
    if check and raw["end"] != "complete":
        raise ExperimentEndedEarly(raw["message"], table)
    return table


# What would end an axis's line or cut it short in a description.
_STRUCTURE = re.compile(r"[\r\n#]")


def _number_text(field: str, value: Any) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{field}: {value!r} is not a number")
    if field == "hp" and float(value).is_integer():
        return str(int(value))
    return repr(float(value))


def _axis_line(base: Params, name: str, values: Any) -> str:
    if not isinstance(name, str):
        raise ValueError(f"sweep axes are named by strings, not {name!r}")
    field = _core.ALIASES.get(name, name)
    if field not in _core.FIELDS:
        base.replace(**{field: 0})  # the ValueError naming the fields
    if isinstance(values, str):
        if _STRUCTURE.search(values):
            raise ValueError(f"sweep axis {name!r}: {values!r} holds a line break or a '#'; "
                             "give each axis its own key")
        return f"{name} {values}"
    array = np.asarray(values)
    items = [array.item()] if array.ndim == 0 else list(array.ravel().tolist())
    if not items:
        raise ValueError(f"{name}: an empty list of values")
    for value in items:
        base.replace(**{field: value})  # a ValueError naming the field for a value out of range
    words = " ".join(_number_text(field, v) for v in items)
    return f"{name} {words}" if array.ndim == 0 else f"{name} list {words}"


def _progress_callback(progress: Any) -> Tuple[Optional[Callable[[int, int], None]],
                                                Callable[[], None]]:
    """A callback(ran, total) and a closer; tqdm's bar where tqdm is installed."""
    if callable(progress) and not isinstance(progress, bool):
        return progress, lambda: None
    if progress is False:
        return None, lambda: None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        if progress is True:
            raise ImportError("progress=True needs tqdm (Debian: python3-tqdm)") from None
        return None, lambda: None
    bar = None

    def update(ran: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = tqdm(total=total, unit="variant", desc="sweep")
        bar.update(ran - bar.n)

    def close() -> None:
        if bar is not None:
            bar.close()
    return update, close


def sweep(base: Union[Params, PathLike], axes: Union[Mapping[str, Any], str], *,
          jobs: Optional[int] = None, steady: bool = False, progress: Any = None,
          protocol: Any = None, times: Any = None, whole_course: bool = False) -> Table:
    """Runs every variant of a grid, as cellbalance-sweep does, in C++ threads.

    ``axes`` maps field names (as in a sweep description) to their values:
    a list or array, one number, or a description's range as text
    ("log 0.01 0.1 10", "lin 1 2 5"); a whole sweep description as one str
    is taken too. The first axis varies slowest. ``jobs`` threads run at
    once (default: every core), the GIL released. With ``steady=True`` each
    variant's steady state is found instead of a batch run.

    Returns a structured array (a Table) with the columns of the sweep's
    CSV: index, the swept fields, end, rows, steady, t, U_mV, ... (or the
    steady-state columns), a real NaN where the CSV cell is empty; the rows
    come from C++ as numbers, with no file or text in between. Shows a
    progress bar where tqdm is installed (``progress=False`` for none, or a
    callable(ran, total) of your own, called about ten times a second on the
    calling thread; an exception it raises stops this sweep and comes out
    of it). An axis's text must not hold a line break or "#". Ctrl-C raises
    KeyboardInterrupt and discards the variants run so far.

    With ``protocol`` (a path, TOML text or dict, as experiment() takes) each
    variant is that protocol's course with ``base`` as its base; axes may
    name a stage's constant as "stage.NAME.FIELD"; the table holds the
    state at ``times`` (default the course's end), as cellbalance-sweep
    --protocol; with ``whole_course=True`` every row of each variant's course
    in one long table (index, the swept fields, row, rows, end, t, stage and
    the course's columns), as --whole-course.
    """
    if whole_course and protocol is None:
        raise ValueError("whole_course=True needs a protocol")
    if protocol is not None:
        from ._sensitivity import protocol_sweep
        return protocol_sweep(base, axes, protocol, times=times, jobs=jobs,
                              whole_course=whole_course)
    if not isinstance(base, Params):
        base = read_data_file(base)
    if isinstance(axes, str):
        description = axes
    elif isinstance(axes, Mapping):
        description = "\n".join(_axis_line(base, name, values) for name, values in axes.items())
    else:
        raise TypeError("sweep() takes its axes as a dict or a sweep description, not "
                        f"{type(axes).__name__}")
    jobs = 0 if jobs is None else _whole_number("jobs", jobs, 1, _UNSIGNED_MAX)
    callback, close = _progress_callback(progress)
    try:
        status, error, line, rows = _core.sweep(base, description, jobs, bool(steady), callback)
    finally:
        close()
    if status == "bad input":
        if line > 0 and isinstance(axes, Mapping):
            name = list(axes)[line - 1] if line <= len(axes) else "?"
            raise ValueError(f"sweep axis {name!r}: {error}")
        raise ValueError(f"sweep description line {line}: {error}" if line else error)
    if status != "complete" or rows is None:
        raise SweepFailed(error)
    return rows.view(Table)
