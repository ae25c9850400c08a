"""The studio's server from outside, on loopback: who it answers, the limits
of what it computes, and many requests at once."""

import concurrent.futures
import json
import os
import pathlib
import socket
import stat
import subprocess
import sys

import pytest

from conftest import SOURCE, Studio, example_cell, program

CASES = sorted(p for p in (SOURCE / "tests" / "data" / "e2e").iterdir()
               if (p / "expected_resp1.txt").exists())

PATHS = [("GET", "/"), ("GET", "/index.html"), ("GET", "/js/main.js"), ("GET", "/api/names"),
         ("GET", "/no/such/page"), ("POST", "/api/steady"), ("POST", "/api/sweep")]


def test_no_token_is_refused_on_every_path(studio):
    for method, path in PATHS:
        status, _, answer = studio.request(method, path, b"{}" if method == "POST" else None,
                                           token=False)
        assert status == 401, (method, path)
        assert "token" in answer["error"]
        wrong = studio.request(method, path, None, token=False,
                               headers={"X-Studio-Token": "0" * len(studio.token),
                                        "Cookie": f"cellbalance_studio_{studio.port}=x"})
        assert wrong[0] == 401, (method, path)


def test_foreign_host_is_refused_before_anything_else(studio):
    for host in ["evil.example", f"evil.example:{studio.port}", f"127.0.0.1:{studio.port + 1}",
                 f"127.0.0.2:{studio.port}"]:
        for method, path in PATHS:
            status, _, _ = studio.request(method, path, None, headers={"Host": host})
            assert status == 403, (host, method, path)


def test_foreign_origin_may_not_post(studio):
    cell = example_cell(studio)
    for origin in ["http://evil.example", f"http://localhost.evil.example:{studio.port}", "null"]:
        status, _, answer = studio.post("/api/steady", {"cell": cell}, headers={"Origin": origin})
        assert status == 403, origin
    status, _, answer = studio.post("/api/steady", {"cell": cell},
                                    headers={"Origin": f"http://127.0.0.1:{studio.port}"})
    assert status == 200 and answer["converged"]


def test_first_visit_trades_the_token_for_a_cookie(studio):
    status, headers, _ = studio.request("GET", f"/?token={studio.token}", token=False)
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, _, page = studio.request("GET", "/", token=False,
                                     headers={"Cookie": cookie.split(";")[0]})
    assert status == 200 and b"cellbalance studio" in page


def test_a_declared_body_over_the_limit_is_refused_unread(studio):
    """The answer comes before a byte of the body is sent, and the server
    closes the connection instead of reading on."""
    with socket.create_connection((studio.host, studio.port), timeout=30) as connection:
        connection.sendall((f"POST /api/steady HTTP/1.1\r\nHost: {studio.host}:{studio.port}\r\n"
                            f"X-Studio-Token: {studio.token}\r\nContent-Type: application/json\r\n"
                            f"Content-Length: {64 << 20}\r\n\r\n").encode())
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 413 ")
    assert b"over the limit of 16 MB" in answer
    assert studio.request("GET", "/api/names")[0] == 200


def test_bad_input_gets_a_message_and_the_server_goes_on(studio):
    cell = example_cell(studio)
    bad_cell = {**cell, "values": {**cell["values"], "pk": "0.01x"}}
    cases = [
        ("/api/steady", b"{not json", 400, ""),
        ("/api/steady", [1, 2], 400, ""),
        ("/api/steady", {"cell": bad_cell}, 400, "cell"),
        ("/api/steady", {}, 400, "cell"),
        ("/api/experiment", {"cell": cell, "protocol": {"stages": [{"duration": -1}]}}, 400,
         "stages.0.duration"),
        ("/api/experiment", {"cell": cell, "fluxes": ["K.PUMP.in"],
                             "protocol": {"stages": [{"duration": 1}]}}, 400, "fluxes"),
        ("/api/cell/read", {"text": "header\n1 2 x\n"}, 400, "file"),
        ("/api/cell/read", {"text": "x" * ((8 << 20) + 1)}, 413, "file"),
        ("/api/protocol/read", {"text": "[[stage]]\nduration = -1\n"}, 400, "protocol"),
        ("/api/nothing", {"cell": cell}, 404, ""),
    ]
    for path, body, status, field in cases:
        got, _, answer = studio.post(path, body)
        assert got == status, (path, body, answer)
        assert answer["error"], (path, answer)
        if field:
            assert answer["field"] == field, (path, answer)
    status, _, answer = studio.post("/api/steady", {"cell": bad_cell})
    assert answer["fields"]["pk"].startswith('datap1.txt line 2, value 15 (pk): "0.01x" is not '
                                             'a number')
    assert studio.post("/api/steady", {"cell": cell})[0] == 200


