"""Figures of the package's results with matplotlib, in cellbalance-plot's look.

    import cellbalance as cb
    import cellbalance.plot as cbplot

    course = cb.experiment("examples/protocol.toml", pathways=True)
    axes = cbplot.course(course, size="single")        # the program's panels
    axes[0].figure.savefig("course.pdf")

    control = cb.experiment(...); treated = cb.experiment(...)
    cbplot.courses([control, treated], labels=["control", "ouabain"])
    cbplot.fluxes(cb.steady_state(p))                   # influx and efflux by pathway
    cbplot.sweep(cb.sweep(p, {"beta": "log 0.005 0.2 9"}, steady=True), "beta")
    cbplot.sweep(grid, "beta", "pk", value="na")        # a map of two swept fields
    cbplot.fit(json.load(open("fit.json")))             # curves, bands and profiles

Every function draws onto the Axes it is given, or onto a new figure of the
named size (single: one journal column, 85 mm; double: 175 mm; screen) when
``ax`` is None, and returns what it drew on: one Axes, or a NumPy array of
Axes, one per panel. Given one Axes, a function draws its main panel
(the cell's Na, K and Cl of a course; one ion's fluxes; one column of a
sweep); given a sequence, one panel on each. The colours, type sizes, line
widths and defaults are those of cellbalance-plot (the same tables, from the
package's core): colours safe for colour-blind readers, the volume relative
to the start, the Li panel only where there is Li, a map of the cell's Na.
"""

from __future__ import annotations

import json
import math
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

try:
    import matplotlib
    from matplotlib.axes import Axes
    from matplotlib.colors import LinearSegmentedColormap
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter
except ImportError as missing:  # pragma: no cover - shown to users without matplotlib
    raise ImportError("cellbalance.plot draws with matplotlib, which is not installed "
                      "(Debian: apt-get install python3-matplotlib; or pip install "
                      "matplotlib)") from missing

from . import _core

#: The look of cellbalance-plot's figures: colours, named sizes, fonts.
STYLE: Dict[str, Any] = _core.PLOT_STYLE
#: The heat map of sweeps over two fields, through the program's stops.
HEAT_MAP = LinearSegmentedColormap.from_list("cellbalance", STYLE["heat_map"])

_ION_COLUMNS = dict(zip(_core.IONS, _core.CONCENTRATIONS))
_PATHWAYS = tuple(STYLE["pathway_colours"])
_DIRECTIONS = ("in", "out", "net")
_DIRECTION_WORDS = {"in": "influx", "out": "efflux", "net": "net flux"}

AxesArg = Union[None, Axes, Sequence[Axes]]


# ------------------------------------------------------------ looks and figures

def look(width: Union[str, float] = "screen") -> Dict[str, float]:
    """Type and line sizes in points for a named size or a width in points."""
    if isinstance(width, str):
        width = _size_width(width)
    return _core.plot_look(float(width))


def _size_width(size: str) -> float:
    sizes = STYLE["sizes"]
    if size not in sizes:
        raise ValueError(f"size must be one of {', '.join(sizes)}, not {size!r}")
    return sizes[size]["width_mm"] / 25.4 * 72


def _rc(lk: Mapping[str, float]) -> Dict[str, Any]:
    return {
        "font.family": "sans-serif",
        "font.sans-serif": [f.strip() for f in STYLE["font"].split(",")],
        "font.size": lk["tick"],
        "axes.labelsize": lk["label"],
        "axes.titlesize": lk["panel_title"],
        "axes.titleweight": "bold",
        "axes.titlelocation": "left",
        "axes.linewidth": lk["thin"],
        "axes.edgecolor": STYLE["frame"],
        "axes.labelcolor": STYLE["ink"],
        "xtick.labelsize": lk["tick"],
        "ytick.labelsize": lk["tick"],
        "xtick.major.width": lk["thin"],
        "ytick.major.width": lk["thin"],
        "legend.fontsize": lk["legend"],
        "legend.frameon": False,
        "lines.linewidth": lk["line"],
        "lines.markersize": lk["marker"] * 2,
        "grid.color": STYLE["grid"],
        "grid.linewidth": lk["grid"],
        "figure.titlesize": lk["title"],
        "figure.titleweight": "bold",
        "savefig.dpi": STYLE["print_dpi"],
    }


