"""cellbalance.plot: matplotlib figures of the package's results, drawn from
the results' own values, in the program's colours and defaults."""

import json
import math
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import EXAMPLE, SOURCE

import cellbalance as cb

matplotlib = pytest.importorskip("matplotlib", reason="matplotlib is not installed "
                                 "(Debian: python3-matplotlib)")
matplotlib.use("Agg")
import cellbalance.plot as cbplot  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402

FIXTURE = SOURCE / "plot" / "tests" / "fixtures" / "fit_profiles.json"
SVG = "{http://www.w3.org/2000/svg}"


@pytest.fixture(scope="module")
def params():
    return cb.read_data_file(EXAMPLE)


@pytest.fixture(scope="module")
def protocol_course():
    return cb.experiment(SOURCE / "examples" / "protocol.toml", pathways=True)


@pytest.fixture(scope="module")
def ouabain_course():
    return cb.experiment(SOURCE / "examples" / "ouabain.toml")


def lines_of(ax):
    return {line.get_gid(): line for line in ax.get_lines() if line.get_gid()}


def test_without_matplotlib_the_import_says_what_to_install():
    # None in sys.modules makes every import of matplotlib fail, as where
    # it is not installed.
    blocker = ("import sys\n"
               "sys.modules['matplotlib'] = None\n"
               "import cellbalance\n"
               "try:\n"
               "    import cellbalance.plot\n"
               "except ImportError as e:\n"
               "    print(e)\n")
    ran = subprocess.run([sys.executable, "-c", blocker], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ))
    assert ran.returncode == 0, ran.stderr
    assert "python3-matplotlib" in ran.stdout and "pip install matplotlib" in ran.stdout


def test_the_program_and_the_package_draw_in_the_same_colours(tmp_path, protocol_course):
    # The program's figure of a course: its ion lines' colours.
    plotter = os.environ.get("CELLBALANCE_PLOT_BIN")
    if not plotter:
        pytest.skip("CELLBALANCE_PLOT_BIN is not set (run the tests through CTest)")
    course_csv = SOURCE / "plot" / "tests" / "courses" / "example_protocol.csv"
    subprocess.run([plotter, str(course_csv), "-o", str(tmp_path / "c.svg")], check=True,
                   timeout=120)
    root = ET.parse(tmp_path / "c.svg").getroot()
    program = {p.get("data-series"): p.get("stroke") for p in root.iter(SVG + "polyline")}
    ax = cbplot.course(protocol_course, panels=["ions", "volume", "fluxes:K.NKCC.in"])
    package = {}
    for a in ax:
        package.update({gid: matplotlib.colors.to_hex(line.get_color())
                        for gid, line in lines_of(a).items()})
    for series in ("na", "k", "cl", "V/V0"):
        assert package[series] == program[series], series
    assert package["K.NKCC.in"] == cbplot.STYLE["pathway_colours"]["NKCC"]


def test_a_course_draws_its_columns_with_the_programs_defaults(protocol_course, ouabain_course):
    axes = cbplot.course(protocol_course, size="single")
    titles = [a.get_title("left") for a in axes]
    assert titles == ["Membrane potential", "Cell Na, K and Cl", "Cell Li, on its own scale",
                      "Volume relative to the start", "K influx by pathway"]
    t = np.asarray(protocol_course["t"])
    ions = lines_of(axes[1])
    for column in ("na", "k", "cl"):
        np.testing.assert_array_equal(ions[column].get_xdata(), t)
        np.testing.assert_array_equal(ions[column].get_ydata(), protocol_course[column])
    va = np.asarray(protocol_course["VA"])
    np.testing.assert_allclose(lines_of(axes[3])["V/V0"].get_ydata(), va / va[0], rtol=1e-15)
    # The K influx through every pathway that carries any.
    fluxes = lines_of(axes[4])
    carried = {f"K.{p}.in" for p in cb.PATHWAYS if np.any(protocol_course[f"K.{p}.in"] != 0)}
    assert set(fluxes) == carried
    # The figure is a single column wide, in the program's type sizes.
    assert axes[0].figure.get_figwidth() == pytest.approx(85 / 25.4)
    assert axes[1].yaxis.label.get_size() == pytest.approx(8)
    # No Li anywhere: no Li panel; (V/A)*1000 when asked for.
    axes = cbplot.course(ouabain_course, volume="va")
    plain = ouabain_course
    if not np.any(np.asarray(plain["l"]) != 0):
        assert "Cell Li, on its own scale" not in [a.get_title("left") for a in axes]
    np.testing.assert_allclose(lines_of(axes[-1])["(V/A)*1000"].get_ydata(),
                               np.asarray(plain["VA"]) * 1000)


def test_axes_given_are_drawn_on_and_returned(protocol_course):
    import matplotlib.pyplot as plt
    figure, ax = plt.subplots()
    assert cbplot.course(protocol_course, ax) is ax
    assert set(lines_of(ax)) == {"na", "k", "cl"}  # the main panel
    figure, pair = plt.subplots(2)
    got = cbplot.course(protocol_course, pair, panels=["potential", "volume"])
    assert list(got) == list(pair)
    with pytest.raises(ValueError, match="2 Axes for 3 panels"):
        cbplot.course(protocol_course, pair, panels=["potential", "volume", "k"])
    with pytest.raises(ValueError, match="not a panel"):
        cbplot.course(protocol_course, panels=["bogus"])
    with pytest.raises(ValueError, match="not a flux column"):
        cbplot.course(protocol_course, panels=["fluxes:K.NKCC"])


