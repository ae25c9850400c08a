"""The studio in headless Chromium, driven by Selenium: what the page shows
and saves is what the programs print for the files it saves."""

import csv
import io
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import Studio, program

BUILD = pathlib.Path(os.environ.get("CELLBALANCE_BUILD_DIR", "."))
WAIT = 60  # seconds, an upper bound for a wait on the page, never a pause


@pytest.fixture(scope="module")
def studio():
    running = Studio()
    yield running
    running.stop()


@pytest.fixture(scope="module")
def downloads():
    with tempfile.TemporaryDirectory() as folder:
        yield pathlib.Path(folder)


@pytest.fixture(scope="module")
def browser(studio, downloads):
    profile = tempfile.mkdtemp(prefix="studio-chromium-")
    options = Options()
    for argument in ["--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1500,1000",
                     f"--user-data-dir={profile}"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
        "profile.default_content_setting_values.automatic_downloads": 1})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    driver.get(studio.url)
    wait_until(driver, "document.body.dataset.ready === 'true'")
    wait_ready(driver, "steady", 0)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait_until(driver, condition):
    WebDriverWait(driver, WAIT).until(lambda d: d.execute_script(f"return {condition};"))


def serial(driver, panel):
    return int(driver.execute_script(f"return document.getElementById('{panel}').dataset.serial"))


def wait_ready(driver, panel, before):
    """Until the panel has drawn an answer after the one numbered `before`."""
    wait_until(driver, f"Number(document.getElementById('{panel}').dataset.serial) > {before} && "
                       f"['ready', 'error'].includes(document.getElementById('{panel}').dataset.state)")
    return driver.execute_script(f"return document.getElementById('{panel}').dataset.state")


def type_into(driver, element_id, text):
    """One input event with the whole new text, as a paste gives."""
    driver.execute_script(
        "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input', {bubbles: true}));", element_id, text)


def show_tab(driver, tab):
    driver.find_element(By.CSS_SELECTOR, f"#tabs button[data-tab={tab}]").click()


def downloaded(downloads, name):
    """The file once Chromium has written it whole; removed from the folder."""
    path = downloads / name
    WebDriverWait(None, WAIT).until(lambda _: path.exists() and not any(
        p.suffix == ".crdownload" for p in downloads.iterdir()))
    content = path.read_bytes()
    path.unlink()
    return content


def save(driver, downloads, button, *names):
    driver.find_element(By.ID, button).click()
    return [downloaded(downloads, name) for name in names]


def run(name, *args, cwd=None):
    ended = subprocess.run([program(name), *map(str, args)], cwd=cwd, capture_output=True,
                           timeout=300)
    assert ended.returncode == 0, (name, args, ended.stderr)
    return ended.stdout


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def test_page_loads_without_console_errors(browser):
    assert console_errors(browser) == []
    assert browser.find_element(By.ID, "field-pk").get_attribute("value") == "0.01"
    assert "pump rate constant, Na mode" in browser.find_element(By.ID, "cell").text


def test_a_changed_constant_gives_the_steady_state_of_the_saved_file(browser, downloads, tmp_path):
    before = serial(browser, "steady")
    type_into(browser, "field-pk", "0.0137")
    assert wait_ready(browser, "steady", before) == "ready"
    shown = browser.execute_script("return window.studio.results.steady")
    (data,) = save(browser, downloads, "cell-download", "datap1.txt")
    (saved,) = save(browser, downloads, "steady-download", "steady.json")
    (tmp_path / "datap1.txt").write_bytes(data)
    printed = run("cellbalance-steady", tmp_path / "datap1.txt", "--json")
    assert json.loads(printed) == shown
    assert saved == printed
    assert browser.find_element(By.CSS_SELECTOR, '#steady-state td[data-key="U_mV"]').text == \
        str(float(f"{shown['state']['U_mV']:.6g}"))