def _frame(ax: Axes) -> None:
    ax.spines["top"].set_visible(False)
    ax.spines["right"].set_visible(False)
    ax.grid(True, axis="y")
    ax.set_axisbelow(True)


def _axes(ax: AxesArg, count: int, size: Optional[str], panel_height: float,
          sharex: bool = True, columns: int = 1) -> Tuple[List[Axes], Dict[str, float], Any]:
    """The Axes to draw `count` panels on, the look to draw them in, and what
    to return: the one Axes, or an array."""
    import matplotlib.pyplot as plt

    if ax is None:
        width = _size_width(size or "screen")
        lk = _core.plot_look(width)
        rows = math.ceil(count / columns)
        height = rows * (panel_height * width + 3.2 * lk["label"]) + 2 * lk["margin"]
        with matplotlib.rc_context(_rc(lk)):
            figure, made = plt.subplots(rows, columns, figsize=(width / 72, height / 72),
                                        sharex=sharex, squeeze=False, layout="constrained")
        axes = list(made.ravel())
        for extra in axes[count:]:
            extra.remove()
        axes = axes[:count]
        return axes, lk, (axes[0] if count == 1 else np.array(axes, dtype=object))
    if isinstance(ax, Axes):
        if count != 1:
            raise ValueError(f"one Axes for {count} panels: give {count} Axes, or ax=None")
        return [ax], _core.plot_look(ax.figure.get_figwidth() * 72), ax
    axes = list(ax)
    if len(axes) != count:
        raise ValueError(f"{len(axes)} Axes for {count} panels")
    return axes, _core.plot_look(axes[0].figure.get_figwidth() * 72), np.array(axes, dtype=object)


def _log_x(ax: Axes) -> None:
    """A log axis with ticks at 1, 2 and 5 times the powers of ten, as the
    program's."""
    ax.set_xscale("log")
    ax.xaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:.3g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())


def _dashes(pattern: str, width: float) -> Any:
    if not pattern:
        return "-"
    return (0, [float(v) for v in pattern.split()])


# ------------------------------------------------------------ time courses

def _stage_names(table: Any) -> List[str]:
    """Each row's stage name: the stage column holds the names, or their
    numbers in ``info["stages"]``."""
    column = np.asarray(table["stage"])
    stages = getattr(table, "info", {}).get("stages")
    if np.issubdtype(column.dtype, np.integer) and stages:
        return [stages[i][0] for i in column]
    return [str(s) for s in column]


def _stages(table: Any) -> List[Tuple[str, int, int]]:
    """(name, first row, last row) of each stage: a new one at each pair of
    rows at one time."""
    t = np.asarray(table["t"], dtype=float)
    names = _stage_names(table)
    out: List[Tuple[str, int, int]] = []
    for i in range(len(t)):
        if i == 0 or t[i] == t[i - 1]:
            out.append((names[i], i, i))
        else:
            out[-1] = (out[-1][0], out[-1][1], i)
    return out


def _has(table: Any, column: str) -> bool:
    return column in (table.dtype.names or ())