def test_sweeps_courses_and_stages_beyond_the_limits_are_refused(studio):
    cell = example_cell(studio)
    _, _, names = studio.request("GET", "/api/names")
    limits = names["limits"]
    axis = {"field": "beta", "kind": "lin", "from": "0.01", "to": "0.1"}
    status, _, answer = studio.post("/api/sweep", {"cell": cell, "axes": [
        {**axis, "count": 201}, {**axis, "field": "pk", "count": 200}]})
    assert status == 400 and answer["field"] == "axes.1.count"
    assert f"at most {limits['sweep_variants']}" in answer["error"]
    status, _, answer = studio.post("/api/sweep", {"cell": cell, "axes": [
        {**axis, "count": 2}, {**axis, "field": "pk", "count": 2}, {**axis, "field": "pna",
                                                                    "count": 2}]})
    assert status == 400 and "one or two constants" in answer["error"]
    status, _, answer = studio.post("/api/experiment", {"cell": cell, "protocol": {
        "sample": 0.02, "stages": [{"duration": 1001}]}})
    assert status == 400 and answer["field"] == "sample"
    assert "50051 rows" in answer["error"] and "at most 50000" in answer["error"]
    assert limits["course_rows"] == 50000
    status, _, answer = studio.post("/api/experiment/files", {"cell": cell, "pathways": True,
                                                              "protocol": {"stages": [
                                                                  {"duration": 10000}]}})
    assert status == 400 and answer["field"] == "pathways"
    status, _, answer = studio.post("/api/experiment", {"cell": cell, "protocol": {
        "stages": [{"duration": 0}] * (limits["stages"] + 1)}})
    assert status == 400 and answer["field"] == "stages"


def test_many_requests_at_once_are_each_answered_or_stopped(studio):
    """200 courses at once, 40 pages of five calls each: a newer call of a
    page stops its older ones, which answer that they stopped. Then the
    server still answers, and a second and third such round leave its memory
    where the first left it."""
    cell = example_cell(studio)
    body = {"cell": cell, "protocol": {"sample": 0.5, "stages": [
        {"name": "control", "duration": 100}, {"name": "ouabain", "duration": 400,
                                              "set": {"beta": 0, "alpha": 0}}]}}

    def one(k):
        return studio.post("/api/experiment", body, headers={"X-Studio-Client": f"page-{k % 40}"})

    def round_of_200():
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            answers = list(pool.map(one, range(200)))
        done = [a for a in answers if a[0] == 200]
        stopped = [a for a in answers if a[0] == 409 and a[2].get("stopped")]
        assert len(done) + len(stopped) == 200, {a[0] for a in answers}
        assert len(done) >= 40  # each page's last call is never stopped
        for answer in done:
            assert answer[2]["end"] == "complete" and len(answer[2]["t"]) == 1002
        return len(stopped)

    round_of_200()
    first = studio.resident_kb()
    for _ in range(2):
        round_of_200()
    if not os.environ.get("CELLBALANCE_SANITIZED"):
        assert studio.resident_kb() - first < 20_000, "memory grows with each round"
    assert studio.request("GET", "/api/names")[0] == 200


def test_the_run_of_every_saved_case_is_the_simulators(studio):
    """The Run panel's answer for each saved case: resp1.txt to the byte, the
    exit status and the console line the simulator gives; a data file the
    simulator stops on is refused with the reader's message."""
    assert len(CASES) > 10
    for case in CASES:
        status = int((case / "expected_status").read_text())
        got, _, answer = studio.post("/api/cell/read", {"text": (case / "datap1.txt").read_text(
            encoding="latin-1"), "name": "datap1.txt"})
        if got != 200:
            assert status == 106 and f"fault {status}" in answer["error"], case.name
            continue
        got, _, run = studio.post("/api/run", {"cell": answer["cell"]})
        assert got == 200, (case.name, run)
        assert run["results"].encode("latin-1") == (case / "expected_resp1.txt").read_bytes(), \
            case.name
        assert run["status"] == status, case.name
        assert run["console"].encode() == (case / "expected_console.txt").read_bytes(), case.name
        if status != 0:
            assert f"status {status}" in run["explanation"], (case.name, run["explanation"])
        if run["end"] == "diapazon not found":
            assert "no potential at which the net current" in run["explanation"]


