#!/usr/bin/env python3
"""Checks cellbalance-plot on a real results file or time course.

usage: check_figure.py figure|png|command-line SIMULATOR PLOTTER DATAFILE
       check_figure.py course-figure|course-png|course-command-line PLOTTER CSV

The simulator runs DATAFILE in a fresh folder and the plotter draws its
resp1.txt. "figure" parses the SVG as XML and checks every plotted point and
bar against the values of the table, read here with patterns of their own;
"png" renders the SVG with rsvg-convert (exit 77, a skip, when it is not
installed); "command-line" checks the defaults and the errors. The course
modes do the same for a time-course CSV, read here with Python's csv module.
Set PLOT_KEEP_DIR to keep the SVG and PNG files for a look.
"""

import csv
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
SKIP = 77

# A number of a fixed-width field with d decimals, padded or pushed wide.
def field(d):
    return r" *-?\d+" + (r"\.\d{%d}" % d if d else "")

MU = "(?:0|%s)" % field(1)
ROW = re.compile("^(%s)(%s)(%s)(%s)(%s)(%s)(%s)((?:%s){4})((?:%s){4})$" % (
    field(0), field(1), field(1), field(1), field(3), field(1), field(2), MU, field(5)))
FLUX_ROW = re.compile(r"^\*            (Na |K  |Li |Cl )((?:%s){10})$" % field(4))
LOW = re.compile(r"^LOW SODIUM  t=(%s)  na=(%s)$" % (field(4), field(4)))
PATHWAYS = ["PUMPN", "PUMPL", "Channel", "NC", "LC", "LN", "NN", "KC", "NKCC", "LKCC"]
IONS = ["Na", "K", "Li", "Cl"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def numbers(text, d):
    return [float(v) for v in re.findall(field(d), text)]


def read_table(text):
    """The complete trajectory rows, pathway tables and low-sodium line."""
    rows, tables, low = [], [], None
    for line in text.split("\r\n"):
        m = ROW.match(line)
        if m:
            t, u, na, k, l, cl, va = (float(m.group(i)) for i in range(1, 8))
            rows.append({"t": t, "U": u, "na": na, "k": k, "l": l, "cl": cl, "(V/A)*1000": va})
            continue
        if re.match(r"^\*        (Net_flux|Influx|Efflux)", line):
            tables.append({})
        m = FLUX_ROW.match(line)
        if m:
            tables[-1][m.group(1).strip()] = numbers(m.group(2), 4)
        m = LOW.match(line)
        if m:
            low = (float(m.group(1)), float(m.group(2)))
    tables = [t for t in tables if len(t) == 4]
    return rows, tables, low


def run_case(simulator, plotter, data, work):
    shutil.copy(data, os.path.join(work, "datap1.txt"))
    subprocess.run([simulator], cwd=work, stderr=subprocess.DEVNULL, check=False)
    with open(os.path.join(work, "resp1.txt"), "rb") as f:
        text = f.read().decode("latin-1")
    done = subprocess.run([plotter, "resp1.txt", "-o", "run.svg"], cwd=work,
                          capture_output=True, text=True)
    check(done.returncode == 0, "plotter failed (%d): %s" % (done.returncode, done.stderr))
    return text, os.path.join(work, "run.svg")


def axis_map(group, cls):
    """Data value of a pixel position, from the tick labels of one axis."""
    ticks = [(float(t.get("data-at")), float(t.text)) for t in group.iter(SVG + "text")
             if t.get("class") == cls]
    check(len(ticks) >= 2, "%s: fewer than two %s ticks" % (group.get("data-panel"), cls))
    (p0, v0), (p1, v1) = ticks[0], ticks[-1]
    per_pixel = (v1 - v0) / (p1 - p0)
    for p, v in ticks:
        check(abs(v0 + (p - p0) * per_pixel - v) <= abs(per_pixel) * 0.05,
              "%s: tick %g is not on a linear axis" % (group.get("data-panel"), v))
    return (lambda p: v0 + (p - p0) * per_pixel), abs(per_pixel)


def panels(root):
    return {g.get("data-panel"): g for g in root.iter(SVG + "g") if g.get("data-panel")}


def check_series(panel, name, rows, column):
    to_x, x_px = axis_map(panel, "tick-x")
    to_y, y_px = axis_map(panel, "tick-y")
    lines = [p for p in panel.iter(SVG + "polyline") if p.get("data-series") == column]
    check(len(lines) == 1, "%s: no single series %s" % (name, column))
    points = [tuple(map(float, xy.split(","))) for xy in lines[0].get("points").split()]
    check(len(points) == len(rows), "%s %s: %d points for %d rows"
          % (name, column, len(points), len(rows)))
    for i, ((px, py), row) in enumerate(zip(points, rows)):
        # The table rounds t; the figure may show the unrounded time.
        check(abs(to_x(px) - row["t"]) <= 0.5 + x_px * 0.05,
              "%s %s row %d: t %g plotted at %g" % (name, column, i, row["t"], to_x(px)))
        check(abs(to_y(py) - row[column]) <= y_px * 0.05,
              "%s %s row %d: %g plotted at %g" % (name, column, i, row[column], to_y(py)))
    xs = [to_x(px) for px, _ in points]
    check(xs == sorted(xs), "%s: times go backwards" % name)


def check_bars(panel, ion, tables):
    to_y, y_px = axis_map(panel, "tick-y")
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


def check_figure(text, svg_path):
    root = ET.parse(svg_path).getroot()  # well-formed XML, or an exception
    check(root.tag == SVG + "svg", "root element is not svg")
    rows, tables, low = read_table(text)
    found = panels(root)
    series = {"potential": ["U"], "concentrations": ["na", "k", "cl"], "lithium": ["l"],
              "volume": ["(V/A)*1000"]}
    for name, columns in series.items():
        check(name in found, "no panel " + name)
        for column in columns:
            if rows:
                check_series(found[name], name, rows, column)
            else:
                check(not list(found[name].iter(SVG + "polyline")), name + ": points without rows")
    if tables:
        for ion in IONS:
            check_bars(found["flux-" + ion], ion, tables)
    else:
        check("flux-Na" not in found, "bars drawn without pathway tables")

    words = " ".join("".join(t.itertext()) for t in root.iter(SVG + "text"))
    for marker in ["BAD INITIAL DATA", "diapazon not found", "LOW SODIUM"]:
        check((marker in text) == (marker in words), "figure and file disagree on " + marker)
    if low:
        marks = [g for g in found["concentrations"].iter(SVG + "g") if g.get("class") == "low-sodium"]
        check(len(marks) == 1, "LOW SODIUM not marked on the Na curve")
        circle = marks[0].find(SVG + "circle")
        to_x, x_px = axis_map(found["concentrations"], "tick-x")
        to_y, y_px = axis_map(found["concentrations"], "tick-y")
        check(abs(to_x(float(circle.get("cx"))) - low[0]) <= x_px * 0.05 and
              abs(to_y(float(circle.get("cy"))) - low[1]) <= y_px * 0.05,
              "LOW SODIUM mark is not at t=%g na=%g" % low)
    if rows and not text.endswith("\r\n"):
        check("stops at line" in words, "a file cut inside a line is not reported")
    # Concentrations are never negative: their axes start at 0 unless a
    # value is below it.
    for name, columns in [("concentrations", ["na", "k", "cl"]), ("lithium", ["l"])]:
        values = [row[c] for row in rows for c in columns]
        ticks = [float(t.text) for t in found[name].iter(SVG + "text") if t.get("class") == "tick-y"]
        if values and min(values) >= 0:
            check(ticks and min(ticks) == 0, "%s: the axis starts at %s, not at 0"
                  % (name, min(ticks) if ticks else "?"))


def check_png(svg_path):
    renderer = shutil.which("rsvg-convert")
    if renderer is None:
        print("rsvg-convert is not installed (librsvg2-bin): PNG rendering skipped")
        sys.exit(SKIP)
    png = svg_path[:-4] + ".png"
    done = subprocess.run([renderer, "-o", png, svg_path], capture_output=True, text=True)
    check(done.returncode == 0 and not done.stderr.strip(),
          "rsvg-convert failed (%d): %s" % (done.returncode, done.stderr))
    with open(png, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "rsvg-convert wrote no PNG")
    width = int.from_bytes(head[16:20], "big")
    check(width >= 1000, "PNG only %d pixels wide" % width)


def check_command_line(simulator, plotter, data, work):
    text, _ = run_case(simulator, plotter, data, work)
    os.remove(os.path.join(work, "run.svg"))
    done = subprocess.run([plotter], cwd=work, capture_output=True, text=True)
    check(done.returncode == 0 and os.path.exists(os.path.join(work, "run.svg")),
          "no run.svg from resp1.txt by default: " + done.stderr)

    def error_of(args, expected):
        done = subprocess.run([plotter] + args, cwd=work, capture_output=True, text=True)
        lines = done.stderr.splitlines()
        check(done.returncode == 2, "%s: exit %d, not 2" % (args, done.returncode))
        check(len(lines) >= 1 and expected in lines[0], "%s: error %r" % (args, done.stderr))
        return lines

    lines = text.split("\r\n")
    broken = dict(enumerate(lines))
    broken[4] = broken[4].replace(".", ",", 1)  # line 5, a trajectory row
    with open(os.path.join(work, "broken.txt"), "w", newline="") as f:
        f.write("\r\n".join(broken[i] for i in range(len(lines))))
    for args, expected in [(["broken.txt"], "broken.txt:5:"),
                           (["missing.txt"], "missing.txt"),
                           (["-x"], "-x"),
                           (["--jobs=2"], "--jobs"),
                           (["resp1.txt", "-o"], "--output"),
                           (["resp1.txt", "other.txt"], "other.txt"),
                           (["/dev/zero"], "larger than 1 MB"),
                           ([work], "is a directory")]:
        got = error_of(args, expected)
        check(len(got) == 1, "%s: the error is not one line: %r" % (args, got))

    for args in (["--help"], ["--version"]):
        done = subprocess.run([plotter] + args, cwd=work, capture_output=True, text=True)
        check(done.returncode == 0 and done.stdout and not done.stderr,
              "%s: exit %d, %r" % (args, done.returncode, done.stderr))
    check(subprocess.run([plotter, "--version"], capture_output=True, text=True).stdout
          .startswith("cellbalance-plot "), "--version does not name the program")

    # "-" reads standard input; the figure is that of the file.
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
    # the figure must still be well-formed XML.
    odd = os.path.join(os.fsencode(work), b"r\xff\xfe<&\x01>.txt")
    shutil.copy(os.path.join(work, "resp1.txt"), odd)
    done = subprocess.run([plotter, odd, "-o", "odd.svg"], cwd=work, capture_output=True)
    check(done.returncode == 0, "odd name: exit %d, %r" % (done.returncode, done.stderr))
    root = ET.parse(os.path.join(work, "odd.svg")).getroot()
    words = " ".join("".join(t.itertext()) for t in root.iter(SVG + "text"))
    check("r\\xFF\\xFE<&\\x01>.txt" in words, "the odd name is not shown escaped: " + words[:300])


# ---------------------------------------------------------------- courses

COURSE_VALUES = {"U_mV": "U_mV", "na": "na", "k": "k", "cl": "cl", "l": "l", "(V/A)*1000": "VA"}
COURSE_PANELS = {"potential": ["U_mV"], "concentrations": ["na", "k", "cl"], "lithium": ["l"],
                 "volume": ["(V/A)*1000"]}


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
        row["(V/A)*1000"] = row["VA"] * 1000
    stages = []
    for i, row in enumerate(rows):
        if i == 0 or row["t"] == rows[i - 1]["t"]:
            stages.append((row["stage"], []))
        stages[-1][1].append(row)
    return header, rows, stages, cut


def run_course(plotter, data, work):
    name = os.path.basename(data)
    if os.path.dirname(os.path.abspath(data)) != os.path.abspath(work):
        shutil.copy(data, os.path.join(work, name))
    with open(data, encoding="utf-8", newline="") as f:
        text = f.read()
    svg = os.path.splitext(name)[0] + ".svg"
    done = subprocess.run([plotter, name, "-o", svg], cwd=work, capture_output=True, text=True)
    check(done.returncode == 0, "plotter failed (%d): %s" % (done.returncode, done.stderr))
    check(not done.stderr, "the plotter wrote to standard error: " + done.stderr)
    return text, os.path.join(work, svg)


def check_course_figure(text, svg_path, name):
    root = ET.parse(svg_path).getroot()  # well-formed XML, or an exception
    check(root.tag == SVG + "svg", "root element is not svg")
    header, rows, stages, cut = read_course(text)
    title = "".join(root.find(SVG + "title").itertext())
    check(name in title, "the title does not name the file: " + title)
    if rows:
        count = "%d stage%s" % (len(stages), "" if len(stages) == 1 else "s")
        check(title.endswith(count), "the title does not give %s: %s" % (count, title))
    words = " ".join("".join(t.itertext()) for t in root.iter(SVG + "text"))
    check(cut == ("stops inside" in words), "figure and file disagree on a cut last line")
    if "Na.PUMPN.in" in header:
        check("pathway columns not drawn" in words, "pathway columns not mentioned")

    found = panels(root)
    boundaries = [rows[i]["t"] for i in range(1, len(rows)) if rows[i]["t"] == rows[i - 1]["t"]]
    for panel, columns in COURSE_PANELS.items():
        check(panel in found, "no panel " + panel)
        group = found[panel]
        if not rows:
            check(not list(group.iter(SVG + "polyline")), panel + ": points without rows")
            continue
        to_x, x_px = axis_map(group, "tick-x")
        to_y, y_px = axis_map(group, "tick-y")
        lines = [l for l in group.iter(SVG + "line") if l.get("class") == "boundary"]
        check(len(lines) == len(boundaries), "%s: %d boundary lines for %d boundaries"
              % (panel, len(lines), len(boundaries)))
        for line, t in zip(lines, boundaries):
            check(abs(to_x(float(line.get("x1"))) - t) <= x_px * 0.05,
                  "%s: the boundary at t=%g is drawn at %g" % (panel, t, to_x(float(line.get("x1")))))
        for column in columns:
            polylines = [p for p in group.iter(SVG + "polyline") if p.get("data-series") == column]
            check(len(polylines) == 1, "%s: no single series %s" % (panel, column))
            points = [tuple(map(float, xy.split(","))) for xy in polylines[0].get("points").split()]
            check(len(points) == len(rows), "%s %s: %d points for %d rows"
                  % (panel, column, len(points), len(rows)))
            for (px, py), row in zip(points, rows):
                check(abs(to_x(px) - row["t"]) <= x_px * 0.05 and
                      abs(to_y(py) - row[column]) <= y_px * 0.05,
                      "%s %s line %d: t %g, %g plotted at t %g, %g"
                      % (panel, column, row["line"], row["t"], row[column], to_x(px), to_y(py)))
            # A boundary is a jump: both its points stand at one x.
            for i in range(1, len(rows)):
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
            edges = {row["line"] for _, stage in stages for row in (stage[0], stage[-1])}
            check(edges <= tipped, "%s %s: rows at the stage edges without a tooltip"
                  % (panel, column))
        if panel in ("concentrations", "lithium"):
            ticks = [float(t.text) for t in group.iter(SVG + "text") if t.get("class") == "tick-y"]
            if min(row[c] for row in rows for c in columns) >= 0:
                check(min(ticks) == 0, "%s: the axis starts at %g, not at 0" % (panel, min(ticks)))

    # The stage names, in order, each over the stretch its rows cover.
    named = [g for g in root.iter(SVG + "g") if g.get("class") == "stage"]
    check([g.get("data-stage") for g in named] == [as_shown(n) for n, _ in stages],
          "stage names %r, the file's %r" % ([g.get("data-stage") for g in named],
                                             [n for n, _ in stages]))
    to_x, x_px = axis_map(found["potential"], "tick-x") if rows else (None, None)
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
        shown = g.find(SVG + "text")
        if shown is not None:
            label = shown.text.rstrip("\u2026")
            check(as_shown(stage_name).startswith(label),
                  "stage %r is labelled %r" % (stage_name, shown.text))
    band = [l for g in root.iter(SVG + "g") if g.get("class") == "stages"
            for l in g.iter(SVG + "line") if l.get("class") == "boundary"]
    check(len(band) == len(boundaries), "%d boundaries in the stage band for %d"
          % (len(band), len(boundaries)))


def check_course_command_line(plotter, data, work):
    text, svg_path = run_course(plotter, data, work)
    name = os.path.basename(data)
    lines = text.split("\n")

    def write(file_name, content):
        with open(os.path.join(work, file_name), "w", encoding="utf-8", newline="") as f:
            f.write(content)

    def error_of(args, expected):
        done = subprocess.run([plotter] + args, cwd=work, capture_output=True, text=True)
        got = done.stderr.splitlines()
        check(done.returncode == 2, "%s: exit %d, not 2" % (args, done.returncode))
        check(len(got) == 1 and expected in got[0], "%s: error %r" % (args, done.stderr))

    def edited(line, change):
        changed = list(lines)
        changed[line - 1] = change(changed[line - 1])
        return "\n".join(changed)

    cases = [
        ("fields.csv", edited(5, lambda l: l.rsplit(",", 1)[0]),
         "fields.csv:5: %d fields" % (lines[0].count(","))),
        ("number.csv", edited(4, lambda l: l.replace(",", ",x", 3)), "number.csv:4: U_mV is"),
        ("backwards.csv", "\n".join(lines[:4] + [lines[2]] + lines[4:]),
         "backwards.csv:5: t is"),
        ("header.csv", edited(1, lambda l: l.replace("U_mV", "U")), "header.csv:1: column 3"),
    ]
    for file_name, content, expected in cases:
        write(file_name, content)
        error_of([file_name, "-o", "never.svg"], expected)
        check(not os.path.exists(os.path.join(work, "never.svg")), file_name + ": a figure was written")

    # A long course is read past the results file's cap; a longer one than
    # the course cap is not.
    header, rows = lines[0], [l for l in lines[1:] if l]
    if text.endswith("\n"):
        body = rows
        # Each repeat starts at the time the last ended: a boundary.
        span = float(rows[-1].split(",", 1)[0])
        repeats = (1 << 20) // len(text) + 2
        long_rows = []
        for k in range(repeats):
            for row in body:
                t, rest = row.split(",", 1)
                long_rows.append("%r,%s" % (float(t) + k * span, rest))
        write("long.csv", header + "\n" + "\n".join(long_rows) + "\n")
        check(os.path.getsize(os.path.join(work, "long.csv")) > 1 << 20, "long.csv under 1 MB")
        long_text, long_svg = run_course(plotter, os.path.join(work, "long.csv"), work)
        check_course_figure(long_text, long_svg, "long.csv")
    with open(os.path.join(work, "huge.csv"), "wb") as f:
        f.write((header + "\n").encode())
        f.write(b"0" * ((64 << 20) + 1))
    error_of(["huge.csv"], "larger than 64 MB")

    # "-" reads standard input; the figure is that of the file.
    with open(os.path.join(work, name), "rb") as f:
        done = subprocess.run([plotter, "-", "-o", "stdin.svg"], cwd=work, stdin=f,
                              capture_output=True)
    check(done.returncode == 0, "-: exit %d, %r" % (done.returncode, done.stderr))
    with open(svg_path, encoding="utf-8") as f:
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



def main():
    mode = sys.argv[1]
    work = tempfile.mkdtemp(prefix="cellbalance-plot-")
    try:
        if mode.startswith("course"):
            plotter, data = sys.argv[2:4]
            case = os.path.splitext(os.path.basename(data))[0]
        else:
            simulator, plotter, data = sys.argv[2:5]
            case = os.path.basename(os.path.dirname(os.path.abspath(data)))
        if mode == "command-line":
            check_command_line(simulator, plotter, data, work)
        elif mode == "course-command-line":
            check_course_command_line(plotter, data, work)
        else:
            if mode.startswith("course"):
                text, svg_path = run_course(plotter, data, work)
            else:
                text, svg_path = run_case(simulator, plotter, data, work)
            if mode == "figure":
                check_figure(text, svg_path)
            elif mode == "course-figure":
                check_course_figure(text, svg_path, os.path.basename(data))
            else:
                check_png(svg_path)
            keep = os.environ.get("PLOT_KEEP_DIR")
            if keep:
                for ext in (".svg", ".png"):
                    if os.path.exists(svg_path[:-4] + ext):
                        shutil.copy(svg_path[:-4] + ext, os.path.join(keep, case + ext))
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
