"""Every kind of result and error of the package, by name, for the process-pool test:
its workers import this module and call ``call(name)``."""

import os
import pathlib

import cellbalance as cb

SOURCE = pathlib.Path(os.environ.get("CELLBALANCE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
E2E = SOURCE / "tests" / "data" / "e2e"
EXAMPLE = SOURCE / "examples" / "datap1.txt"


def _course(*stages, start="data"):
    return cb.experiment({"base": str(EXAMPLE), "start": start, "integrator": "euler",
                          "stage": list(stages)})


def _sweep_failed():
    raise cb.SweepFailed("cannot start a worker thread: Resource temporarily unavailable")


TASKS = {
    "params": lambda: cb.read_data_file(EXAMPLE),
    "run": lambda: cb.run(EXAMPLE, stride=50),
    "steady state": lambda: cb.steady_state(cb.read_data_file(EXAMPLE)),
    "fluxes": lambda: cb.fluxes(cb.read_data_file(EXAMPLE), {"na": 20, "k": 130, "l": 1,
                                                             "cl": 50}),
    "course": lambda: cb.experiment(SOURCE / "examples" / "protocol.toml", pathways=True),
    "sweep": lambda: cb.sweep(EXAMPLE, {"gamma": [0, 1.5], "hp": 20}, progress=False),
    "steady sweep": lambda: cb.sweep(EXAMPLE, {"gamma": [0, 1.5]}, steady=True, progress=False),
    # Errors, each with what it carries.
    "fault": lambda: cb.run(E2E / "osor_overflow" / "datap1.txt", stride=50),
    "no steady state": lambda: cb.steady_state(cb.read_data_file(E2E / "no_external_ions" /
                                                                 "datap1.txt")),
    "unusable data": lambda: cb.steady_state(cb.read_data_file(EXAMPLE).replace(gamma=0)),
    "no steady start": lambda: cb.experiment({"base": str(E2E / "no_external_ions" /
                                                          "datap1.txt"),
                                              "stage": [{"duration": 5}]}),
    "ended early": lambda: _course({"name": "control", "duration": 10},
                                   {"name": "strong pump", "duration": 500,
                                    "set": {"beta": 2, "pna": 0}}),
    "protocol error": lambda: _course({"duration": -1}),
    "bad number": lambda: cb.read_data_file(E2E / "bad_number" / "datap1.txt"),
    "missing file": lambda: cb.read_data_file(SOURCE / "no such folder" / "datap1.txt"),
    "sweep failed": _sweep_failed,
}


def call(name):
    return TASKS[name]()