def test_courses_overlay_with_their_treatments_as_labels(protocol_course, ouabain_course):
    axes = cbplot.courses([protocol_course, ouabain_course])
    assert [a.get_title("left") for a in axes][:4] == ["Membrane potential", "Cell Na", "Cell K",
                                                "Cell Cl"]
    legend = [t.get_text() for t in axes[0].get_legend().get_texts()]
    assert legend == ["Li medium", "ouabain"]
    na = [line for line in axes[1].get_lines() if line.get_gid() == "na"]
    assert len(na) == 2
    np.testing.assert_array_equal(na[1].get_ydata(), ouabain_course["na"])
    assert na[0].get_color() != na[1].get_color() and na[0].get_linestyle() != na[1].get_linestyle()
    axes = cbplot.courses([protocol_course, ouabain_course], labels=["control", "ouabain"])
    assert [t.get_text() for t in axes[0].get_legend().get_texts()] == ["control", "ouabain"]
    with pytest.raises(ValueError, match="1 labels for 2 courses"):
        cbplot.courses([protocol_course, ouabain_course], labels=["one"])


def test_steady_state_fluxes_stack_by_pathway(params):
    ss = cb.steady_state(params)
    axes = cbplot.fluxes(ss)
    assert len(axes) == 4
    data = ss.to_dict()
    for ax, ion in zip(axes, ("Na", "K", "Li", "Cl")):
        bars = {p.get_gid(): p for p in ax.patches if p.get_gid()}
        for key, x in (("influx", 0), ("efflux", 1)):
            level = 0.0
            for pathway in cb.PATHWAYS:
                v = data[key][ion][pathway]
                if v == 0:
                    assert f"{key}.{pathway}" not in bars
                    continue
                bar = bars[f"{key}.{pathway}"]
                assert bar.get_y() == pytest.approx(level) and bar.get_height() == pytest.approx(v)
                assert bar.get_x() + bar.get_width() / 2 == pytest.approx(x)
                level += v
        net = lines_of(ax)["net"].get_ydata()
        assert net[0] == pytest.approx(sum(data["net"][ion].values()), abs=1e-12)
    ax = cbplot.fluxes(data, matplotlib.pyplot.subplots()[1])
    assert ax.get_ylabel() == "K flux"
    with pytest.raises(ValueError, match="no steady state to draw"):
        cbplot.fluxes({"converged": False, "error": "none here"})


def test_sweeps_as_lines_and_as_a_map(params):
    line = cb.sweep(params, {"beta": [-1, 0.005, 0.01, 0.02, 0.05]}, steady=True, progress=False)
    axes = cbplot.sweep(line, "beta")
    na = lines_of(axes[1])["na"]
    ok = np.asarray(line["converged"]) == "yes"
    assert not ok[0]  # beta -1 has no steady state: a gap
    np.testing.assert_array_equal(na.get_xdata(), line["beta"])
    assert math.isnan(na.get_ydata()[0])
    np.testing.assert_array_equal(na.get_ydata()[1:], line["na"][1:])
    log = cb.sweep(params, {"beta": "log 0.005 0.2 9"}, steady=True, progress=False)
    assert cbplot.sweep(log, "beta", value="na", ax=matplotlib.pyplot.subplots()[1]).get_xscale() == "log"
    assert cbplot.sweep(line, "beta", value="osor", ax=matplotlib.pyplot.subplots()[1]).get_xscale() == "linear"

    grid = cb.sweep(params, {"beta": [-1, 0.01, 0.02], "pk": [0.002, 0.005]}, steady=True,
                    progress=False)
    ax = cbplot.sweep(grid, "beta", "pk")
    shown = ax.get_images()[0].get_array()
    for row in grid:
        i = sorted(set(grid["pk"])).index(row["pk"])
        j = sorted(set(grid["beta"])).index(row["beta"])
        if row["converged"] == "yes":
            assert shown[i, j] == row["na"]
        else:
            assert shown.mask[i, j]
    assert ax.get_images()[0].get_cmap().name.startswith("cellbalance")
    with pytest.raises(ValueError, match="one column"):
        cbplot.sweep(grid, "beta", "pk", value=["na", "k"])
    with pytest.raises(ValueError, match="not a column"):
        cbplot.sweep(grid, "gamma")


def test_a_fit_with_its_bands_and_profiles():
    result = json.loads(FIXTURE.read_text())
    axes = cbplot.fit(result)
    titles = [a.get_title("left") for a in axes]
    curve = result["curves"][0]
    first = axes[titles.index("ouabain.toml: na")]
    np.testing.assert_array_equal(lines_of(first)["na"].get_ydata(), curve["values"]["na"])
    band = first.collections[0].get_paths()[0].vertices
    assert band[:, 1].max() == pytest.approx(max(curve["high"]["na"]))
    assert band[:, 1].min() == pytest.approx(min(curve["low"]["na"]))
    for name, p in result["parameters"].items():
        ax = axes[titles.index("profile of " + name)]
        points = sorted([tuple(q) for q in p["profile"]] + [(p["value"], result["chi2"])])
        np.testing.assert_array_equal(lines_of(ax)[name].get_xdata(), [v for v, _ in points])
        levels = [line.get_ydata()[0] for line in ax.get_lines() if line.get_label() == "95% level"]
        assert levels == [pytest.approx(result["chi2"] + result["threshold"])]


def test_figures_render_at_print_size(tmp_path, protocol_course):
    axes = cbplot.course(protocol_course, size="double")
    axes[0].figure.savefig(tmp_path / "course.png", dpi=150)
    head = (tmp_path / "course.png").read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    assert int.from_bytes(head[16:20], "big") == round(175 / 25.4 * 150)
    with pytest.raises(ValueError, match="size must be one of single, double, screen"):
        cbplot.course(protocol_course, size="a4")
