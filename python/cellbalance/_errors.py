"""The exceptions and warnings of the cellbalance package."""

from __future__ import annotations

from typing import Any


class CellBalanceError(Exception):
    """Base class of the errors the model and its files give."""


class DataFileError(CellBalanceError):
    """A data file the simulator stops on.

    ``code`` is the simulator's fault code (106 for a bad number, 2 for a
    missing file, ...), ``path`` names the file or text. A bad number is also
    a ValueError; a file that cannot be opened or read is also the matching
    OSError (FileNotFoundError, PermissionError, IsADirectoryError).
    """

    def __init__(self, message: str, code: int = 0, path: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.path = path

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class _BadNumber(DataFileError, ValueError):
    pass


class _NotFound(DataFileError, FileNotFoundError):
    pass


class _AccessDenied(DataFileError, PermissionError):
    pass


class _IsDirectory(DataFileError, IsADirectoryError):
    pass


class _FileFault(DataFileError, OSError):
    pass


class DataFileWarning(UserWarning):
    """Values of a data file read as 0 because the data ended early."""


class CellBalanceFault(CellBalanceError):
    """A run that ended in a fault, as the simulator would end it.

    ``code`` is the exit status the program would give (200 division by zero,
    205 a result beyond about 1.7e38, 207 the logarithm of a value that is not
    positive, 106 a bad number, 2 to 162 file faults), ``site`` and
    ``operation`` the place (the hexadecimal SSSS:OOOO of the console line, as
    ints), ``console`` the console line the program writes ("Runtime error
    200 at 2005:0004." with its CR LF), ``explanation`` a plain-language line,
    and ``result`` the RunResult as far as the run got (``result.resp1`` is
    the results file as the program leaves it).
    """

    def __init__(self, result: Any) -> None:
        code, site, operation = result.fault
        super().__init__(f"{result.console.strip()} ({result.explanation})")
        self.code: int = code
        self.site: int = site
        self.operation: int = operation
        self.console: str = result.console
        self.explanation: str = result.explanation
        self.result = result

    def __reduce__(self) -> Any:
        # Rebuilt from its result, as raised (a pool's worker sends it back).
        return type(self), (self.result,), self.__dict__


class NoSteadyState(CellBalanceError):
    """No steady state: ``reason`` says why (as ``error`` in the JSON of
    cellbalance-steady), ``unusable`` tells data the model cannot balance
    (gamma 0, AV not positive, ...) from a cell without one, and ``result``
    is the SteadyState object (None where the failure came before a solve)."""

    def __init__(self, reason: str, result: Any = None, unusable: bool = False) -> None:
        super().__init__(reason)
        self.reason = reason
        self.result = result
        self.unusable = unusable

    def __reduce__(self) -> Any:
        return type(self), (self.reason, self.result, self.unusable), self.__dict__


class ProtocolError(CellBalanceError, ValueError):
    """An experiment protocol that cannot be run: ``source`` names it,
    ``line`` is the line to blame (0 when none)."""

    def __init__(self, message: str, source: str = "", line: int = 0) -> None:
        super().__init__(message)
        self.source = source
        self.line = line


class ExperimentEndedEarly(CellBalanceError):
    """A time course that ended before the protocol's end (the state left the
    physical domain, no sign change of the zero-current balance, or the
    integrator could not meet its tolerance). ``result`` holds the rows up to
    there."""

    def __init__(self, message: str, result: Any) -> None:
        super().__init__(message)
        self.result = result

    def __reduce__(self) -> Any:
        return type(self), (self.args[0] if self.args else "", self.result), self.__dict__


class SweepFailed(CellBalanceError):
    """A sweep that could not run (no worker thread could start, or one
    failed); nothing of it is returned."""


def data_file_error(code: int, message: str, path: str) -> DataFileError:
    """The DataFileError of a simulator's fault code (called by the core)."""
    kind: type = _FileFault
    if code == 106:
        kind = _BadNumber
    elif code in (2, 3):
        kind = _NotFound
    elif code == 5:
        kind = _IsDirectory if "is a directory" in message else _AccessDenied
    return kind(message, code, path)


def protocol_error(message: str, source: str, line: int) -> ProtocolError:
    """The ProtocolError of a protocol the parser refused (called by the core)."""
    return ProtocolError(message, source, line)
