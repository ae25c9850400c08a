#!/usr/bin/env python3
"""Checks cellbalance-plot on the real outputs of the other programs.

usage: check_figure.py results SIMULATOR PLOTTER DATAFILE
       check_figure.py results-command-line SIMULATOR PLOTTER DATAFILE
       check_figure.py course PLOTTER CSV
       check_figure.py course-command-line PLOTTER CSV
       check_figure.py experiment EXPERIMENT PLOTTER PROTOCOL DATAFILE
       check_figure.py overlay PLOTTER CSV CSV
       check_figure.py steady STEADY PLOTTER DATAFILE
       check_figure.py sweep SWEEP PLOTTER DATAFILE
       check_figure.py fit FIT PLOTTER FITFILE FIXTURE
       check_figure.py limits PLOTTER CSV FIXTURE
       check_figure.py docs BUILT_FIGURES DOCS NAME...

Each mode makes its input with the real program (the simulator runs a data
file in a fresh folder, cellbalance-steady, -sweep and -fit write their
outputs), has the plotter draw it, parses the SVG as XML and checks every
plotted point, bar and cell against the input's own values, read here with
Python's csv and json modules or patterns of their own; positions are read
back through the figure's tick labels, as a reader would. Every kind is also
rendered at every size to PNG and PDF and read back: the PNG's pixels at the
asked resolution, the PDF's page size and text (with pdfinfo and pdftotext
of poppler-utils; the mode exits 77, a skip, where they are missing).
The command-line modes check the defaults and the errors. Set
PLOT_KEEP_DIR to keep the figures for a look.
"""

import bisect
import csv
import io
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
SKIP = 77
PATHWAYS = ["PUMPN", "PUMPL", "Channel", "NC", "LC", "LN", "NN", "KC", "NKCC", "LKCC"]
IONS = ["Na", "K", "Li", "Cl"]
KINDS = ["results files", "time courses", "steady states", "sweeps", "fits"]
# The named sizes as the manual gives them: widths in points.
SIZES = {"single": 85 / 25.4 * 72, "double": 175 / 25.4 * 72, "screen": 1280 * 72 / 96}
DEFAULT_DPI = {"single": 300, "double": 300, "screen": 96}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def close(a, b, tolerance):
    return abs(a - b) <= tolerance


# ------------------------------------------------------------ running

def plot(plotter, args, work, expect=0):
    done = subprocess.run([plotter] + [str(a) for a in args], cwd=work, capture_output=True,
                          timeout=120)
    check(done.returncode == expect, "cellbalance-plot %s: exit %d, not %d: %s"
          % (args, done.returncode, expect, done.stderr.decode(errors="replace")))
    if expect == 0:
        check(not done.stderr, "the plotter wrote to standard error: %r" % done.stderr)
    return done


def draw(plotter, args, work, name="figure.svg"):
    plot(plotter, args + ["-o", name], work)
    return ET.parse(os.path.join(work, name)).getroot()  # well-formed XML, or an exception


def keep(work, case):
    target = os.environ.get("PLOT_KEEP_DIR")
    if not target:
        return
    for name in os.listdir(work):
        if name.endswith((".svg", ".png", ".pdf")):
            shutil.copy(os.path.join(work, name), os.path.join(target, case + "-" + name))


# ------------------------------------------------------------ reading the SVG

def panels(root):
    return {g.get("data-panel"): g for g in root.iter(SVG + "g") if g.get("data-panel")}


def words(root):
    return " ".join("".join(t.itertext()) for t in root.iter(SVG + "text"))


def axis_map(group, cls):
    """Data value of a position, from the labelled ticks of one axis: linear,
    or linear in the logarithm where the axis label says "(log scale)"."""
    ticks = [(float(t.get("data-at")), float(t.get("data-value"))) for t in group.iter(SVG + "text")
             if t.get("class") == cls]
    check(len(ticks) >= 2, "%s: fewer than two %s ticks" % (group.get("data-panel"), cls))
    label = [t.text or "" for t in group.iter(SVG + "text")
             if t.get("class") == ("x-label" if cls == "tick-x" else "y-label")]
    log = bool(label) and label[0].endswith("(log scale)")
    f = (lambda v: math.log10(v)) if log else (lambda v: v)
    (p0, v0), (p1, v1) = ticks[0], ticks[-1]
    per = (f(v1) - f(v0)) / (p1 - p0)
    for p, v in ticks:
        check(abs(f(v0) + (p - p0) * per - f(v)) <= abs(per) * 0.05,
              "%s: tick %g is not on a %s axis" % (group.get("data-panel"), v,
                                                   "log" if log else "linear"))
    if log:
        return (lambda p: 10 ** (f(v0) + (p - p0) * per)), abs(per), True
    return (lambda p: v0 + (p - p0) * per), abs(per), False


def near(value, expected, per_unit, log):
    """Whether a value read off an axis is within a twentieth of a point."""
    if log:
        return expected > 0 and abs(math.log10(value) - math.log10(expected)) <= per_unit * 0.05
    return abs(value - expected) <= per_unit * 0.05


def points_of(polyline):
    return [tuple(map(float, xy.split(","))) for xy in polyline.get("points").split()]


def series(group, name, course=None):
    found = [p for p in group.iter(SVG + "polyline") if p.get("data-series") == name
             and (course is None or p.get("data-course") == str(course))]
    check(len(found) == 1, "%s: %d series %s%s" % (group.get("data-panel"), len(found), name,
                                                  "" if course is None else " of course %d" % course))
    return points_of(found[0])


def position(axis):
    """The inverse of an axis map: the position of a value."""
    to_value, _, log = axis
    f = (lambda v: math.log10(v)) if log else (lambda v: v)
    a, b = f(to_value(0.0)), f(to_value(1000.0))
    return lambda v: (f(v) - a) / (b - a) * 1000.0


def check_line(group, name, xs, ys, x_axis, course=None):
    """The series `name` plots exactly the points (xs, ys), in order; or, for
    a line thinned to what can be told apart, points of the line, in order,
    such that every value lies between the lowest and highest drawn in its
    column of half a point."""
    to_x, x_px, x_log = x_axis
    y_axis = axis_map(group, "tick-y")
    to_y, y_px, y_log = y_axis
    found = [p for p in group.iter(SVG + "polyline") if p.get("data-series") == name
             and (course is None or p.get("data-course") == str(course))]
    check(len(found) == 1, "%s: %d series %s" % (group.get("data-panel"), len(found), name))
    got = points_of(found[0])
    panel = group.get("data-panel")
    if found[0].get("data-thinned") is None:
        check(len(got) == len(xs), "%s %s: %d points for %d values" % (panel, name, len(got), len(xs)))
        for i, ((px, py), x, y) in enumerate(zip(got, xs, ys)):
            check(near(to_x(px), x, x_px, x_log) and near(to_y(py), y, y_px, y_log),
                  "%s %s point %d: (%g, %g) plotted at (%g, %g)"
                  % (panel, name, i, x, y, to_x(px), to_y(py)))
        return
    check(int(found[0].get("data-thinned")) == len(xs) and len(got) < len(xs),
          "%s %s: thinned from %s for %d values" % (panel, name, found[0].get("data-thinned"), len(xs)))
    j = 0
    for px, py in got:
        while j < len(xs) and not (near(to_x(px), xs[j], x_px, x_log) and near(to_y(py), ys[j], y_px, y_log)):
            j += 1
        check(j < len(xs), "%s %s: a drawn point (%g, %g) is not a value of the line, in order"
              % (panel, name, to_x(px), to_y(py)))
    x_at, y_at = position(x_axis), position(y_axis)
    by_x = sorted(got)
    for x, y in zip(xs, ys):
        # Positions are written to a hundredth of a point, so a column's
        # edges are read with that slack.
        left = math.floor(x_at(x) / 0.5) * 0.5
        lo = bisect.bisect_left(by_x, (left - 0.02, -math.inf))
        hi = bisect.bisect_right(by_x, (left + 0.52, math.inf))
        drawn = [py for _, py in by_x[lo:hi]]
        check(drawn and min(drawn) - 0.02 <= y_at(y) <= max(drawn) + 0.02,
              "%s %s: the value %g at %g lies outside what is drawn in its column" % (panel, name, y, x))


