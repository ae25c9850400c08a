"""The README and the pages under docs/: every relative link resolves, to a
file and to a heading or anchor where it names one; every option of each
program's --help is on the program's page; and every output a page shows
after an `<!-- output of: COMMAND -->` line (or `<!-- start of the output
of: COMMAND -->`) is what COMMAND prints with this build, a line `...` in the
page standing for any number of lines left out."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("CELLBALANCE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
DOCUMENTS = [SOURCE / "README.md"] + sorted((SOURCE / "docs").glob("*.md"))
PAGES = {"cellbalance": "cellbalance.md", "cellbalance-steady": "steady.md",
         "cellbalance-experiment": "experiment.md", "cellbalance-fit": "fit.md",
         "cellbalance-sweep": "sweep.md", "cellbalance-sensitivity": "sensitivity.md",
         "cellbalance-plot": "plot.md"}
SUBCOMMANDS = {"cellbalance-sweep": ["merge"]}


def without_code(text):
    """The text with fenced blocks and inline code blanked out."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    heading = re.sub(r"[`*_]|<[^>]*>", "", heading.strip().lower())
    heading = re.sub(r"[^\w\- ]", "", heading)
    return heading.replace(" ", "-")


def anchors(path):
    text = path.read_text()
    found, seen = set(), {}
    for heading in re.findall(r"^#+ (.*)$", re.sub(r"^```.*?^```", "", text,
                                                  flags=re.S | re.M), re.M):
        name = slug(heading)
        count = seen.get(name, 0)
        seen[name] = count + 1
        found.add(name if count == 0 else f"{name}-{count}")
    found.update(re.findall(r'<a id="([^"]+)"', text))
    return found


def links(path):
    return re.findall(r"!?\[[^\]]*\]\(([^)\s]+)\)", without_code(path.read_text()))


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_every_relative_link_resolves(document):
    broken = []
    for target in links(document):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        resolved = (document.parent / file).resolve() if file else document
        if not resolved.exists():
            broken.append(f"{target}: no such file")
        elif anchor and resolved.suffix == ".md" and anchor not in anchors(resolved):
            broken.append(f"{target}: no such heading or anchor")
    assert not broken, f"{document.name}: " + "; ".join(broken)


def test_every_page_is_reachable_from_the_readme():
    reached, todo = set(), [SOURCE / "README.md"]
    while todo:
        document = todo.pop()
        if document in reached:
            continue
        reached.add(document)
        for target in links(document):
            file = target.partition("#")[0]
            if file.endswith(".md") and not re.match(r"[a-z]+:", file):
                todo.append((document.parent / file).resolve())
    unreached = sorted(str(page.relative_to(SOURCE)) for page in set(DOCUMENTS) - reached)
    assert not unreached, "no link leads from README.md to " + ", ".join(unreached)


def program(name):
    found = shutil.which(name)
    assert found, f"{name} is not on the PATH the test was given"
    return found


def options(help_text):
    """The option names of a --help text (the first column of Options:)."""
    names = []
    section = help_text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    for line in section.splitlines():
        if re.match(r"  -", line):
            names += line.split()[0].split(",")
    return names


@pytest.mark.parametrize("name", PAGES)
def test_every_option_of_a_program_is_on_its_page(name):
    page = (SOURCE / "docs" / PAGES[name]).read_text()
    missing = []
    for command in [[]] + [[sub] for sub in SUBCOMMANDS.get(name, [])]:
        shown = subprocess.run([program(name), *command, "--help"], capture_output=True,
                               text=True, timeout=60)
        assert shown.returncode == 0, shown.stderr
        for option in options(shown.stdout):
            # -h is --help everywhere; the pages name --help.
            if option == "-h":
                continue
            end = r"(?![\w-])" if option.startswith("--") else r"(?![A-Za-z-])"
            if not re.search(r"(?<![\w-])" + re.escape(option) + end, page):
                missing.append(" ".join([name, *command, option]))
    assert not missing, f"not on docs/{PAGES[name]}: " + ", ".join(missing)


MARKER = re.compile(r"^<!-- (start of the )?output of: (.*?) -->\n```[^\n]*\n(.*?)^```",
                    re.S | re.M)
SHOWN = [(document, m.group(2), m.group(3), bool(m.group(1)))
         for document in DOCUMENTS for m in MARKER.finditer(document.read_text())]


def shows(block, output, prefix):
    """Whether the block's lines are the output's, `...` lines standing for
    any run of lines, and anything after the end where only a prefix is shown."""
    pattern = []
    for line in block.splitlines():
        pattern.append(None if line.strip() == "..." else line.rstrip())
    lines = [line.rstrip() for line in output.replace("\r\n", "\n").split("\n")]
    if lines and lines[-1] == "":
        lines.pop()

    def match(p, o):
        if p == len(pattern):
            return prefix or o == len(lines)
        if pattern[p] is None:
            return any(match(p + 1, skip) for skip in range(o + 1, len(lines) + 1))
        return o < len(lines) and pattern[p] == lines[o] and match(p + 1, o + 1)
    return match(0, 0)


def test_the_pages_show_outputs():
    assert len(SHOWN) >= 3


@pytest.mark.parametrize("document, command, block, prefix", SHOWN,
                         ids=[f"{d.name}: {c}" for d, c, _, _ in SHOWN])
def test_a_shown_output_is_what_the_build_prints(document, command, block, prefix, tmp_path):
    env = dict(os.environ)
    if "python3" in command:
        try:
            import cellbalance  # noqa: F401
        except ImportError as missing:
            pytest.skip(f"the Python package is not built: {missing}")
        # The interpreter the package is built for, whatever python3 comes first.
        (tmp_path / "bin").mkdir()
        (tmp_path / "bin" / "python3").symlink_to(sys.executable)
        env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"
    work = tmp_path / "work"
    shutil.copytree(SOURCE / "examples", work / "examples")
    ran = subprocess.run(["bash", "-c", command], capture_output=True, text=True,
                         cwd=work, env=env, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert shows(block, ran.stdout, prefix), \
        f"{document.name} shows for `{command}`:\n{block}\nbut it prints:\n{ran.stdout}"


def test_the_citation_names_the_version_the_programs_print():
    version = os.environ.get("CELLBALANCE_VERSION")
    if not version:
        pytest.skip("CELLBALANCE_VERSION is not set (run through CTest)")
    cited = re.search(r'^version: "?([^"\n]+)"?$', (SOURCE / "CITATION.cff").read_text(), re.M)
    assert cited and cited[1] == version
    printed = subprocess.run([program("cellbalance"), "--version"], capture_output=True,
                             text=True, timeout=60).stdout
    assert printed.startswith(f"cellbalance {version} (")
