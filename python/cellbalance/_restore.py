"""How pickles rebuild the compiled core's objects (their __reduce__ names these)."""

from __future__ import annotations

from typing import Tuple

from . import _core


def params(state: Tuple[bytes, bytes, bytes, bytes]) -> _core.Params:
    """A Params from its header lines, trailer and data file text."""
    return _core._params_from_state(state)


def steady_result(json_text: str) -> _core.SteadyResult:
    """A SteadyResult from its JSON object's text."""
    return _core._steady_result_from_json(json_text)