def test_the_run_is_the_simulators_to_the_byte(browser, downloads, tmp_path):
    show_tab(browser, "run")
    before = serial(browser, "run")
    type_into(browser, "field-hp", "77")
    assert wait_ready(browser, "run", before) == "ready"
    results, data = save(browser, downloads, "run-download", "resp1.txt")[0], \
        save(browser, downloads, "run-data-download", "datap1.txt")[0]
    (tmp_path / "datap1.txt").write_bytes(data)
    run("cellbalance", cwd=tmp_path)
    assert (tmp_path / "resp1.txt").read_bytes() == results
    assert browser.execute_script("return window.studio.results.run.results").encode() == results


def test_a_run_that_faults_is_explained(browser):
    show_tab(browser, "run")
    before = serial(browser, "run")
    type_into(browser, "field-kv", "0")
    assert wait_ready(browser, "run", before) == "ready"
    explanation = browser.find_element(By.ID, "run-explanation").text
    assert "BAD INITIAL DATA" in explanation
    before = serial(browser, "run")
    type_into(browser, "field-kv", "1")
    wait_ready(browser, "run", before)


def course_rows(text):
    return list(csv.reader(io.StringIO(text.decode())))


def test_the_course_is_cellbalance_experiments_for_the_saved_protocol(browser, downloads,
                                                                      tmp_path):
    show_tab(browser, "experiment")
    before = serial(browser, "experiment")
    type_into(browser, "stage-1-duration", "200.5")
    assert wait_ready(browser, "experiment", before) == "ready"
    course = browser.execute_script("return window.studio.results.course")
    protocol, data = save(browser, downloads, "protocol-download", "protocol.toml", "datap1.txt")
    (shown_csv,) = save(browser, downloads, "course-download", "protocol.csv")
    (tmp_path / "protocol.toml").write_bytes(protocol)
    (tmp_path / "datap1.txt").write_bytes(data)
    printed = run("cellbalance-experiment", tmp_path / "protocol.toml")
    assert printed == shown_csv
    rows = course_rows(printed)
    header, rows = rows[0], rows[1:]
    assert [float(r[0]) for r in rows] == course["t"]
    for column in ["U_mV", "na", "k", "cl", "VA", "K.PUMPN.in"][:5]:
        index = header.index(column)
        assert [float(r[index]) for r in rows] == course["values"][column], column
    assert [s["name"] for s in course["stages"]] == ["control", "ouabain"]


def test_the_heat_map_holds_the_values_of_cellbalance_sweep(browser, downloads, tmp_path):
    show_tab(browser, "sweep")
    before = serial(browser, "sweep")
    browser.find_element(By.ID, "sweep-start").click()
    assert wait_ready(browser, "sweep", before) == "ready"
    option = browser.execute_script("return window.studio.chartOption('sweep-chart')")
    heat = next(s for s in option["series"] if s["type"] == "heatmap")["data"]
    (shown_csv,) = save(browser, downloads, "sweep-download", "sweep.csv")
    description, data = save(browser, downloads, "sweep-description-download", "sweep.txt",
                             "datap1.txt")
    (tmp_path / "sweep.txt").write_bytes(description)
    (tmp_path / "datap1.txt").write_bytes(data)
    run("cellbalance-sweep", "--steady", "-q", "-j", "2", "-o", tmp_path / "out.csv",
        tmp_path / "datap1.txt", tmp_path / "sweep.txt")
    printed = (tmp_path / "out.csv").read_bytes()
    assert printed == shown_csv
    rows = list(csv.DictReader(io.StringIO(printed.decode())))
    columns = len(option["yAxis"][0]["data"])
    assert len(heat) == len(rows) == 64
    for i, j, value in heat:
        assert float(rows[i * columns + j]["na"]) == value


def test_a_bad_field_shows_the_readers_message(browser):
    before = serial(browser, "steady")
    type_into(browser, "field-pk", "0.01x")
    assert wait_ready(browser, "steady", before) == "error"
    message = browser.find_element(By.CSS_SELECTOR, '#cell .message[data-field="pk"]').text
    assert message == ('datap1.txt line 2, value 15 (pk): "0.01x" is not a number (the '
                       'simulator would stop on it with fault 106)')
    assert "bad" in browser.find_element(By.ID, "field-pk").get_attribute("class")
    # The refusal is the server's 400, which Chromium logs as a failed load.
    assert {e["message"].split(" - ")[0].rsplit("/", 1)[-1] for e in console_errors(browser)} \
        <= {"steady", "run"}
    before = serial(browser, "steady")
    type_into(browser, "field-pk", "0.01")
    assert wait_ready(browser, "steady", before) == "ready"
    assert browser.find_element(By.CSS_SELECTOR, '#cell .message[data-field="pk"]').text == ""