def test_another_address_is_served_with_a_warning():
    """--host: 127.0.0.2 is on loopback too, and its own name is the Host it
    answers to."""
    studio = Studio("--host", "127.0.0.2")
    try:
        assert studio.host == "127.0.0.2"
        assert studio.request("GET", "/api/names")[0] == 200
        status, _, _ = studio.request("GET", "/api/names",
                                      headers={"Host": f"127.0.0.1:{studio.port}"})
        assert status == 403
    finally:
        errors = studio.stop()
    assert "anyone who can reach this port and has the address's token" in errors


def test_the_browser_gets_the_address_as_one_argument(tmp_path):
    """$BROWSER runs without a shell: its words are the program and its
    arguments, %s the address; a ';' is a character like any other."""
    record = tmp_path / "argv"
    os.mkfifo(record)
    browser = tmp_path / "browser"
    browser.write_text(f"#!{sys.executable}\nimport sys\n"
                       f"open({str(record)!r}, 'w').write(repr(sys.argv[1:]))\n")
    browser.chmod(browser.stat().st_mode | stat.S_IEXEC)
    planted = tmp_path / "planted"
    process = subprocess.Popen([program("cellbalance-studio")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "BROWSER": f"{browser} -a;touch {planted} %s"})
    try:
        url = process.stdout.readline().strip()
        with open(record) as fifo:  # waits for the browser to write
            argv = fifo.read()
        assert argv == repr(["-a;touch", str(planted), url])
        assert not planted.exists()
    finally:
        process.terminate()
        process.communicate(timeout=30)


def test_files_named_are_loaded_into_the_page(tmp_path):
    """A protocol brings its stages, and its base file as the cell when no
    data file is named; a data file named beside it is the cell instead."""
    studio = Studio(str(SOURCE / "examples" / "ouabain.toml"))
    try:
        _, _, initial = studio.request("GET", "/api/initial")
    finally:
        studio.stop()
    assert studio.process.returncode == 130
    assert [s["name"] for s in initial["protocol"]["stages"]] == ["ouabain"]
    assert initial["protocol"]["stages"][0]["set"] == {"alpha": 0, "beta": 0}
    assert initial["cell"]["values"]["pk"] == "0.01"

    other = tmp_path / "cell.txt"
    other.write_bytes((SOURCE / "examples" / "datap1.txt").read_bytes().replace(b" 0.01\r\n",
                                                                              b" 0.02\r\n", 1))
    studio = Studio(str(SOURCE / "examples" / "ouabain.toml"), str(other))
    try:
        _, _, initial = studio.request("GET", "/api/initial")
    finally:
        studio.stop()
    assert initial["cell"]["values"]["pk"] == "0.02" and initial["cell_name"] == "cell.txt"


def test_a_fit_file_named_is_the_fit_panels_fit(tmp_path):
    """The example fit file (measurements written as keys) comes into the
    page as its base cell, its protocol, its constants and bounds and its
    measurements as one table; fitted there, it is cellbalance-fit's fit of
    the file itself. A table named alone is the Fit panel's table."""
    studio = Studio(str(SOURCE / "examples" / "fit.toml"), str(TABLE))
    try:
        _, _, initial = studio.request("GET", "/api/initial")
        assert initial["fit_table"] == {"name": TABLE.name, "text": TABLE.read_text()}
    finally:
        studio.stop()
    studio = Studio(str(SOURCE / "examples" / "fit.toml"))
    try:
        _, _, initial = studio.request("GET", "/api/initial")
        assert initial["protocol_name"] == "ouabain.toml" and initial["cell_name"] == "datap1.txt"
        fit = {"constants": initial["fit"]["constants"], "table": initial["fit_table"],
               "starts": 4, "seed": 1, "profile": False}
        status, _, answer = studio.post("/api/fit", {"cell": initial["cell"],
                                                     "protocol": initial["protocol"], "fit": fit})
        assert status == 202, answer
        _, _, answer = studio.job_end(answer['job'])
        assert answer["status"] == 200, answer
    finally:
        studio.stop()
    shown = answer["result"]["fit"]
    printed = json.loads(subprocess.run(
        [program("cellbalance-fit"), "fit.toml", "--json", "--starts", "4", "--no-profile", "-q"],
        cwd=SOURCE / "examples", capture_output=True, check=True, timeout=120).stdout)
    assert [c["name"] for c in fit["constants"]] == list(printed["parameters"])
    for key in ["chi2", "dof", "parameters", "correlation", "starts"]:
        assert shown[key] == printed[key], key
    strip = lambda rows: [{k: v for k, v in r.items() if k != "line"} for r in rows]
    assert strip(shown["residuals"]) == strip(printed["residuals"])