# ------------------------------------------------------------ rendering

def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def png_ink(path):
    """The share of pixels that are not white, from the decoded image."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour in (2, 6), "unexpected PNG format %d/%d" % (depth, colour))
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    inked = 0
    for row in range(height):
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, channels):
            if min(line[x:x + 3]) < 200:
                inked += 1
        previous = line
    return inked / (width * height)


def view_box(root):
    x, y, w, h = map(float, root.get("viewBox").split())
    return w, h


def check_renders(plotter, args, work, expected_words):
    """The input drawn at every size as SVG, PNG and PDF: the sizes those
    formats state agree with the named size and the resolution, and the
    PDF holds the figure's text."""
    if not shutil.which("pdfinfo") or not shutil.which("pdftotext"):
        print("pdfinfo and pdftotext are not installed (poppler-utils): rendering not checked")
        sys.exit(SKIP)
    for size, width in SIZES.items():
        root = draw(plotter, args + ["--size", size], work, size + ".svg")
        w, h = view_box(root)
        check(close(w, width, 0.01), "%s: %g points wide, not %g" % (size, w, width))
        unit = "mm" if size != "screen" else ""
        shown = float(root.get("width").rstrip("m"))
        check(close(shown, 85 if size == "single" else 175 if size == "double" else 1280, 0.01),
              "%s: the SVG says its width is %s" % (size, root.get("width")))
        check(root.get("width").endswith(unit), "%s: width %s" % (size, root.get("width")))

        plot(plotter, args + ["--size", size, "-o", size + ".png"], work)
        dpi = DEFAULT_DPI[size]
        got = png_size(os.path.join(work, size + ".png"))
        check(got == (round(width / 72 * dpi), round(h / 72 * dpi)),
              "%s: a PNG of %s pixels at %d dpi for %g x %g points" % (size, got, dpi, w, h))

        plot(plotter, args + ["--size", size, "-o", size + ".pdf"], work)
        pdf = os.path.join(work, size + ".pdf")
        with open(pdf, "rb") as f:
            check(f.read(5) == b"%PDF-", "%s.pdf is not a PDF" % size)
        info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
        m = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info)
        check(m and close(float(m.group(1)), w, 0.01) and close(float(m.group(2)), h, 0.01),
              "%s: the PDF's page is %s, the figure %g x %g points" % (size, m and m.groups(), w, h))
        text = " ".join(subprocess.run(["pdftotext", pdf, "-"], capture_output=True,
                                       text=True).stdout.split())
        for word in expected_words:
            check(word in text, "%s: the PDF's text lacks %r: %s" % (size, word, text[:400]))

    # A size in numbers and a resolution of one's own.
    plot(plotter, args + ["--size", "150x200mm", "--dpi", "150", "-o", "own.png"], work)
    check(png_size(os.path.join(work, "own.png")) == (round(150 / 25.4 * 150), round(200 / 25.4 * 150)),
          "150x200mm at 150 dpi: %s pixels" % (png_size(os.path.join(work, "own.png")),))
    plot(plotter, args + ["--size", "4in", "--dpi", "20", "-o", "ink.png"], work)
    ink = png_ink(os.path.join(work, "ink.png"))
    check(ink > 0.01, "the rendered figure is blank (%.4f of its pixels inked)" % ink)


# ------------------------------------------------------------ results files

def field(d):
    return r" *-?\d+" + (r"\.\d{%d}" % d if d else "")


MU = "(?:0|%s)" % field(1)
ROW = re.compile("^(%s)(%s)(%s)(%s)(%s)(%s)(%s)((?:%s){4})((?:%s){4})$" % (
    field(0), field(1), field(1), field(1), field(3), field(1), field(2), MU, field(5)))
FLUX_ROW = re.compile(r"^\*            (Na |K  |Li |Cl )((?:%s){10})$" % field(4))
LOW = re.compile(r"^LOW SODIUM  t=(%s)  na=(%s)$" % (field(4), field(4)))


def read_table(text):
    """The complete trajectory rows, pathway tables and low-sodium line."""
    rows, tables, low = [], [], None
    for line in text.split("\r\n"):
        m = ROW.match(line)
        if m:
            t, u, na, k, l, cl, va = (float(m.group(i)) for i in range(1, 8))
            rows.append({"t": t, "U": u, "na": na, "k": k, "l": l, "cl": cl, "va": va})
            continue
        if re.match(r"^\*        (Net_flux|Influx|Efflux)", line):
            tables.append({})
        m = FLUX_ROW.match(line)
        if m:
            tables[-1][m.group(1).strip()] = [float(v) for v in re.findall(field(4), m.group(2))]
        m = LOW.match(line)
        if m:
            low = (float(m.group(1)), float(m.group(2)))
    tables = [t for t in tables if len(t) == 4]
    return rows, tables, low


def run_simulator(simulator, data, work):
    shutil.copy(data, os.path.join(work, "datap1.txt"))
    subprocess.run([simulator], cwd=work, stderr=subprocess.DEVNULL, check=False, timeout=120)
    with open(os.path.join(work, "resp1.txt"), "rb") as f:
        return f.read().decode("latin-1")


def check_bars(panel, ion, tables):
    to_y, y_px, _ = axis_map(panel, "tick-y")
    rects = {}
    for r in panel.iter(SVG + "rect"):
        if r.get("class") in ("net", "one-way"):
            top, height = float(r.get("y")), float(r.get("height"))
            rects[(r.get("class"), r.get("data-pathway"))] = (to_y(top + height), to_y(top))
    net = tables[0][ion]
    for c, name in enumerate(PATHWAYS):
        expected = [("net", min(0, net[c]), max(0, net[c]))]
        if len(tables) == 3:
            values = [0, tables[1][ion][c], tables[2][ion][c]]
            expected.append(("one-way", min(values), max(values)))
        for cls, lo, hi in expected:
            got = rects.get((cls, name))
            if got is None:
                check(lo == 0 and hi == 0, "%s %s: no %s bar for %g..%g" % (ion, name, cls, lo, hi))
                continue
            check(abs(got[0] - lo) <= y_px * 0.05 and abs(got[1] - hi) <= y_px * 0.05,
                  "%s %s %s bar spans %g..%g, table %g..%g" % (ion, name, cls, *got, lo, hi))


