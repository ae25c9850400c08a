"""cellbalance: the ion and water balance of one cell, from Python.

The same library as the programs cellbalance, cellbalance-steady,
cellbalance-experiment and cellbalance-sweep, with NumPy arrays:

    >>> import cellbalance as cb
    >>> p = cb.read_data_file("examples/datap1.txt")
    >>> r = cb.run(p, trajectory=True)       # r.resp1 is cellbalance's resp1.txt
    >>> ss = cb.steady_state(p)              # as cellbalance-steady --json
    >>> course = cb.experiment("examples/protocol.toml")
    >>> grid = cb.sweep(p, {"beta": [0.01, 0.02], "hp": 100})

Params holds a data file's values; run, steady_state, experiment, fluxes,
sweep and fit compute with them; faults raise CellBalanceFault, and the other
errors are CellBalanceError's subclasses. ``import cellbalance.plot`` draws
the results with matplotlib, as cellbalance-plot draws them.
"""

from ._core import FIELDS, IONS, MILLIVOLTS_PER_UNIT, PATHWAYS, Params
from ._errors import (CellBalanceError, CellBalanceFault, DataFileError, DataFileWarning,
                      ExperimentEndedEarly, NoSteadyState, ProtocolError, SweepFailed)
from ._api import experiment, fluxes, read_data_file, run, steady_state, sweep
from ._sensitivity import GlobalSensitivity, Sensitivity, global_sensitivity, sensitivity
from ._results import ROW_FIELDS, Fault, Fluxes, Record, RunResult, SteadyState, Table
from ._fit import FitFileError, FitResult, FitTables, NoFit, fit
from ._version import __version__

__all__ = [
    "FIELDS", "IONS", "MILLIVOLTS_PER_UNIT", "PATHWAYS", "ROW_FIELDS",
    "Params", "read_data_file",
    "run", "RunResult", "Fault",
    "steady_state", "SteadyState",
    "experiment", "Table",
    "fluxes", "Fluxes",
    "sweep", "Record",
    "fit", "FitResult", "FitTables", "FitFileError", "NoFit",
    "sensitivity", "Sensitivity", "global_sensitivity", "GlobalSensitivity",
    "CellBalanceError", "CellBalanceFault", "DataFileError", "DataFileWarning",
    "ExperimentEndedEarly", "NoSteadyState", "ProtocolError", "SweepFailed",
    "__version__",
]