def _panel_plans(tables: Sequence[Any], panels: Optional[Sequence[str]], volume: str,
                 one_axes: bool) -> List[Dict[str, Any]]:
    several = len(tables) > 1
    any_li = any(np.any(np.asarray(t["l"]) != 0) for t in tables)
    if panels is None:
        if one_axes:
            panels = ["ions"]
        else:
            panels = ["potential", "ions"] + (["li"] if any_li else []) + ["volume"]
            if not several and _has(tables[0], "K.PUMPN.in"):
                panels.append("fluxes:K.*.in")
    elif isinstance(panels, str):
        panels = [p for p in panels.split(",")]
    if volume not in ("relative", "va"):
        raise ValueError(f"volume must be 'relative' or 'va', not {volume!r}")

    def ion(name: str) -> Dict[str, Any]:
        column = _ION_COLUMNS[name]
        return {"column": column, "legend": name, "colour": STYLE["ion_colours"][name],
                "value": lambda t, c=column: np.asarray(t[c], dtype=float)}

    plans: List[Dict[str, Any]] = []
    for name in panels:
        if name == "potential":
            plans.append({"id": "potential", "title": "Membrane potential", "ylabel": "U (mV)",
                          "from_zero": False,
                          "columns": [{"column": "U_mV", "legend": "U",
                                       "colour": STYLE["potential_colour"],
                                       "value": lambda t: np.asarray(t["U_mV"], dtype=float)}]})
        elif name == "ions" and not several:
            plans.append({"id": "concentrations", "title": "Cell Na, K and Cl",
                          "ylabel": "concentration", "from_zero": True,
                          "columns": [ion("Na"), ion("K"), ion("Cl")]})
        elif name in ("ions", "na", "k", "cl"):
            symbol_of = {column: ion for ion, column in _ION_COLUMNS.items()}
            for ion_name in (("Na", "K", "Cl") if name == "ions" else (symbol_of[name],)):
                plans.append({"id": _ION_COLUMNS[ion_name], "title": "Cell " + ion_name,
                              "ylabel": ion_name + " concentration", "from_zero": True,
                              "columns": [ion(ion_name)]})
        elif name == "li":
            plans.append({"id": "lithium", "title": "Cell Li, on its own scale",
                          "ylabel": "Li concentration", "from_zero": True,
                          "columns": [ion("Li")], "note": None if any_li else "no Li in the cell"})
        elif name == "volume":
            if volume == "relative":
                value = lambda t: np.asarray(t["VA"], dtype=float) / float(t["VA"][0])  # noqa: E731
                plans.append({"id": "volume", "title": "Volume relative to the start",
                              "ylabel": "V/V0", "from_zero": False,
                              "columns": [{"column": "V/V0", "legend": "V/V0",
                                           "colour": STYLE["volume_colour"], "value": value}]})
            else:
                plans.append({"id": "volume", "title": "Relative volume", "ylabel": "(V/A)*1000",
                              "from_zero": False,
                              "columns": [{"column": "(V/A)*1000", "legend": "(V/A)*1000",
                                           "colour": STYLE["volume_colour"],
                                           "value": lambda t: np.asarray(t["VA"], dtype=float) * 1000}]})
        elif name.startswith("fluxes:"):
            plans.extend(_flux_plans(tables, name, several))
        else:
            raise ValueError(f"{name!r} is not a panel of a time course: potential, ions, na, k, "
                             "cl, li, volume, fluxes:ION.PATHWAY.DIRECTION (such as "
                             "fluxes:K.NKCC.in or fluxes:K.*.in)")
    return plans


def _flux_plans(tables: Sequence[Any], name: str, several: bool) -> List[Dict[str, Any]]:
    wanted = name.split(":", 1)[1].split("+")
    columns = []
    whats = []
    for k, text in enumerate(wanted):
        parts = text.split(".")
        if (len(parts) != 3 or parts[0] not in _ION_COLUMNS or parts[2] not in _DIRECTIONS
                or (parts[1] not in _PATHWAYS and parts[1] != "*")):
            raise ValueError(f"{text!r} is not a flux column ION.PATHWAY.DIRECTION, such as "
                             "K.NKCC.in (pathway * for all)")
        what = f"{parts[0]} {_DIRECTION_WORDS[parts[2]]}"
        if what not in whats:
            whats.append(what)
        for pathway in (_PATHWAYS if parts[1] == "*" else (parts[1],)):
            column = f"{parts[0]}.{pathway}.{parts[2]}"
            for t in tables:
                if not _has(t, column):
                    raise ValueError(f"{name}: a course has no pathway columns (run the "
                                     "experiment with pathways=True)")
            if parts[1] == "*" and not any(np.any(np.asarray(t[column]) != 0) for t in tables):
                continue
            columns.append({"column": column,
                            "legend": column if len(wanted) > 1 else pathway,
                            "colour": STYLE["pathway_colours"][pathway], "pathway": pathway,
                            "dash": STYLE["series_dashes"][k % len(STYLE["series_dashes"])],
                            "value": lambda t, c=column: np.asarray(t[c], dtype=float)})
    if (several and len(columns) > 1) or (len(columns) == 1 and len(wanted) == 1
                                          and "*" not in wanted[0]):
        return [{"id": "fluxes-" + c["column"],
                 "title": f"{c['column']} ({STYLE['pathway_meanings'][c['pathway']]})",
                 "ylabel": "flux", "from_zero": True, "columns": [dict(c, legend=c["column"])]}
                for c in columns]
    return [{"id": name, "title": ", ".join(whats) + " by pathway", "ylabel": "flux",
             "from_zero": True, "columns": columns,
             "note": None if columns else "no flux through any pathway"}]