def check_results_figure(text, root):
    check(root.tag == SVG + "svg", "root element is not svg")
    rows, tables, low = read_table(text)
    found = panels(root)
    any_li = any(r["l"] != 0 for r in rows)
    expected = {"potential": [("U", "U")], "concentrations": [("na", "na"), ("k", "k"), ("cl", "cl")],
                "volume": [("V/V0", "relative")]}
    if any_li or not rows:
        expected["lithium"] = [("l", "l")]
    check(("lithium" in found) == ("lithium" in expected),
          "a Li panel %s with %s" % ("lithium" in found, "Li" if any_li else "no Li"))
    for name, columns in expected.items():
        check(name in found, "no panel " + name)
        for column, key in columns:
            if not rows:
                check(not list(found[name].iter(SVG + "polyline")), name + ": points without rows")
                continue
            x_axis = axis_map(found[name], "tick-x")
            ys = [r["va"] / rows[0]["va"] for r in rows] if key == "relative" else [r[key] for r in rows]
            # The table rounds t; the figure may show the unrounded time.
            to_x, x_px, _ = x_axis
            got = series(found[name], column)
            check(len(got) == len(rows), "%s: %d points for %d rows" % (name, len(got), len(rows)))
            for i, ((px, _), row) in enumerate(zip(got, rows)):
                check(abs(to_x(px) - row["t"]) <= 0.5 + x_px * 0.05,
                      "%s row %d: t %g plotted at %g" % (name, i, row["t"], to_x(px)))
            check_line(found[name], column, [to_x(px) for px, _ in got], ys, x_axis)
    if tables:
        for ion in IONS:
            check_bars(found["flux-" + ion], ion, tables)
    else:
        check("flux-Na" not in found, "bars drawn without pathway tables")

    shown = words(root)
    for marker in ["BAD INITIAL DATA", "diapazon not found", "LOW SODIUM"]:
        check((marker in text) == (marker in shown), "figure and file disagree on " + marker)
    if low:
        marks = [g for g in found["concentrations"].iter(SVG + "g") if g.get("class") == "low-sodium"]
        check(len(marks) == 1, "LOW SODIUM not marked on the Na curve")
        circle = marks[0].find(SVG + "circle")
        to_x, x_px, _ = axis_map(found["concentrations"], "tick-x")
        to_y, y_px, _ = axis_map(found["concentrations"], "tick-y")
        check(abs(to_x(float(circle.get("cx"))) - low[0]) <= x_px * 0.05 and
              abs(to_y(float(circle.get("cy"))) - low[1]) <= y_px * 0.05,
              "LOW SODIUM mark is not at t=%g na=%g" % low)
    if rows and not text.endswith("\r\n"):
        check("stops at line" in shown, "a file cut inside a line is not reported")
    # Concentrations are never negative: their axes start at 0 unless a
    # value is below it.
    for name, columns in [("concentrations", ["na", "k", "cl"]), ("lithium", ["l"])]:
        values = [row[c] for row in rows for c in columns]
        if name not in found or not values:
            continue
        ticks = [float(t.get("data-value")) for t in found[name].iter(SVG + "text")
                 if t.get("class") == "tick-y"]
        if min(values) >= 0:
            check(min(ticks) == 0, "%s: the axis starts at %s, not at 0" % (name, min(ticks)))


def check_results(simulator, plotter, data, work):
    text = run_simulator(simulator, data, work)
    check_results_figure(text, draw(plotter, ["resp1.txt"], work))
    # The figure of every size holds the same points.
    for size in ("single", "double"):
        check_results_figure(text, draw(plotter, ["resp1.txt", "--size", size], work, size + ".svg"))
    rows, _, _ = read_table(text)
    check_renders(plotter, ["resp1.txt"], work, ["Membrane potential"] + (["time"] if rows else []))


def error_of(plotter, args, work, expected, status=2):
    done = subprocess.run([plotter] + args, cwd=work, capture_output=True, text=True, timeout=120)
    lines = done.stderr.splitlines()
    check(done.returncode == status, "%s: exit %d, not %d: %s" % (args, done.returncode, status,
                                                                  done.stderr))
    check(len(lines) == 1 and expected in lines[0], "%s: error %r" % (args, done.stderr))
    return lines[0]


def check_results_command_line(simulator, plotter, data, work):
    text = run_simulator(simulator, data, work)
    done = subprocess.run([plotter], cwd=work, capture_output=True, text=True)
    check(done.returncode == 0 and os.path.exists(os.path.join(work, "run.svg")),
          "no run.svg from resp1.txt by default: " + done.stderr)

    lines = text.split("\r\n")
    broken = dict(enumerate(lines))
    broken[4] = broken[4].replace(".", ",", 1)  # line 5, a trajectory row
    with open(os.path.join(work, "broken.txt"), "w", newline="") as f:
        f.write("\r\n".join(broken[i] for i in range(len(lines))))
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write("a note, not a figure's data\n")
    with open(os.path.join(work, "lost.json"), "w") as f:
        json.dump({"converged": False, "error": "no sign change of the balance", "state": None}, f)
    kinds = ", ".join(KINDS)
    for args, expected in [(["broken.txt"], "broken.txt:5:"),
                           (["missing.txt"], "missing.txt"),
                           (["-x"], "-x"),
                           (["--jobs=2"], "--jobs"),
                           (["resp1.txt", "-o"], "--output"),
                           (["resp1.txt", "other.txt"], "other.txt"),
                           (["resp1.txt", "resp1.txt"], "only time courses are drawn together"),
                           (["/dev/zero"], "larger than 1 MB"),
                           ([work], "is a directory"),
                           (["notes.txt"], "notes.txt: not a file cellbalance-plot draws"),
                           (["lost.json"], "lost.json: no steady state to draw: no sign change"),
                           (["resp1.txt", "-o", "x.jpg"], "x.jpg: the extension \".jpg\" is not"),
                           (["resp1.txt", "-o", "x.svg", "--format", "png"], "--format says png"),
                           (["resp1.txt", "--format", "gif"], "--format"),
                           (["resp1.txt", "--size", "20mm"], "between 30 mm and 1200 mm"),
                           (["resp1.txt", "--size", "wide"], "--size: \"wide\" is not a size"),
                           (["resp1.txt", "--size", "10x0in"], "no height"),
                           (["resp1.txt", "--dpi", "5000"], "--dpi"),
                           (["resp1.txt", "--size", "1200mm", "--dpi", "2400", "-o", "x.png"],
                            "more than 200 million"),
                           (["resp1.txt", "--panels", "potential,bogus"], "bogus is not a panel"),
                           (["resp1.txt", "--panels", "fluxes:K.NKCC.in"], "not a panel of a results"),
                           (["resp1.txt", "--volume", "litres"], "--volume")]:
        error_of(plotter, args, work, expected)
        check(not os.path.exists(os.path.join(work, "x.jpg")), "%s: a figure was written" % args)
    # Which kinds it draws: in the refusal and in --help.
    refusal = error_of(plotter, ["notes.txt"], work, "it draws")
    for kind in KINDS:
        check(kind in refusal, "the refusal does not name %s: %s" % (kind, refusal))
    help_text = subprocess.run([plotter, "--help"], capture_output=True, text=True).stdout
    for kind in KINDS + ["cellbalance-fit --json", "cellbalance-steady --json", "--size", "--panels"]:
        check(kind in " ".join(help_text.split()), "--help does not name " + kind)

    for args in (["--help"], ["--version"]):
        done = subprocess.run([plotter] + args, cwd=work, capture_output=True, text=True)
        check(done.returncode == 0 and done.stdout and not done.stderr,
              "%s: exit %d, %r" % (args, done.returncode, done.stderr))
    check(subprocess.run([plotter, "--version"], capture_output=True, text=True).stdout
          .startswith("cellbalance-plot "), "--version does not name the program")

    # The format follows the extension, in any case; --format alone names run.FORMAT.
    for name, magic in (("fig.png", b"\x89PNG"), ("fig.PDF", b"%PDF"), ("fig.Svg", b"<?xml")):
        plot(plotter, ["resp1.txt", "-o", name], work)
        with open(os.path.join(work, name), "rb") as f:
            check(f.read(4) == magic[:4], "%s is not what its name says" % name)
    os.remove(os.path.join(work, "run.svg"))
    plot(plotter, ["resp1.txt", "--format", "pdf"], work)
    check(os.path.exists(os.path.join(work, "run.pdf")) and not os.path.exists(
        os.path.join(work, "run.svg")), "--format pdf did not write run.pdf")

    # "-" reads standard input; the figure is that of the file.
    plot(plotter, ["resp1.txt", "-o", "run.svg"], work)
    with open(os.path.join(work, "resp1.txt"), "rb") as f:
        done = subprocess.run([plotter, "-", "-o", "stdin.svg"], cwd=work, stdin=f,
                              capture_output=True)
    check(done.returncode == 0, "-: exit %d, %r" % (done.returncode, done.stderr))
    with open(os.path.join(work, "run.svg"), encoding="utf-8") as f:
        from_file = f.read()
    with open(os.path.join(work, "stdin.svg"), encoding="utf-8") as f:
        from_stdin = f.read()
    check(from_stdin == from_file.replace("resp1.txt", "standard input"),
          "the figure of standard input differs from that of the file")

    # A file name that is not UTF-8, with markup and a control character:
    # the figure must still be well-formed XML, and the PDF still made.
    odd = os.path.join(os.fsencode(work), b"r\xff\xfe<&\x01>.txt")
    shutil.copy(os.path.join(work, "resp1.txt"), odd)
    done = subprocess.run([plotter, odd, "-o", "odd.svg"], cwd=work, capture_output=True)
    check(done.returncode == 0, "odd name: exit %d, %r" % (done.returncode, done.stderr))
    root = ET.parse(os.path.join(work, "odd.svg")).getroot()
    check("r\\xFF\\xFE<&\\x01>.txt" in words(root), "the odd name is not shown escaped")
    done = subprocess.run([plotter, odd, "--title", b"t\xff\x01", "-o", "odd.pdf"], cwd=work,
                          capture_output=True)
    check(done.returncode == 0, "odd title to PDF: exit %d, %r" % (done.returncode, done.stderr))

    # In print there is no title unless one is asked for; --title "" drops it.
    root = draw(plotter, ["resp1.txt", "--size", "single"], work)
    check(not [t for t in root.iter(SVG + "text") if t.get("class") == "title"],
          "a print figure has a title of its own")
    root = draw(plotter, ["resp1.txt", "--size", "single", "--title", "Ouabain & Li"], work)
    check([t.text for t in root.iter(SVG + "text") if t.get("class") == "title"] == ["Ouabain & Li"],
          "--title is not the title")
    root = draw(plotter, ["resp1.txt", "--title", ""], work)
    check(not [t for t in root.iter(SVG + "text") if t.get("class") == "title"],
          "--title \"\" leaves a title")
    check("".join(root.find(SVG + "title").itertext()).startswith("Cell ion and water balance"),
          "the document has no title of its own")


