"""cellbalance.fit(): a fit description run as cellbalance-fit runs it."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import warnings
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Tuple, Union

from . import _core
from ._core import Params
from ._errors import CellBalanceError
from ._toml import to_toml

PathLike = Union[str, "os.PathLike[str]"]


class FitFileError(CellBalanceError, ValueError):
    """A fit description that cannot be fitted as it stands (a bad key, a
    constant or observable the fit does not know, a protocol, table or base
    file that cannot be read, a condition the model cannot compute at the
    base file's constants): ``source`` names the file, ``line`` the line to
    blame (0 when none). The message is cellbalance-fit's."""

    def __init__(self, message: str, source: str = "", line: int = 0) -> None:
        super().__init__(message)
        self.source = source
        self.line = line


class NoFit(CellBalanceError):
    """No start ended where the model has values, or the model has no
    derivatives at the best one (or none at the base file's constants when
    evaluating). ``result`` is the FitResult, whose starts say why."""

    def __init__(self, message: str, result: "FitResult") -> None:
        super().__init__(message)
        self.result = result

    def __reduce__(self) -> Any:
        return type(self), (self.args[0] if self.args else "", self.result), self.__dict__


class FitTables(NamedTuple):
    """A fit's tables as pandas DataFrames: ``parameters``, one row per
    fitted constant, and ``residuals``, one row per measurement."""

    parameters: Any
    residuals: Any


class FitResult(dict):
    """The object cellbalance-fit --json writes, as json.loads reads it
    (``result["parameters"]["pk"]["ci95"]``; keys also as attributes,
    ``result.chi2``). ``.to_pandas()`` gives its tables of parameters and
    residuals."""

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __dir__(self) -> List[str]:
        return sorted(set(dir(type(self))) | set(self.keys()))

    def to_pandas(self) -> FitTables:
        """(parameters, residuals) as pandas DataFrames: the constants by name
        with value, the 95% interval shown (low, high: the profile's where
        there is one, NaN for an end the data leave open), where it comes
        from, the identifiability verdict, the standard error of the
        logarithm, the covariance's interval and the bounds; and every
        measurement with its data set's name, observable, t (NaN at a
        steady state), measured, sd, fitted and residual."""
        import pandas as pd

        def number(x: Any) -> float:
            return float("nan") if x is None else float(x)

        rows = []
        for name, p in self["parameters"].items():
            ci = p.get("ci95") or [None, None]
            cov = p.get("covariance_ci95") or [None, None]
            rows.append({
                "name": name, "value": p["value"], "low": number(ci[0]), "high": number(ci[1]),
                "interval": p.get("interval"), "identifiability": p.get("identifiability"),
                "se": number(p.get("se")), "covariance_low": number(cov[0]),
                "covariance_high": number(cov[1]), "bound_low": p["bounds"][0],
                "bound_high": p["bounds"][1], "at_bound": bool(p.get("at_bound", False)),
            })
        columns = ["name", "value", "low", "high", "interval", "identifiability", "se",
                   "covariance_low", "covariance_high", "bound_low", "bound_high", "at_bound"]
        parameters = pd.DataFrame(rows, columns=columns).set_index("name")
        names = [d["name"] for d in self["data"]]
        residuals = pd.DataFrame(
            [{"data": names[r["data"]], "observable": r["observable"], "t": number(r["t"]),
              "measured": r["measured"], "sd": r["sd"], "fitted": r["fitted"],
              "residual": r["residual"]} for r in self["residuals"]],
            columns=["data", "observable", "t", "measured", "sd", "fitted", "residual"])
        return FitTables(parameters, residuals)

    def __repr__(self) -> str:
        if self.get("chi2") is None:
            return "FitResult(no fit)"
        what = "evaluated" if self.get("evaluated") else "fitted"
        constants = ", ".join(f"{k}={v['value']:.6g}" for k, v in self["parameters"].items())
        return f"FitResult({what}: chi2={self['chi2']:.6g}, dof={self['dof']}, {constants})"


def _description_source(description: Any) -> Tuple[Optional[str], str, str, Optional[str],
                                                    Optional[str]]:
    """(TOML text or None, source name, folder, temporary folder to remove, and
    for a str how it was taken)."""
    if isinstance(description, Mapping):
        description = dict(description)
        scratch = None
        if isinstance(description.get("base"), Params):
            scratch = tempfile.mkdtemp(prefix="cellbalance-")
            path = os.path.join(scratch, "datap1.txt")
            with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
                out.write(description["base"].to_text())
            description["base"] = path
        return to_toml(description), "<fit dict>", os.getcwd(), scratch, None
    if isinstance(description, os.PathLike):
        return None, os.fspath(description), "", None, None
    if isinstance(description, str):
        # A name of something that exists is a path, whatever it holds.
        if os.path.lexists(description):
            return None, description, "", None, None
        if "\n" in description or "\r" in description or "=" in description:
            return (description, "<fit text>", os.getcwd(), None,
                    "taken as TOML text: no file has this name")
        return None, description, "", None, "taken as a path"
    raise TypeError("fit() takes a fit file's path, its TOML text or a dict, not "
                    f"{type(description).__name__}")


def fit(description: Union[PathLike, Mapping[str, Any]], *, starts: int = 32, seed: int = 1,
        jobs: Optional[int] = None, profile: bool = True, evaluate: bool = False,
        check: bool = True) -> FitResult:
    """Fits the model's constants to measurements, as cellbalance-fit does.

    ``description`` is the path of a TOML fit file, its text, or a dict of
    the same structure ({"base": ..., "fit": {"beta": [0.001, 1]}, "data":
    [{"condition": "steady", "na": [21, 1]}, ...]}; its base may be a
    Params). A str is a path when it names an existing file, else TOML text
    when it holds "=" or a line end, else a path. Relative paths are taken
    from the fit file's folder, or from the current folder for a text or
    dict. ``starts``, ``seed``, ``jobs`` (default: every core),
    ``profile=False`` and ``evaluate=True`` are the program's options.

    Returns a FitResult: the content of ``cellbalance-fit --json`` (the
    curves with their bands included), ``.to_pandas()`` its tables of
    parameters and residuals. Raises FitFileError (a ValueError) for a
    description that cannot be fitted, and NoFit (its ``result`` the
    FitResult) when no start ended where the model has values, unless
    ``check=False``; warns (UserWarning) where no degrees of freedom are
    left. Ctrl-C raises KeyboardInterrupt.
    """
    for name, value, low, high in (("starts", starts, 1, 100000), ("seed", seed, 0, 2**64 - 1),
                                   ("jobs", 0 if jobs is None else jobs, 0, 4096)):
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    if jobs == 0:
        raise ValueError("jobs must be a whole number from 1 to 4096, not 0")
    text, source, folder, scratch, taken_as = _description_source(description)
    try:
        status, message, file, line, raw, warning = _core.fit(
            text, source, folder, starts, seed, jobs or 0, bool(profile), bool(evaluate))
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    if status == "bad input":
        raise FitFileError(message if taken_as is None else f"{message} ({taken_as})", file, line)
    result = FitResult(json.loads(raw.decode("utf-8")))
    if warning:
        warnings.warn(warning, UserWarning, stacklevel=2)
    if check and status != "fitted":
        raise NoFit(message, result)
    return result