def _default_labels(tables: Sequence[Any]) -> List[str]:
    labels = [_stages(t)[-1][0] if len(t) else "" for t in tables]
    if len(set(labels)) == len(labels) and "" not in labels:
        return labels
    return [f"course {i + 1}" for i in range(len(tables))]


def courses(tables: Sequence[Any], labels: Optional[Sequence[str]] = None, ax: AxesArg = None, *,
            panels: Optional[Union[str, Sequence[str]]] = None, volume: str = "relative",
            time_unit: Optional[str] = None, size: Optional[str] = None,
            title: Optional[str] = None) -> Any:
    """Time courses of ``experiment`` overlaid, one line per course in each panel.

    ``labels`` name the courses in the legend (default: each one's last
    stage, the treatment after a common control). ``panels`` as in
    cellbalance-plot --panels: potential, ions (Na, K and Cl; with several
    courses one panel each), na, k, cl, li, volume, and flux columns of
    courses run with pathways=True ("fluxes:K.NKCC.in", "fluxes:K.*.in");
    by default potential, ions, li (where there is Li) and volume.
    ``volume="va"`` draws (V/A)*1000 in place of V/V0. Stage boundaries are
    dashed lines in each course's colour.
    """
    tables = list(tables)
    if not tables:
        raise ValueError("courses() needs at least one time course")
    several = len(tables) > 1
    if labels is None:
        labels = _default_labels(tables) if several else [""]
    labels = list(labels)
    if len(labels) != len(tables):
        raise ValueError(f"{len(labels)} labels for {len(tables)} courses")
    plans = _panel_plans(tables, panels, volume, isinstance(ax, Axes))
    axes, lk, result = _axes(ax, len(plans), size, 0.08 + 55 / _size_width(size or "screen"))
    xlabel = "time" if not time_unit else f"time ({time_unit})"
    with matplotlib.rc_context(_rc(lk)):
        for a, plan in zip(axes, plans):
            _frame(a)
            for c, table in enumerate(tables):
                t = np.asarray(table["t"], dtype=float)
                colour = STYLE["series_colours"][c % len(STYLE["series_colours"])]
                dash = STYLE["series_dashes"][c % len(STYLE["series_dashes"])]
                for column in plan["columns"]:
                    a.plot(t, column["value"](table), color=colour if several else column["colour"],
                           linestyle=_dashes(dash if several else column.get("dash", ""), lk["line"]),
                           linewidth=lk["line"], label=labels[c] if several else column["legend"],
                           gid=column["column"])
                stages = _stages(table)
                for _, first, _ in stages[1:]:
                    a.axvline(t[first], color=colour if several else STYLE["boundary"],
                              linewidth=lk["thin"] * 1.4, linestyle=(0, (4, 2.5)), zorder=1)
                if not several:
                    for _, first, last in stages[1::2]:
                        a.axvspan(t[first], t[last], color=STYLE["stage_tint"], zorder=0,
                                  linewidth=0)
            if plan["from_zero"]:
                low = min(float(np.min(c["value"](t))) for t in tables for c in plan["columns"]
                          if len(t)) if plan["columns"] else 0
                if low >= 0:
                    a.set_ylim(bottom=0)
            a.set_title(plan["title"])
            a.set_ylabel(plan["ylabel"])
            if plan.get("note"):
                a.text(0.01, 0.97, plan["note"], transform=a.transAxes, va="top",
                       color=STYLE["muted"], fontsize=lk["note"])
            if not several and len(plan["columns"]) > 1:
                a.legend(loc="best", ncol=min(len(plan["columns"]), 3))
        axes[-1].set_xlabel(xlabel)
        if several:
            handles = [Line2D([], [], color=STYLE["series_colours"][c % 7],
                                               linestyle=_dashes(STYLE["series_dashes"][c % 4],
                                                                 lk["line"]),
                                               linewidth=lk["line"], label=labels[c])
                       for c in range(len(tables))]
            axes[0].legend(handles=handles, loc="upper right", ncol=len(tables))
        elif ax is None:
            # The stage names over the top panel, each in its stretch.
            table = tables[0]
            t = np.asarray(table["t"], dtype=float)
            for name, first, last in _stages(table):
                if last > first:
                    axes[0].text((t[first] + t[last]) / 2, 0.97, name, ha="center", va="top",
                                 transform=axes[0].get_xaxis_transform(), color=STYLE["muted"],
                                 fontsize=lk["tick"], clip_on=True)
        if title and ax is None:
            axes[0].figure.suptitle(title)
    return result