# ------------------------------------------------------------ courses

def as_shown(text):
    """Text as the figure shows it: control characters as \\xNN."""
    return "".join("\\x%02X" % ord(c) if ord(c) < 0x20 and c != "\t" else c for c in text)


def read_course(text):
    """Rows (with the line each starts on), stages as (name, rows), cut or not."""
    cut = not text.endswith("\n")
    reader = csv.reader(io.StringIO(text, newline=""))
    header = next(reader)
    rows, line = [], reader.line_num
    for record in reader:
        row = dict(zip(header, record))
        row["line"] = line + 1
        line = reader.line_num
        rows.append(row)
    if cut:
        rows.pop()
    for row in rows:
        for name in header:
            if name != "stage":
                row[name] = float(row[name])
        if rows:
            row["V/V0"] = row["VA"] / rows[0]["VA"]
            row["(V/A)*1000"] = row["VA"] * 1000
    stages = []
    for i, row in enumerate(rows):
        if i == 0 or row["t"] == rows[i - 1]["t"]:
            stages.append((row["stage"], []))
        stages[-1][1].append(row)
    return header, rows, stages, cut


def shared_axis(root):
    """The x axis stacked panels share: labelled on the last panel."""
    labelled = [g for g in panels(root).values()
                if any(t.get("class") == "tick-x" for t in g.iter(SVG + "text"))]
    check(len(labelled) == 1, "%d course panels label the time axis" % len(labelled))
    return axis_map(labelled[0], "tick-x")


def check_course_figure(text, root, name, volume="V/V0"):
    check(root.tag == SVG + "svg", "root element is not svg")
    header, rows, stages, cut = read_course(text)
    title = "".join(root.find(SVG + "title").itertext())
    check(name in title, "the title does not name the file: " + title)
    if rows:
        count = "%d stage%s" % (len(stages), "" if len(stages) == 1 else "s")
        check(title.endswith(count), "the title does not give %s: %s" % (count, title))
    shown = words(root)
    check(cut == ("stops inside" in shown), "figure and file disagree on a cut last line")

    found = panels(root)
    any_li = any(r["l"] != 0 for r in rows)
    expected = {"potential": ["U_mV"], "concentrations": ["na", "k", "cl"], "volume": [volume]}
    if any_li:
        expected["lithium"] = ["l"]
    if "Na.PUMPN.in" in header:
        # The K influx by every pathway that carries any.
        expected["fluxes:K.*.in"] = ["K.%s.in" % p for p in PATHWAYS
                                     if any(r["K.%s.in" % p] != 0 for r in rows)]
    check(set(found) == set(expected) or not rows,
          "panels %s, expected %s" % (sorted(found), sorted(expected)))
    if not rows:
        for group in found.values():
            check(not list(group.iter(SVG + "polyline")), "points without rows")
        return
    x_axis = shared_axis(root)
    to_x, x_px, _ = x_axis
    boundaries = [rows[i]["t"] for i in range(1, len(rows)) if rows[i]["t"] == rows[i - 1]["t"]]
    # Past 200 stages no stage is named or marked, and the figure says so.
    marked = len(stages) <= 200
    check(marked == ("too many to name or mark each" not in shown),
          "figure and file disagree on marking %d stages" % len(stages))
    if not marked:
        boundaries = []
    for panel, columns in expected.items():
        group = found[panel]
        to_y, y_px, _ = axis_map(group, "tick-y")
        lines = [l for l in group.iter(SVG + "line") if l.get("class") == "boundary"]
        check(len(lines) == len(boundaries), "%s: %d boundary lines for %d boundaries"
              % (panel, len(lines), len(boundaries)))
        for line, t in zip(lines, boundaries):
            check(abs(to_x(float(line.get("x1"))) - t) <= x_px * 0.05,
                  "%s: the boundary at t=%g is drawn at %g" % (panel, t, to_x(float(line.get("x1")))))
        for column in columns:
            check_line(group, column, [r["t"] for r in rows], [r[column] for r in rows], x_axis)
            points = series(group, column)
            # A boundary is a jump: both its points stand at one x.
            for i in range(1, len(rows) if len(points) == len(rows) else 0):
                if rows[i]["t"] == rows[i - 1]["t"]:
                    check(points[i][0] == points[i - 1][0],
                          "%s %s: the boundary at line %d is a slope" % (panel, column, rows[i]["line"]))
            # Each tooltip names the line of its row and sits on that row's point.
            by_line = {row["line"]: row for row in rows}
            tips = [c for c in group.iter(SVG + "circle") if c.get("data-series") == column]
            check(tips, "%s %s: no tooltips" % (panel, column))
            tipped = set()
            for c in tips:
                tip = "".join(c.find(SVG + "title").itertext())
                m = re.match(r"line (\d+), ", tip)
                check(m and int(m.group(1)) in by_line, "%s: tooltip %r names no row" % (panel, tip))
                row = by_line[int(m.group(1))]
                tipped.add(row["line"])
                check(abs(to_x(float(c.get("cx"))) - row["t"]) <= x_px * 0.05 and
                      abs(to_y(float(c.get("cy"))) - row[column]) <= y_px * 0.05,
                      "%s: tooltip %r is not on its point" % (panel, tip))
            check(len(tips) <= max(len(rows), 300 + 2 * len(stages)),
                  "%s %s: %d tooltips" % (panel, column, len(tips)))
            if len(stages) <= 150:
                edges = {row["line"] for _, stage in stages for row in (stage[0], stage[-1])}
                check(edges <= tipped, "%s %s: rows at the stage edges without a tooltip"
                      % (panel, column))
        if panel in ("concentrations", "lithium"):
            ticks = [float(t.get("data-value")) for t in group.iter(SVG + "text")
                     if t.get("class") == "tick-y"]
            if min(row[c] for row in rows for c in columns) >= 0:
                check(min(ticks) == 0, "%s: the axis starts at %g, not at 0" % (panel, min(ticks)))

    # The stage names, in order, each over the stretch its rows cover.
    named = [g for g in root.iter(SVG + "g") if g.get("class") == "stage"]
    check([g.get("data-stage") for g in named] == [as_shown(n) for n, _ in stages if marked],
          "stage names %r, the file's %r" % ([g.get("data-stage") for g in named],
                                             [n for n, _ in stages]))
    for g, (stage_name, stage_rows) in zip(named, stages):
        rect = g.find(SVG + "rect")
        if stage_rows[-1]["t"] == stage_rows[0]["t"]:
            check(rect is None, "stage %r of no duration has a stretch" % stage_name)
            continue
        left, width = float(rect.get("x")), float(rect.get("width"))
        check(abs(to_x(left) - stage_rows[0]["t"]) <= x_px * 0.05 and
              abs(to_x(left + width) - stage_rows[-1]["t"]) <= x_px * 0.05,
              "stage %r is not over t = %g to %g" % (stage_name, stage_rows[0]["t"],
                                                     stage_rows[-1]["t"]))
        label = g.find(SVG + "text")
        if label is not None:
            check(as_shown(stage_name).startswith(label.text.rstrip("\u2026")),
                  "stage %r is labelled %r" % (stage_name, label.text))
    band = [l for g in root.iter(SVG + "g") if g.get("class") == "stages"
            for l in g.iter(SVG + "line") if l.get("class") == "boundary"]
    check(len(band) == len(boundaries), "%d boundaries in the stage band for %d"
          % (len(band), len(boundaries)))


