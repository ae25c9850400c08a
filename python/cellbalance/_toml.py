"""A protocol given as a dict, written as the TOML the protocol parser reads.

Only what a protocol holds: strings, numbers, booleans, tables of those (a
stage's ``set`` and ``scale``) and lists of tables (the stages).
"""

from __future__ import annotations

import math
import numbers
import re
from typing import Any, List, Mapping

_BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")


def _key(key: Any) -> str:
    if not isinstance(key, str):
        raise TypeError(f"protocol keys are strings, not {key!r}")
    return key if _BARE_KEY.match(key) else _string(key)


def _string(text: str) -> str:
    out = ['"']
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\u{ord(c):04X}")
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def _value(value: Any, where: str) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        x = float(value)
        if math.isnan(x):
            return "nan"
        if math.isinf(x):
            return "inf" if x > 0 else "-inf"
        return repr(x)
    if hasattr(value, "__fspath__"):
        return _string(str(value.__fspath__()))
    if isinstance(value, Mapping):
        items = [f"{_key(k)} = {_value(v, f'{where}.{k}')}" for k, v in value.items()]
        return "{ " + ", ".join(items) + " }" if items else "{}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_value(v, where) for v in value) + "]"
    raise TypeError(f"protocol value {where} = {value!r} is not a string, number or table")


def _is_table_list(value: Any) -> bool:
    return isinstance(value, (list, tuple)) and len(value) > 0 and \
        all(isinstance(v, Mapping) for v in value)


def to_toml(protocol: Mapping[str, Any]) -> str:
    """The TOML text of a protocol dict (a list of dicts becomes [[key]] tables)."""
    lines: List[str] = []
    tables: List[str] = []
    for key, value in protocol.items():
        if _is_table_list(value):
            for entry in value:
                tables.append(f"\n[[{_key(key)}]]")
                for k, v in entry.items():
                    tables.append(f"{_key(k)} = {_value(v, f'{key}.{k}')}")
        else:
            lines.append(f"{_key(key)} = {_value(value, key)}")
    return "\n".join(lines + tables) + "\n"