def course(table: Any, ax: AxesArg = None, *, panels: Optional[Union[str, Sequence[str]]] = None,
           volume: str = "relative", time_unit: Optional[str] = None,
           label: Optional[str] = None, size: Optional[str] = None,
           title: Optional[str] = None) -> Any:
    """One time course of ``experiment``, as cellbalance-plot draws it: the
    potential, the cell's Na, K and Cl, its Li (where there is any) and the
    volume relative to the start, one above the other, stage boundaries
    dashed and every other stage tinted; a course with pathway columns adds
    the K influx by pathway. See ``courses`` for ``panels`` and ``volume``."""
    return courses([table], [label or ""], ax, panels=panels, volume=volume,
                   time_unit=time_unit, size=size, title=title)


# ------------------------------------------------------------ steady states

def _tables_of(steady_state: Any) -> Dict[str, Any]:
    if hasattr(steady_state, "to_dict"):
        steady_state = steady_state.to_dict()
    if isinstance(steady_state, (str, os.PathLike)):
        with open(steady_state, encoding="utf-8") as f:
            steady_state = json.load(f)
    if not steady_state.get("converged"):
        raise ValueError("no steady state to draw: " + str(steady_state.get("error", "none was found")))
    return steady_state


def fluxes(steady_state: Any, ax: AxesArg = None, *, ions: Optional[Sequence[str]] = None,
           size: Optional[str] = None) -> Any:
    """Each ion's influx and efflux at a steady state, stacked by pathway.

    ``steady_state`` is a SteadyState, its ``to_dict()``, or the path of
    cellbalance-steady's JSON. One panel per ion in ``ions`` (default Na,
    K, Li and Cl; K alone when one Axes is given): the influx stacked up
    from 0, the efflux down, in the flux tables' order of pathways; a
    dashed line marks the net flux.
    """
    data = _tables_of(steady_state)
    if ions is None:
        ions = ["K"] if isinstance(ax, Axes) else list(_core.IONS)
    for ion in ions:
        if ion not in _ION_COLUMNS:
            raise ValueError(f"{ion!r} is not an ion: " + ", ".join(_core.IONS[:-1]) +
                             " or " + _core.IONS[-1])
    shown = [p for p in _PATHWAYS
             if any(data["influx"][i][p] != 0 or data["efflux"][i][p] != 0 for i in _ION_COLUMNS)]
    axes, lk, result = _axes(ax, len(ions), size, 0.45, sharex=False, columns=min(4, len(ions)))
    with matplotlib.rc_context(_rc(lk)):
        for a, ion in zip(axes, ions):
            _frame(a)
            for x, key in ((0, "influx"), (1, "efflux")):
                level = 0.0
                for p in shown:
                    v = data[key][ion][p]
                    if v == 0:
                        continue
                    a.bar(x, v, bottom=level, width=0.6, color=STYLE["pathway_colours"][p],
                          edgecolor="white", linewidth=lk["grid"], label=p, gid=f"{key}.{p}")
                    level += v
            net = sum(data["net"][ion].values())
            a.axhline(0, color="#444444", linewidth=lk["thin"] * 1.5)
            a.plot([-0.45, 1.45], [net, net], color=STYLE["ink"], linewidth=lk["line"],
                   linestyle=(0, (2, 1)), gid="net")
            a.set_xticks([0, 1], ["in", "out"])
            a.set_xlim(-0.6, 1.6)
            a.set_ylabel(f"{ion} flux")
            a.set_title(ion, color=STYLE["ion_colours"][ion], loc="center")
        handles = [Patch(color=STYLE["pathway_colours"][p],
                         label=f"{p} ({STYLE['pathway_meanings'][p]})") for p in shown]
        axes[-1].legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1))
    return result