def course_text(data):
    with open(data, encoding="utf-8", newline="") as f:
        return f.read()


def check_course(plotter, data, work):
    name = os.path.basename(data)
    shutil.copy(data, os.path.join(work, name))
    text = course_text(data)
    for size in ("screen", "single", "double"):
        check_course_figure(text, draw(plotter, [name, "--size", size], work, size + ".svg"), name)
    _, rows, stages, _ = read_course(text)
    check_renders(plotter, [name], work, ["time"] + [n for n, _ in stages if len(n) < 6][:2]
                  if rows else [])


def check_experiment(experiment, plotter, protocol, data, work):
    """The experiment's own course with the lab's observables (and the
    pathways) after the known columns, drawn: ratios without a denominator
    among them are written inf or nan, and stay appended columns."""
    for name in (protocol, data):
        shutil.copy(name, os.path.join(work, os.path.basename(name)))
    for extra in ([], ["--pathways"]):
        done = subprocess.run([experiment, os.path.basename(protocol), "--observables"] + extra,
                              cwd=work, capture_output=True, text=True)
        check(done.returncode == 0, "the experiment ended with %d: %s" % (done.returncode, done.stderr))
        name = "course%s.csv" % ("_pathways" if extra else "")
        with open(os.path.join(work, name), "w", encoding="utf-8", newline="") as f:
            f.write(done.stdout)
        header, rows, _, _ = read_course(done.stdout)
        check("V_rel" in header and "K.in[-ouabain]/K.in[ouabain]" in header,
              "the course has no lab columns: %s" % header[:20])
        check(any(not math.isfinite(r["K.in[-ouabain]/K.in[ouabain]"]) for r in rows),
              "no lab ratio without a denominator: the case is not tested")
        check_course_figure(done.stdout, draw(plotter, [name], work, name + ".svg"), name)


def check_course_command_line(plotter, data, work):
    name = os.path.basename(data)
    shutil.copy(data, os.path.join(work, name))
    text = course_text(data)
    header, rows, stages, _ = read_course(text)
    lines = text.split("\n")

    def write(file_name, content):
        with open(os.path.join(work, file_name), "w", encoding="utf-8", newline="") as f:
            f.write(content)

    def edited(line, change):
        changed = list(lines)
        changed[line - 1] = change(changed[line - 1])
        return "\n".join(changed)

    cases = [
        ("fields.csv", edited(5, lambda l: l.rsplit(",", 1)[0]),
         "fields.csv:5: %d fields" % (lines[0].count(","))),
        ("number.csv", edited(4, lambda l: l.replace(",", ",x", 3)), "number.csv:4: U_mV is"),
        ("backwards.csv", "\n".join(lines[:4] + [lines[2]] + lines[4:]), "backwards.csv:5: t is"),
        ("header.csv", edited(1, lambda l: l.replace("U_mV", "U")), "header.csv:1: column 3"),
    ]
    for file_name, content, expected in cases:
        write(file_name, content)
        error_of(plotter, [file_name, "-o", "never.svg"], work, expected)
        check(not os.path.exists(os.path.join(work, "never.svg")), file_name + ": a figure was written")
    error_of(plotter, [name, name, "--label", "one"], work, "--label: 1 labels for 2 courses")
    error_of(plotter, [name, "--panels", "potential,fluxes"], work, "fluxes is not a panel")
    if "Na.PUMPN.in" not in header:
        error_of(plotter, [name, "--panels", "fluxes:K.NKCC.in"], work, "has no pathway columns")
    error_of(plotter, [name, "--panels", "fluxes:K.NKCC"], work, "not a flux column")
    error_of(plotter, [name, "--panels", "fluxes:Rb.NKCC.in"], work, "not a flux column")
    error_of(plotter, [name, "--size", "60x35mm"], work, "too low")

    # The volume as (V/A)*1000 and the time unit on the axis.
    root = draw(plotter, [name, "--volume", "va", "--time-unit", "min"], work)
    check_course_figure(text, root, name, volume="(V/A)*1000")
    labels = [t.text for t in root.iter(SVG + "text") if t.get("class") == "x-label"]
    check(labels == ["time (min)"], "the time axis is labelled %r" % labels)
    # Chosen panels, in the order chosen; the Li panel, asked for, says when there is no Li.
    root = draw(plotter, [name, "--panels", "volume,k,li"], work)
    check([g.get("data-panel") for g in root.iter(SVG + "g") if g.get("class") == "panel"]
          == ["volume", "k", "lithium"], "--panels volume,k,li gave other panels")
    if not any(r["l"] != 0 for r in rows) and rows:
        check("no Li in the cell" in words(root), "the asked-for Li panel does not say there is none")

    # A long course is read past the results file's cap; a longer one than
    # the course cap is not.
    body = [l for l in lines[1:] if l]
    if text.endswith("\n"):
        span = float(body[-1].split(",", 1)[0])
        repeats = (1 << 20) // len(text) + 2
        long_rows = []
        for k in range(repeats):
            for row in body:
                t, rest = row.split(",", 1)
                long_rows.append("%r,%s" % (float(t) + k * span, rest))
        write("long.csv", lines[0] + "\n" + "\n".join(long_rows) + "\n")
        check(os.path.getsize(os.path.join(work, "long.csv")) > 1 << 20, "long.csv under 1 MB")
        with open(os.path.join(work, "long.csv"), encoding="utf-8", newline="") as f:
            check_course_figure(f.read(), draw(plotter, ["long.csv"], work), "long.csv")
    # A course of many short stages: its figure stays small, its lines whole.
    # Each stage at one row a step later; the second row opens the next stage.
    many = [lines[0]]
    t = 0.0
    fields = body[1].split(",")
    for k in range(3000):
        for step in range(2):
            fields[0], fields[1] = repr(t), "stage %d" % k
            # na: slow, with a spike now and then that thinning must keep
            fields[3] = repr(20 + 5 * math.sin(t / 40) + (8 if k % 7 == 3 and step == 1 else 0))
            many.append(",".join(fields))
            if step == 0:
                t += 1.0
    write("many.csv", "\n".join(many) + "\n")
    check_course_figure("\n".join(many) + "\n", draw(plotter, ["many.csv"], work, "many.svg"), "many.csv")
    check(os.path.getsize(os.path.join(work, "many.svg")) < 2 << 20,
          "the figure of 3000 stages takes %d bytes" % os.path.getsize(os.path.join(work, "many.svg")))
    with open(os.path.join(work, "huge.csv"), "wb") as f:
        f.write((lines[0] + "\n").encode())
        f.write(b"0" * ((64 << 20) + 1))
    error_of(plotter, ["huge.csv"], work, "larger than 64 MB")

    # "-" reads standard input; the figure is that of the file.
    plot(plotter, [name, "-o", "file.svg"], work)
    with open(os.path.join(work, name), "rb") as f:
        done = subprocess.run([plotter, "-", "-o", "stdin.svg"], cwd=work, stdin=f,
                              capture_output=True)
    check(done.returncode == 0, "-: exit %d, %r" % (done.returncode, done.stderr))
    with open(os.path.join(work, "file.svg"), encoding="utf-8") as f:
        from_file = f.read()
    with open(os.path.join(work, "stdin.svg"), encoding="utf-8") as f:
        from_stdin = f.read()
    check(from_stdin == from_file.replace(name, "standard input"),
          "the figure of standard input differs from that of the file")

    # A file name that is not UTF-8, with markup and a control character.
    odd = os.path.join(os.fsencode(work), b"c\xff<&\x01>.csv")
    shutil.copy(os.path.join(work, name), odd)
    done = subprocess.run([plotter, odd, "-o", "odd.svg"], cwd=work, capture_output=True)
    check(done.returncode == 0, "odd name: exit %d, %r" % (done.returncode, done.stderr))
    root = ET.parse(os.path.join(work, "odd.svg")).getroot()
    check("c\\xFF<&\\x01>.csv" in "".join(root.find(SVG + "title").itertext()),
          "the odd name is not shown escaped")