def test_a_file_that_cannot_be_read_stops_the_start(tmp_path):
    bad = tmp_path / "datap1.txt"
    bad.write_bytes(b"header\r\n140 5 110 x\r\n")
    odd = tmp_path / "odd.toml"
    odd.write_text('colour = "red"\n[[stage]]\nduration = 1\n')
    fit = tmp_path / "fit.toml"
    fit.write_text('fit = { na0 = [1, 2] }\nbase = "datap1.txt"\n')
    for files, words in [([str(bad)], 'value 4 (l0): "x" is not a number'),
                         ([str(tmp_path / "none.txt")], "none.txt: cannot be read"),
                         ([str(odd)], "unknown key"),
                         ([str(fit)], "fit.toml: no data ([[data]] tables of measurements)")]:
        ended = subprocess.run([program("cellbalance-studio"), "--no-browser", *files],
                               capture_output=True, text=True, timeout=60)
        assert ended.returncode == 2, files
        assert ended.stdout == ""
        assert words in ended.stderr, ended.stderr


def test_a_port_in_use_is_a_runtime_failure(studio):
    ended = subprocess.run([program("cellbalance-studio"), "--no-browser", "--port",
                            str(studio.port)], capture_output=True, text=True, timeout=60)
    assert ended.returncode == 1 and ended.stdout == ""
    assert f"cannot listen on 127.0.0.1:{studio.port}" in ended.stderr


def test_a_sweep_marks_the_variants_without_a_steady_state(studio, tmp_path):
    """gamma 0 describes no cell the model can balance: that variant has its
    reason and no values; the rows are cellbalance-sweep --steady's."""
    cell = example_cell(studio)
    status, _, answer = studio.post("/api/sweep", {"cell": cell, "axes": [
        {"field": "gamma", "kind": "lin", "from": "0", "to": "2", "count": 5}]})
    assert status == 202
    job = answer["job"]
    status, _, answer = studio.job_end(job)
    assert status == 200 and answer["state"] == "done" and answer["status"] == 200, answer
    result = answer["result"]
    assert result["values"]["converged"][0] == "no" and result["values"]["na"][0] is None
    assert result["errors"]["0"] and set(result["errors"]) == {"0"}
    assert all(c == "yes" for c in result["values"]["converged"][1:])
    files = {name: studio.request("GET", f"/api/jobs/{job}/files/{name}")[2]["text"]
             for name in ["sweep.csv", "sweep.txt", "datap1.txt"]}
    assert files["sweep.txt"] == "gamma lin 0 2 5\n"
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    subprocess.run([program("cellbalance-sweep"), "--steady", "-q", "-o", tmp_path / "out.csv",
                    tmp_path / "datap1.txt", tmp_path / "sweep.txt"], check=True, timeout=120)
    assert (tmp_path / "out.csv").read_text() == files["sweep.csv"]


TABLE = pathlib.Path(__file__).resolve().parent / "data" / "ouabain_measurements.csv"


def fit_request(studio, **fit):
    """The example cell, the ouabain protocol and the test's table, with
    beta and pk fitted unless `fit` says otherwise."""
    status, _, protocol = studio.post("/api/protocol/read", {
        "text": (SOURCE / "examples" / "ouabain.toml").read_text(), "name": "ouabain.toml"})
    assert status == 200, protocol
    body = {"constants": [{"name": "beta", "low": 0.001, "high": 1},
                          {"name": "pk", "low": 1e-4, "high": 0.1}],
            "table": {"name": TABLE.name, "text": TABLE.read_text()}, "starts": 4, "seed": 1}
    body.update(fit)
    return {"cell": example_cell(studio), "protocol": protocol["protocol"], "fit": body}