# ------------------------------------------------------------ sweeps

def _geometric(values: np.ndarray) -> bool:
    """Evenly spaced logarithms, as log ranges give, drawn on a log axis."""
    v = np.unique(values[np.isfinite(values)])
    if len(v) < 3 or v[0] <= 0:
        return False
    ratios, steps = v[1:] / v[:-1], np.diff(v)
    return bool(np.allclose(ratios, ratios[0], rtol=1e-6, atol=0)
                and not np.allclose(steps, steps[0], rtol=1e-6, atol=0))


_QUANTITY = {"na": "cell Na", "k": "cell K", "l": "cell Li", "cl": "cell Cl", "U_mV": "U (mV)",
             "VA": "V/A", "AV": "A/V", "jna": "net Na flux", "jk": "net K flux",
             "jl": "net Li flux", "jcl": "net Cl flux", "osor": "OSOR",
             "slowest_time": "slowest relaxation time"}


def _ok(table: Any) -> np.ndarray:
    if _has(table, "converged"):
        return np.asarray(table["converged"]) == "yes"
    return np.isfinite(np.asarray(table["na"], dtype=float))


def sweep(table: Any, x: str, y: Optional[str] = None,
          value: Optional[Union[str, Sequence[str]]] = None, ax: AxesArg = None, *,
          size: Optional[str] = None) -> Any:
    """A sweep's results against a swept field ``x`` as lines, or one column
    over two swept fields ``x`` and ``y`` as a map.

    ``table`` is what ``sweep`` returns. Lines: ``value`` names the columns
    (one panel each; "potential", "ions", "li" and "volume" name the
    program's panels), by default those panels (the cell's Na alone on one
    Axes); variants without a steady state are gaps, unstable ones hollow
    dots; a field swept in even steps of its logarithm gets a log axis. Map:
    ``value`` is one column, by default the cell's Na, with a colour bar;
    variants without a value are grey.
    """
    for field in (x, y):
        if field is not None and not _has(table, field):
            raise ValueError(f"{field!r} is not a column of the sweep")
    ok = _ok(table)
    stable = np.asarray(table["stable"]) == "yes" if _has(table, "stable") else ok
    if y is None:
        return _sweep_lines(table, x, value, ax, size, ok, stable)
    if value is None:
        value = "na"
    if not isinstance(value, str) or not _has(table, value):
        raise ValueError(f"value must name one column of the sweep for a map, not {value!r}")
    axes, lk, result = _axes(ax, 1, size, 0.6, sharex=False)
    a = axes[0]
    xs = np.unique(np.asarray(table[x], dtype=float))
    ys = np.unique(np.asarray(table[y], dtype=float))
    grid = np.full((len(ys), len(xs)), np.nan)
    for row, good in zip(table, ok):
        if good:
            grid[np.searchsorted(ys, row[y]), np.searchsorted(xs, row[x])] = row[value]
    with matplotlib.rc_context(_rc(lk)):
        cmap = HEAT_MAP.copy()
        cmap.set_bad(STYLE["no_value"])
        image = a.imshow(np.ma.masked_invalid(grid), origin="lower", aspect="auto", cmap=cmap,
                         interpolation="nearest")
        a.set_xticks(range(len(xs)), [f"{v:.4g}" for v in xs])
        a.set_yticks(range(len(ys)), [f"{v:.4g}" for v in ys])
        a.set_xlabel(x)
        a.set_ylabel(y)
        bar = a.figure.colorbar(image, ax=a)
        bar.set_label(_QUANTITY.get(value, value))
        for row, good, st in zip(table, ok, stable):
            if good and not st:
                a.plot(np.searchsorted(xs, row[x]), np.searchsorted(ys, row[y]), "o",
                       markerfacecolor="white", markeredgecolor=STYLE["ink"])
    return result