def check_overlay(plotter, first, second, work):
    names = []
    texts = []
    for data in (first, second):
        names.append(os.path.basename(data))
        shutil.copy(data, os.path.join(work, names[-1]))
        texts.append(course_text(data))
    courses = [read_course(t) for t in texts]
    # Each course named by its last stage where those differ, else by its file.
    defaults = [stages[-1][0] for _, _, stages, _ in courses]
    if len(set(defaults)) < len(defaults):
        defaults = names
    # Labels before the files take one word each and leave the files be.
    for labels, args in ((defaults, []), (["control", "treated"], ["--label", "control", "--label", "treated"])):
        for size in ("screen", "double"):
            root = draw(plotter, args + names + ["--size", size], work, size + ".svg")
            legend = [t.text for g in root.iter(SVG + "g") if g.get("class") == "legend"
                      for t in g.iter(SVG + "text")]
            check(legend[:2] == labels, "the legend is %r, not %r" % (legend, labels))
            found = panels(root)
            any_li = any(r["l"] != 0 for _, rows, _, _ in courses for r in rows)
            expected = {"potential": "U_mV", "na": "na", "k": "k", "cl": "cl", "volume": "V/V0"}
            if any_li:
                expected["lithium"] = "l"
            check(set(found) == set(expected), "overlay panels %s" % sorted(found))
            x_axis = shared_axis(root)
            for panel, column in expected.items():
                for c, (_, rows, stages, _) in enumerate(courses):
                    check_line(found[panel], column, [r["t"] for r in rows], [r[column] for r in rows],
                               x_axis, course=c)
                    marks = [l for l in found[panel].iter(SVG + "line")
                             if l.get("class") == "boundary" and l.get("data-course") == str(c)]
                    check(len(marks) == len(stages) - 1, "%s: %d boundaries of course %d for %d stages"
                          % (panel, len(marks), c, len(stages)))
            # A band names the stages of each course that has more than one.
            bands = [g for g in root.iter(SVG + "g") if g.get("class") == "stages"]
            check([[s.get("data-stage") for s in g.iter(SVG + "g") if s.get("class") == "stage"]
                   for g in bands] == [[n for n, _ in stages] for _, _, stages, _ in courses
                                       if len(stages) > 1],
                  "the stage bands do not name each course's stages")
    check_renders(plotter, names + ["--label", "control", "--label", "treated"], work,
                  ["control", "treated"])


# ------------------------------------------------------------ steady states

def check_steady(steady, plotter, data, work):
    shutil.copy(data, os.path.join(work, "datap1.txt"))
    done = subprocess.run([steady, "--json", "datap1.txt"], cwd=work, capture_output=True, timeout=120)
    check(done.returncode == 0, "cellbalance-steady: exit %d" % done.returncode)
    with open(os.path.join(work, "steady.json"), "wb") as f:
        f.write(done.stdout)
    result = json.loads(done.stdout)
    for size in ("screen", "single"):
        root = draw(plotter, ["steady.json", "--size", size], work, size + ".svg")
        found = panels(root)
        for ion in IONS:
            group = found["steady-" + ion]
            to_y, y_px, _ = axis_map(group, "tick-y")
            for direction, key in (("influx", "influx"), ("efflux", "efflux")):
                # The pathways stacked in the flux tables' order from 0.
                values = [result[key][ion][p] for p in PATHWAYS if result[key][ion][p] != 0]
                names = [p for p in PATHWAYS if result[key][ion][p] != 0]
                rects = [r for r in group.iter(SVG + "rect") if r.get("class") == direction]
                check([r.get("data-pathway") for r in rects] == names,
                      "%s %s: pathways %r, the JSON's %r"
                      % (ion, direction, [r.get("data-pathway") for r in rects], names))
                level = 0.0
                for r, v, p in zip(rects, values, names):
                    top, height = float(r.get("y")), float(r.get("height"))
                    lo, hi = sorted((level, level + v))
                    check(abs(to_y(top + height) - lo) <= y_px * 0.05 and abs(to_y(top) - hi) <= y_px * 0.05,
                          "%s %s through %s spans %g..%g, the JSON %g..%g"
                          % (ion, direction, p, to_y(top + height), to_y(top), lo, hi))
                    level += v
            net = [l for l in group.iter(SVG + "line") if l.get("class") == "net"]
            total = sum(result["net"][ion].values())
            check(len(net) == 1 and abs(to_y(float(net[0].get("y1"))) - total) <= y_px * 0.05,
                  "%s: the net flux is not marked at %g" % (ion, total))
        state = words(root)
        check(("Na %.3f" % result["state"]["na"]) in state, "the state is not given: " + state[:200])
    check_renders(plotter, ["steady.json"], work, ["Na", "PUMPN", "in", "out"])


# ------------------------------------------------------------ sweeps