def test_every_chart_exports_png_and_svg(browser, downloads):
    for tab, chart, name in [("run", "steady-chart", "steady-state-fluxes"),
                             ("run", "run-chart", "run"), ("experiment", "course-chart", "course"),
                             ("sweep", "sweep-chart", "sweep")]:
        show_tab(browser, tab)
        buttons = browser.find_elements(By.CSS_SELECTOR, f'.chart-tools[data-chart="{chart}"] button')
        buttons[0].click()
        assert downloaded(downloads, f"{name}.png").startswith(b"\x89PNG\r\n\x1a\n")
        buttons[1].click()
        root = ElementTree.fromstring(downloaded(downloads, f"{name}.svg"))
        assert root.tag.endswith("svg")
        assert len(list(root.iter())) > 50, name


def slide(driver, slider, position):
    driver.execute_script(
        "const s = document.getElementById(arguments[0]); s.value = String(arguments[1]);"
        "s.dispatchEvent(new Event('input', {bubbles: true}));", slider, position)


def timings(driver, panel, kind, inputs):
    """The input-to-redraw times of `panel` over `inputs` (callables that
    each fire one input event)."""
    driver.execute_script(f"window.studio.timings.{kind}.length = 0")
    for fire in inputs:
        before = serial(driver, panel)
        fire()
        wait_ready(driver, panel, before)
    return driver.execute_script(f"return window.studio.timings.{kind}")


def figures(times):
    times = sorted(times)
    return {"runs": len(times), "median_ms": round(statistics.median(times), 1),
            "p95_ms": round(times[int(0.95 * (len(times) - 1))], 1)}


def test_benchmark_input_to_redrawn_chart(browser):
    """From an input event to the redrawn chart: the steady state after a
    slider of the Cell panel, alone in view and beside the Run panel, which
    recomputes too; a course of 1000 time units after an edit of its
    protocol, and after a slider, with the steady state beside it. Reported,
    not judged: a benchmark."""
    beta = [lambda p=p: slide(browser, "slider-beta", p) for p in range(300, 700, 10)]
    show_tab(browser, "sweep")
    steady_alone = timings(browser, "steady", "steady", beta)
    show_tab(browser, "run")
    steady_with_run = timings(browser, "steady", "steady", beta)

    show_tab(browser, "experiment")
    before = serial(browser, "experiment")
    type_into(browser, "stage-1-duration", "970")
    wait_ready(browser, "experiment", before)
    assert browser.execute_script("return window.studio.results.course.stages.at(-1).end") == 1000
    edits = [lambda d=d: type_into(browser, "stage-1-duration", str(970 + d / 8))
             for d in range(1, 21)]
    course_alone = timings(browser, "experiment", "course", edits)
    pk = [lambda p=p: slide(browser, "slider-pk", p) for p in range(300, 700, 20)]
    course_with_steady = timings(browser, "experiment", "course", pk)

    report = {"steady": figures(steady_alone), "steady_beside_run": figures(steady_with_run),
              "course_1000": figures(course_alone),
              "course_1000_after_a_cell_slider": figures(course_with_steady)}
    print("studio benchmark:", json.dumps(report))
    (BUILD / "studio").mkdir(exist_ok=True)
    (BUILD / "studio" / "benchmark.json").write_text(json.dumps(report, indent=2) + "\n")


def test_screenshot_for_the_readme(browser, studio):
    """The README's first picture: the page as it opens, with the example's
    ouabain experiment in view."""
    browser.set_window_size(1500, 1250)
    browser.get(studio.url)
    wait_until(browser, "document.body.dataset.ready === 'true'")
    wait_ready(browser, "steady", 0)
    show_tab(browser, "experiment")
    wait_ready(browser, "experiment", 0)
    browser.execute_script("window.scrollTo(0, 0)")
    (BUILD / "studio").mkdir(exist_ok=True)
    assert browser.save_screenshot(str(BUILD / "studio" / "studio.png"))
    assert console_errors(browser) == []