def _sweep_lines(table: Any, x: str, value: Any, ax: AxesArg, size: Optional[str],
                 ok: np.ndarray, stable: np.ndarray) -> Any:
    order = np.argsort(np.asarray(table[x], dtype=float), kind="stable")
    xs = np.asarray(table[x], dtype=float)[order]
    good = ok[order]
    unstable = good & ~stable[order]
    if value is None:
        any_li = bool(np.any(np.asarray(table["l"], dtype=float)[ok] != 0))
        value = ["na"] if isinstance(ax, Axes) else (
            ["potential", "ions"] + (["li"] if any_li else []) + ["volume"])
    elif isinstance(value, str):
        value = [value]
    named = {"potential": ("Membrane potential", "U (mV)", [("U_mV", "U", STYLE["potential_colour"], 1)]),
             "ions": ("Cell Na, K and Cl", "concentration",
                      [(c, n, STYLE["ion_colours"][n], 1) for n, c in (("Na", "na"), ("K", "k"), ("Cl", "cl"))]),
             "li": ("Cell Li, on its own scale", "Li concentration", [("l", "Li", STYLE["ion_colours"]["Li"], 1)]),
             "volume": ("Relative volume", "(V/A)*1000", [("VA", "(V/A)*1000", STYLE["volume_colour"], 1000)])}
    plans = []
    for v in value:
        if v in named:
            plans.append(named[v])
        elif _has(table, v):
            plans.append((_QUANTITY.get(v, v), _QUANTITY.get(v, v),
                          [(v, v, STYLE["series_colours"][2], 1)]))
        else:
            raise ValueError(f"{v!r} is not a panel or column of the sweep")
    axes, lk, result = _axes(ax, len(plans), size, 0.08 + 55 / _size_width(size or "screen"))
    log = _geometric(xs)
    with matplotlib.rc_context(_rc(lk)):
        for a, (title, ylabel, lines) in zip(axes, plans):
            _frame(a)
            for column, legend, colour, scale in lines:
                ys = np.where(good, np.asarray(table[column], dtype=float)[order] * scale, np.nan)
                a.plot(xs, ys, color=colour, marker="o", markersize=lk["marker"] * 2,
                       markeredgecolor="white", markeredgewidth=lk["grid"], label=legend,
                       gid=column)
                if np.any(unstable):
                    a.plot(xs[unstable], ys[unstable], "o", markerfacecolor="white",
                           markeredgecolor=STYLE["ink"], linestyle="none")
            if log:
                _log_x(a)
            a.set_title(title)
            a.set_ylabel(ylabel)
            if len(lines) > 1:
                a.legend(loc="upper right", ncol=len(lines))
        axes[-1].set_xlabel(x + (" (log scale)" if log else ""))
    return result


# ------------------------------------------------------------ fits

def _fit_data(result: Any) -> Dict[str, Any]:
    if hasattr(result, "to_dict"):
        return result.to_dict()
    if isinstance(result, (str, os.PathLike)):
        with open(result, encoding="utf-8") as f:
            return json.load(f)
    return dict(result)