def read_sweep(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return rows


def check_sweep(sweep, plotter, data, work):
    shutil.copy(data, os.path.join(work, "datap1.txt"))
    # One field on a log axis; one with a variant that has no steady state;
    # two fields as a map, again with such variants.
    # A batch sweep too: each run's last printed row, none where the search failed.
    descriptions = {"log": "beta log 0.005 0.2 9\n", "gap": "beta list -1 0.005 0.01 0.02 0.05\n",
                    "map": "beta list -1 0.01 0.02 0.04\npk list 0.002 0.005 0.01\n",
                    "batch": "beta list -1 0.005 0.01 0.02\n"}
    for case, description in descriptions.items():
        with open(os.path.join(work, case + ".txt"), "w") as f:
            f.write(description)
        steady = [] if case == "batch" else ["--steady"]
        done = subprocess.run([sweep] + steady + ["-q", "-o", case + ".csv", "datap1.txt", case + ".txt"],
                              cwd=work, capture_output=True, timeout=300)
        check(done.returncode == 0, "cellbalance-sweep %s: exit %d %r" % (case, done.returncode, done.stderr))
    for case in ("log", "gap", "batch"):
        rows = read_sweep(os.path.join(work, case + ".csv"))
        ok = sorted((r for r in rows if r.get("converged", "yes") == "yes" and r["na"]),
                    key=lambda r: float(r["beta"]))
        for size in ("screen", "single"):
            root = draw(plotter, [case + ".csv", "--size", size], work, size + ".svg")
            found = panels(root)
            for panel, columns in (("potential", ["U_mV"]), ("concentrations", ["na", "k", "cl"]),
                                   ("volume", ["VA"])):
                x_axis = shared_axis(root)
                check(x_axis[2] == (case == "log"), "%s: the beta axis is %s" % (case, "log" if x_axis[2] else "linear"))
                for column in columns:
                    scale = 1000 if column == "VA" else 1
                    check_line(found[panel], "(V/A)*1000" if column == "VA" else column,
                               [float(r["beta"]) for r in ok], [float(r[column]) * scale for r in ok], x_axis)
            failed = len(rows) - len(ok)
            what = "printed no row" if case == "batch" else "have no steady state"
            check((("%d of %d variants %s" % (failed, len(rows), what)) in words(root))
                  == (failed > 0), "%s: the variants without a state are not noted" % case)
    rows = read_sweep(os.path.join(work, "map.csv"))
    for value in ("na", "U_mV"):
        root = draw(plotter, ["map.csv", "--value", value], work, "map.svg")
        bar = [g for g in root.iter(SVG + "g") if g.get("class") == "colour-bar"][0]
        lo, hi = float(bar.get("data-lo")), float(bar.get("data-hi"))
        stops = [(float(s.get("offset")), s.get("stop-color")) for s in root.iter(SVG + "stop")]
        rgb = lambda c: [int(c[i:i + 2], 16) for i in (1, 3, 5)]

        def colour_at(f):
            for (f0, c0), (f1, c1) in zip(stops, stops[1:]):
                if f0 <= f <= f1:
                    w = (f - f0) / (f1 - f0)
                    return [a + (b - a) * w for a, b in zip(rgb(c0), rgb(c1))]
            raise Failure("%g is off the colour bar" % f)

        cells = [r for r in root.iter(SVG + "rect") if r.get("class") == "cell"]
        check(len(cells) == len(rows), "%d cells for %d variants" % (len(cells), len(rows)))
        betas = sorted({float(r["beta"]) for r in rows})
        pks = sorted({float(r["pk"]) for r in rows})
        for cell, row in zip(cells, rows):
            check(float(cell.get("data-x")) == float(row["beta"]) and
                  float(cell.get("data-y")) == float(row["pk"]), "a cell out of order")
            # Cells by the values' order: beta left to right, pk bottom to top.
            i, j = betas.index(float(row["beta"])), pks.index(float(row["pk"]))
            w, h = float(cell.get("width")), float(cell.get("height"))
            others = [c for c in cells if float(c.get("data-y")) == float(row["pk"])]
            left = min(float(c.get("x")) for c in others)
            check(close(float(cell.get("x")), left + i * w, 0.02), "beta %s is not column %d" % (row["beta"], i))
            bottom = max(float(c.get("y")) + float(c.get("height")) for c in cells)
            check(close(float(cell.get("y")) + h, bottom - j * h, 0.02), "pk %s is not row %d" % (row["pk"], j))
            if row["converged"] != "yes":
                check(cell.get("data-value") is None, "a variant without a steady state has a value")
                continue
            v = float(row[value])
            check(float(cell.get("data-value")) == v, "cell %s: %s, the CSV %g" % (row["index"], cell.get("data-value"), v))
            # Read off the colour bar, the cell's colour gives its value.
            expected = colour_at((v - lo) / (hi - lo))
            got = rgb(cell.get("fill"))
            check(all(abs(a - b) <= 2 for a, b in zip(got, expected)),
                  "cell %s: colour %s, the bar has %s at %g" % (row["index"], cell.get("fill"), expected, v))
        check(lo <= min(float(r[value]) for r in rows if r["converged"] == "yes") and
              hi >= max(float(r[value]) for r in rows if r["converged"] == "yes"),
              "the colour bar does not span the values")
    error_of(plotter, ["map.csv", "--value", "bogus"], work, "--value: \"bogus\" is not a column")
    error_of(plotter, ["map.csv", "--panels", "na"], work, "choose its column with --value")
    with open(os.path.join(work, "three.txt"), "w") as f:
        f.write("beta list 0.01 0.02\npk list 0.002 0.005\npna list 0.001 0.002\n")
    subprocess.run([sweep, "--steady", "-q", "-o", "three.csv", "datap1.txt", "three.txt"], cwd=work,
                   check=True, timeout=300)
    error_of(plotter, ["three.csv"], work, "varies 3 fields (beta, pk, pna)")
    check_renders(plotter, ["log.csv"], work, ["beta", "Membrane potential"])
    check_renders(plotter, ["map.csv"], work, ["beta", "pk", "cell Na"])


# ------------------------------------------------------------ fits

def check_fit_figure(result, root):
    found = panels(root)
    data = result["data"]
    measured = {}
    for r in result["residuals"]:
        if r["t"] is not None:
            measured.setdefault((r["data"], r["observable"]), []).append(r)
    for curve in result["curves"]:
        for observable, values in curve["values"].items():
            group = found["curve-%d-%s" % (curve["data"], observable)]
            x_axis = axis_map(group, "tick-x")
            kept = [(t, v) for t, v in zip(curve["t"], values) if v is not None]
            check_line(group, observable, [t for t, _ in kept], [v for _, v in kept], x_axis)
            to_y, y_px, _ = axis_map(group, "tick-y")
            to_x, x_px, _ = x_axis
            points = [g for g in group.iter(SVG + "g") if g.get("class") == "measured"]
            expected = measured.get((curve["data"], observable), [])
            check(len(points) == len(expected), "%s: %d points for %d measurements"
                  % (observable, len(points), len(expected)))
            for g, r in zip(points, expected):
                dot = g.find(SVG + "circle")
                check(abs(to_x(float(dot.get("cx"))) - r["t"]) <= x_px * 0.05 and
                      abs(to_y(float(dot.get("cy"))) - r["measured"]) <= y_px * 0.05,
                      "%s: the measurement at t=%g is not at %g" % (observable, r["t"], r["measured"]))
                bar = g.find(SVG + "line")
                ends = sorted(to_y(float(bar.get(k))) for k in ("y1", "y2"))
                check(abs(ends[0] - (r["measured"] - r["sd"])) <= y_px * 0.05 and
                      abs(ends[1] - (r["measured"] + r["sd"])) <= y_px * 0.05,
                      "%s: the error bar at t=%g is not measured +- sd" % (observable, r["t"]))
            bands = [p for p in group.iter(SVG + "path") if p.get("class") == "band"]
            if "low" in curve:
                check(len(bands) == 1, "%s: no band" % observable)
                corners = [tuple(map(float, xy.lstrip("ML").split(",")))
                           for xy in bands[0].get("d").replace(" Z", "").split()]
                low, high = curve["low"][observable], curve["high"][observable]
                ring = [(t, h) for t, h in zip(curve["t"], high)] + \
                       [(t, l) for t, l in reversed(list(zip(curve["t"], low)))]
                check(len(corners) == len(ring), "%s: the band has %d corners for %d" % (observable, len(corners), len(ring)))
                for (px, py), (t, v) in zip(corners, ring):
                    check(abs(to_x(px) - t) <= x_px * 0.05 and abs(to_y(py) - v) <= y_px * 0.05,
                          "%s: the band at t=%g is not at %g" % (observable, t, v))
            else:
                check(not bands, "%s: a band without low and high" % observable)
    for name, p in result["parameters"].items():
        profile = p.get("profile")
        if not profile:
            check("profile-" + name not in found, "a profile of %s without one in the JSON" % name)
            continue
        group = found["profile-" + name]
        x_axis = axis_map(group, "tick-x")
        points = sorted([tuple(q) for q in profile] + [(p["value"], result["chi2"])])
        check_line(group, name, [v for v, _ in points], [c for _, c in points], x_axis)
        to_y, y_px, _ = axis_map(group, "tick-y")
        threshold = [l for l in group.iter(SVG + "line") if l.get("class") == "threshold"]
        level = result["chi2"] + result.get("threshold", 3.84)
        check(len(threshold) == 1 and abs(to_y(float(threshold[0].get("y1"))) - level) <= y_px * 0.05,
              "%s: the threshold is not drawn at %g" % (name, level))
        ends = [l for l in group.iter(SVG + "line") if l.get("class") == "interval-end"]
        to_x, x_px, log = x_axis
        expected = [e for e in p.get("profile_ci95") or [] if e is not None]
        check(len(ends) == len(expected) and all(near(to_x(float(l.get("x1"))), e, x_px, log)
                                                 for l, e in zip(ends, expected)),
              "%s: the interval's ends are not marked at %s" % (name, expected))


def check_fit(fitter, plotter, description, fixture, work):
    folder = os.path.dirname(os.path.abspath(description))
    for name in os.listdir(folder):
        if name.endswith((".toml", ".txt")):
            shutil.copy(os.path.join(folder, name), os.path.join(work, name))
    done = subprocess.run([fitter, os.path.basename(description), "--json", "-q", "--starts", "4",
                           "-o", "fit.json"],
                          # a bound, not a pause: the sanitized build's fit with its
                          # profiles takes minutes on a busy machine
                          cwd=work, capture_output=True, timeout=1200)
    check(done.returncode == 0, "cellbalance-fit: exit %d %r" % (done.returncode, done.stderr))
    shutil.copy(fixture, os.path.join(work, "fixture.json"))
    for name in ("fit.json", "fixture.json"):
        with open(os.path.join(work, name)) as f:
            result = json.load(f)
        for size in ("screen", "single", "double"):
            check_fit_figure(result, draw(plotter, [name, "--size", size], work, size + ".svg"))
    with open(os.path.join(work, "fixture.json")) as f:
        result = json.load(f)
    root = draw(plotter, ["fixture.json"], work)
    shown = words(root)
    check("95% profile-likelihood intervals" in shown, "the intervals' source is not named: " + shown[:300])
    for name, p in result["parameters"].items():
        low, high = ("none" if e is None else "%.4g" % e for e in p["profile_ci95"])
        check(("%s %.4g [%s, %s]" % (name, p["value"], low, high)) in shown,
              "%s: the profile interval is not shown: %s" % (name, shown[:500]))
    check_renders(plotter, ["fit.json"], work, ["time", "measured / fitted"])
    check_renders(plotter, ["fixture.json"], work, ["profile of", "chi-square"])


# ------------------------------------------------------------ limits

NUMBER = re.compile(r'(?<![\w-])(?:x|y|x1|x2|y1|y2|cx|cy|width|height|r)="([^"]*)"')


def check_finite(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check("nan" not in text and "inf" not in text, "%s holds nan or inf" % path)
    for m in NUMBER.finditer(text):
        check(math.isfinite(float(m.group(1).rstrip("m"))), "%s: %s" % (path, m.group(0)))
    for m in re.finditer(r'(?<![\w-])(?:points|d)="([^"]*)"', text):
        for v in re.findall(r"-?[\d.]+(?:e[-+]?\d+)?", m.group(1)):
            check(math.isfinite(float(v)) and abs(float(v)) <= 1e7, "%s: a coordinate %s" % (path, v))


def check_limits(plotter, course, fixture, work):
    # Values at the ends of the doubles' range: every coordinate finite.
    text = course_text(course)
    header, rest = text.split("\n", 1)
    rows = [r.split(",") for r in rest.strip().split("\n")]
    for k, value in enumerate(["1.7e308", "-1.7e308", "1e308"]):
        rows[1 + k][3] = value  # na
        rows[1 + k][2] = value  # U_mV
    with open(os.path.join(work, "extreme.csv"), "w") as f:
        f.write(header + "\n" + "\n".join(",".join(r) for r in rows) + "\n")
    plot(plotter, ["extreme.csv", "-o", "extreme.svg"], work)
    check_finite(os.path.join(work, "extreme.svg"))
    plot(plotter, ["extreme.csv", "-o", "extreme.png"], work)
    with open(fixture) as f:
        result = json.load(f)
    curve = result["curves"][0]
    observable = next(iter(curve["values"]))
    curve["values"][observable][1] = 1.7e308
    curve["values"][observable][2] = -1.7e308
    result["residuals"][0]["measured"] = 1e308
    result["residuals"][0]["sd"] = 1e308
    with open(os.path.join(work, "extreme.json"), "w") as f:
        json.dump(result, f)
    plot(plotter, ["extreme.json", "-o", "extreme-fit.svg"], work)
    check_finite(os.path.join(work, "extreme-fit.svg"))

    # A fit's JSON beyond 1 MB (many starts) is drawn, as the same figure.
    with open(fixture) as f:
        result = json.load(f)
    plot(plotter, ["--title", "x", os.path.abspath(fixture), "-o", "small.svg"], work)
    start = result["starts"][0] if result.get("starts") else {"index": 0, "message": "converged"}
    result["starts"] = [dict(start, index=i) for i in range(2500)]
    with open(os.path.join(work, "large.json"), "w") as f:
        json.dump(result, f, indent=2)
    check(os.path.getsize(os.path.join(work, "large.json")) > 1 << 20, "large.json under 1 MB")
    plot(plotter, ["--title", "x", "large.json", "-o", "large.svg"], work)
    with open(os.path.join(work, "small.svg")) as f, open(os.path.join(work, "large.svg")) as g:
        check(f.read().replace(os.path.abspath(fixture), "large.json") == g.read(),
              "the figure of the large JSON differs")


# ------------------------------------------------------------ the documents' figures

def png_image(path):
    """The image a PNG holds: its header and its decompressed rows."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    pos, header, rows = 8, None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IHDR":
            header = data[pos + 8:pos + 8 + length]
        elif kind == b"IDAT":
            rows += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return header, zlib.decompress(rows)


def png_pixels(path):
    """A PNG's width, height, bytes per pixel and unfiltered rows (8-bit images)."""
    header, raw = png_image(path)
    width, height, depth, colour = struct.unpack(">IIBB", header[:10])
    check(depth == 8, "%s: only 8-bit images are compared" % path)
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                nearest = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + nearest) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def images_alike(a, b):
    """Two figures alike: the same size, and all but a few pixels the same to a small
    difference, so that another build of the same fonts and renderer does not count."""
    if png_image(a) == png_image(b):
        return True
    wa, ha, ca, rows_a = png_pixels(a)
    wb, hb, cb, rows_b = png_pixels(b)
    if (wa, ha, ca) != (wb, hb, cb):
        return False
    differing = 0
    for row_a, row_b in zip(rows_a, rows_b):
        if row_a == row_b:
            continue
        for x in range(0, len(row_a), ca):
            if max(abs(row_a[x + c] - row_b[x + c]) for c in range(ca)) > 32:
                differing += 1
    return differing <= 0.01 * wa * ha


def check_docs(built, docs, *names):
    """The committed figures are the ones this build makes of the examples."""
    stale = []
    for name in names:
        committed = os.path.join(docs, name + ".png")
        if not os.path.exists(committed) or not images_alike(committed,
                                                             os.path.join(built, name + ".png")):
            stale.append(name + ".png")
    check(not stale, "docs/%s differ from what this build makes of the examples: run cmake "
          "--build <build folder> --target docs-figures-update and commit them" % ", ".join(stale))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    work = tempfile.mkdtemp(prefix="cellbalance-plot-")
    try:
        if mode == "results":
            check_results(*args, work)
        elif mode == "results-command-line":
            check_results_command_line(*args, work)
        elif mode == "course":
            check_course(*args, work)
        elif mode == "course-command-line":
            check_course_command_line(*args, work)
        elif mode == "experiment":
            check_experiment(*args, work)
        elif mode == "overlay":
            check_overlay(*args, work)
        elif mode == "steady":
            check_steady(*args, work)
        elif mode == "sweep":
            check_sweep(*args, work)
        elif mode == "fit":
            check_fit(*args, work)
        elif mode == "limits":
            check_limits(*args, work)
        elif mode == "docs":
            check_docs(*args)
        else:
            raise Failure("unknown mode " + mode)
        keep(work, mode + "-" + os.path.splitext(os.path.basename(args[-1]))[0])
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