TABLE = pathlib.Path(__file__).resolve().parent / "data" / "ouabain_measurements.csv"


def test_a_fit_from_an_uploaded_table_is_cellbalance_fits(browser, downloads, tmp_path):
    """The example's measurements as a spreadsheet's long table, the ouabain
    protocol loaded into the Experiment panel, three constants chosen: the
    fit JSON and the fitted data file are cellbalance-fit's for the files the
    panel saves."""
    from conftest import SOURCE
    show_tab(browser, "experiment")
    before = serial(browser, "experiment")
    browser.find_element(By.ID, "protocol-upload").send_keys(str(SOURCE / "examples" / "ouabain.toml"))
    assert wait_ready(browser, "experiment", before) == "ready"
    show_tab(browser, "fit")
    browser.find_element(By.ID, "fit-upload").send_keys(str(TABLE))
    wait_until(browser, f"document.getElementById('fit-table-name').textContent === '{TABLE.name}'")
    for name, low, high in [("beta", "0.001", "1"), ("pk", "1e-4", "0.1"), ("pna", "1e-5", "0.01")]:
        type_into(browser, f"fit-low-{name}", low)
        type_into(browser, f"fit-high-{name}", high)
        browser.find_element(By.ID, f"fit-use-{name}").click()
    type_into(browser, "fit-starts", "6")
    before = serial(browser, "fit")
    browser.find_element(By.ID, "fit-start").click()
    assert wait_ready(browser, "fit", before) == "ready"
    (shown_json,) = save(browser, downloads, "fit-download", "fit.json")
    (fitted,) = save(browser, downloads, "fit-data-download", "fitted.txt")
    names = ["fit.toml", TABLE.name, "datap1.txt", "ouabain.toml"]
    for name, content in zip(names, save(browser, downloads, "fit-files-download", *names)):
        (tmp_path / name).write_bytes(content)
    printed = run("cellbalance-fit", "fit.toml", "--json", "--starts", "6", "--seed", "1",
                  "--write-data", "fitted.txt", cwd=tmp_path)
    assert printed == shown_json
    assert (tmp_path / "fitted.txt").read_bytes() == fitted
    fit = json.loads(printed)
    assert set(fit["parameters"]) == {"beta", "pk", "pna"}
    shown_rows = browser.find_elements(By.CSS_SELECTOR, "#fit-parameters tr[data-constant]")
    assert [r.get_attribute("data-constant") for r in shown_rows] == ["beta", "pk", "pna"]
    (report,) = save(browser, downloads, "fit-report-download", "fit.txt")
    assert report == run("cellbalance-fit", "fit.toml", "--starts", "6", "-q", cwd=tmp_path)
    assert browser.execute_script("return document.getElementById('fit-report').textContent") \
        == report.decode()
    # Each constant's profile drawn with its interval's ends where it has them.
    drawn = {s["name"]: s["data"] for s in
             browser.execute_script("return window.studio.chartOption('fit-profile-chart').series")}
    level = fit["chi2"] + fit["threshold"]
    for name in ["beta", "pk", "pna"]:
        p = fit["parameters"][name]
        assert drawn[f"{name} profile"] == p["profile"]
        assert drawn[f"{name} 95% interval"] == [[end, level] for end in p["profile_ci95"]
                                                 if end is not None]

    # A long fit stopped from the page says how far it came.
    type_into(browser, "fit-starts", "256")
    before = serial(browser, "fit")
    browser.find_element(By.ID, "fit-start").click()
    wait_until(browser, "!document.getElementById('fit-stop').disabled")
    browser.find_element(By.ID, "fit-stop").click()
    assert wait_ready(browser, "fit", before) == "error"
    message = browser.find_element(By.CSS_SELECTOR, "#fit .panel-message").text
    assert message.startswith("The fit was stopped after ") and message.endswith("of 256 starts.")
    assert console_errors(browser) == []