def test_a_fit_gives_cellbalance_fits_report_and_data_file(studio, tmp_path):
    """The report and fitted data file of a fit run by the studio are those
    cellbalance-fit writes for the files the studio saves."""
    request = fit_request(studio)
    status, _, answer = studio.post("/api/fit", request)
    assert status == 202, answer
    job = answer["job"]
    status, _, answer = studio.job_end(job)
    assert answer["state"] == "done" and answer["status"] == 200, answer
    assert answer["result"]["command"] == "cellbalance-fit fit.toml --json --starts 4 --seed 1"
    shown = {name: studio.request("GET", f"/api/jobs/{job}/files/{name}")[2]["text"]
             for name in ["fit.txt", "fitted.txt"]}
    status, _, files = studio.post("/api/fit/files", request)
    assert status == 200 and set(files["files"]) == {"fit.toml", TABLE.name, "datap1.txt",
                                                      "ouabain.toml"}
    for name, text in files["files"].items():
        (tmp_path / name).write_bytes(text.encode())
    report = subprocess.run([program("cellbalance-fit"), "fit.toml", "--starts", "4", "-q",
                             "--write-data", "fitted.txt"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120, check=True).stdout
    assert report == shown["fit.txt"] == answer["result"]["report"]
    assert (tmp_path / "fitted.txt").read_bytes() == shown["fitted.txt"].encode()


def test_a_fits_bad_input_is_refused_beside_its_field(studio):
    table = TABLE.read_text()
    cases = [
        ({"constants": [{"name": "na0", "low": 1, "high": 2}]}, "fit.constants.na0",
         "cannot be fitted"),
        ({"constants": [{"name": "pk", "low": 0.1, "high": 0.01}]}, "fit.constants.pk",
         "low bound must be below"),
        ({"constants": [{"name": "pk", "low": 0, "high": 0.01}]}, "fit.constants.pk", "above 0"),
        ({"constants": [{"name": "pk", "low": "x", "high": 0.01}]}, "fit.constants.pk",
         "must be numbers"),
        ({"starts": 257}, "fit.starts", "from 1 to 256"),
        ({"constants": [1]}, "fit.constants", "{name, low, high}"),
        ({"profile": "yes"}, "fit.profile", "true or false"),
        ({"table": {"name": 7, "text": table}, "constants": [{"name": "pk", "low": 1,
                                                               "high": 0.1}]},
         "fit.constants.pk", "low bound must be below"),
        ({"table": None}, "fit.table", "load a table"),
        ({"table": {"name": "m.csv", "text": table.replace("137.5", "x")}}, "fit.table",
         "m.csv:3:4"),
        ({"table": {"name": "m.csv", "text": table.replace("steady,,k,", "steady,,kk,")}},
         "fit.table", "kk"),
        ({"table": {"name": "m.csv", "text": table + "other.toml,30,na,32,3\n"}}, "fit.table",
         "studio fits one"),
    ]
    for fit, field, words in cases:
        status, _, answer = studio.post("/api/fit", fit_request(studio, **fit))
        assert 400 <= status < 500 and answer["field"] == field, (fit, answer)
        assert words in answer["error"], (fit, answer)
    status, _, answer = studio.post("/api/fit", fit_request(studio))
    assert status == 202


def test_a_fit_stops_from_the_page(studio):
    """A stop ends the fit at its next start; a newer fit of the same page
    stops the one it replaces; the server keeps serving."""
    for stop in ["request", "newer fit"]:
        status, _, answer = studio.post("/api/fit", fit_request(studio, starts=256))
        assert status == 202, answer
        job = answer["job"]
        if stop == "request":
            assert studio.post(f"/api/jobs/{job}/stop", {})[0] == 200
            status, _, answer = studio.job_end(job)
            assert answer["state"] == "done" and answer["status"] == 409, answer
            assert answer["result"]["stopped"]
            progress = answer["result"]["progress"]
            assert progress["what"] == "starts" and progress["done"] < 256, progress
        else:
            status, _, answer = studio.post("/api/fit", fit_request(studio, starts=1))
            assert status == 202
            assert studio.request("GET", f"/api/jobs/{job}")[0] == 404
            status, _, answer = studio.job_end(answer['job'])
            assert answer["status"] == 200 and len(answer["result"]["fit"]["starts"]) == 1