def fit(result: Any, ax: AxesArg = None, *, time_unit: Optional[str] = None,
        size: Optional[str] = None) -> Any:
    """A fit of cellbalance-fit (its --json content, as a dict, an object
    with ``to_dict()``, or the JSON file's path): each measured time-course
    observable with error bars over the fitted course and its 95% band
    where the result gives one, the steady-state measurements over their
    fitted values, and each constant's chi-square profile with the level
    (the best chi-square plus the threshold) where its interval ends."""
    data = _fit_data(result)
    measured: Dict[Tuple[int, str], List[Mapping[str, Any]]] = {}
    steady = []
    for r in data["residuals"]:
        if r["t"] is None:
            steady.append(r)
        else:
            measured.setdefault((r["data"], r["observable"]), []).append(r)
    panels: List[Tuple[str, Any]] = []
    for curve in data["curves"]:
        for observable in curve["values"]:
            panels.append(("curve", (curve, observable)))
    if steady:
        panels.append(("steady", steady))
    for name, p in data["parameters"].items():
        if p.get("profile"):
            panels.append(("profile", (name, p)))
    if isinstance(ax, Axes):
        panels = panels[:1]
    columns = 1 if ax is not None else min(2, len(panels))
    axes, lk, out = _axes(ax, len(panels), size, 0.35, sharex=False, columns=columns)
    xlabel = "time" if not time_unit else f"time ({time_unit})"
    threshold = data.get("threshold") or 3.84
    with matplotlib.rc_context(_rc(lk)):
        for a, (kind, what) in zip(axes, panels):
            _frame(a)
            if kind == "curve":
                curve, observable = what
                t = np.asarray(curve["t"], dtype=float)
                values = np.array([np.nan if v is None else v for v in curve["values"][observable]])
                if "low" in curve and observable in curve["low"]:
                    low = np.array([np.nan if v is None else v for v in curve["low"][observable]])
                    high = np.array([np.nan if v is None else v for v in curve["high"][observable]])
                    a.fill_between(t, low, high, color="#0072b2", alpha=0.22, linewidth=0,
                                   label="95% band")
                a.plot(t, values, color="#0072b2", label="fitted", gid=observable)
                points = measured.get((curve["data"], observable), [])
                a.errorbar([p["t"] for p in points], [p["measured"] for p in points],
                           yerr=[p["sd"] for p in points], fmt="o", color="#d55e00",
                           capsize=lk["marker"] * 1.5, label="measured")
                for stage in data["data"][curve["data"]].get("stages", [])[1:]:
                    a.axvline(stage["start"], color=STYLE["muted"], linestyle=(0, (4, 3)),
                              linewidth=lk["thin"])
                a.set_title(f"{data['data'][curve['data']]['name']}: {observable}")
                a.set_xlabel(xlabel)
                a.set_ylabel(observable)
            elif kind == "steady":
                ratio = [r["measured"] / r["fitted"] for r in what]
                err = [r["sd"] / abs(r["fitted"]) for r in what]
                a.axhline(1, color="#0072b2")
                a.errorbar(range(len(what)), ratio, yerr=err, fmt="o", color="#d55e00",
                           capsize=lk["marker"] * 1.5)
                a.set_xticks(range(len(what)), [r["observable"] for r in what])
                a.set_title("steady state: measured / fitted")
                a.set_ylabel("measured / fitted")
            else:
                name, p = what
                points = sorted([tuple(q) for q in p["profile"]] + [(p["value"], data["chi2"])])
                a.plot([v for v, _ in points], [c for _, c in points], "o-", color="#0072b2",
                       markersize=lk["marker"] * 2, gid=name)
                a.axhline(data["chi2"] + threshold, color="#d55e00", linestyle=(0, (4, 2)),
                          linewidth=lk["thin"] * 1.5, label="95% level")
                a.axvline(p["value"], color=STYLE["muted"], linewidth=lk["thin"])
                for end in p.get("profile_ci95") or []:
                    if end is not None:
                        a.axvline(end, color="#d55e00", linewidth=lk["thin"],
                                  linestyle=(0, (1, 1.5)))
                log = all(v > 0 for v, _ in points)
                if log:
                    _log_x(a)
                # Where the profile decides the interval; steeper parts run off the top.
                top = max([data["chi2"] + threshold] + [c for _, c in points if math.isfinite(c)])
                a.set_ylim(data["chi2"] - threshold * 0.1, min(top, data["chi2"] + threshold * 2.5))
                a.set_title("profile of " + name)
                a.set_xlabel(name + (" (log scale)" if log else ""))
                a.set_ylabel("chi-square")
    return out
