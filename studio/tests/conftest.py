"""The studio of this build, started for a test: its address from the first
line it prints, and the programs it is compared with (paths set by CTest)."""

import http.client
import json
import os
import pathlib
import subprocess
import urllib.parse

import pytest

SOURCE = pathlib.Path(os.environ.get("CELLBALANCE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
EXAMPLE = SOURCE / "examples" / "datap1.txt"


def program(name):
    path = os.environ.get("CELLBALANCE_" + name.upper().replace("-", "_") + "_BIN")
    if not path:
        pytest.skip(f"the path of {name} is not set (run the tests through CTest)")
    return path


class Studio:
    """A running cellbalance-studio: its address, token and process."""

    def __init__(self, *files):
        self.process = subprocess.Popen([program("cellbalance-studio"), "--no-browser", *files],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url:
            raise AssertionError(f"the studio printed no address: {self.process.stderr.read()}")
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, headers, parsed JSON or bytes) of one request."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=60)
        sent = {"Host": f"{self.host}:{self.port}"}
        if token:
            sent["X-Studio-Token"] = self.token
        sent.update(headers or {})
        data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
        connection.request(method, path, body=data, headers=sent)
        response = connection.getresponse()
        content = response.read()
        connection.close()
        if response.getheader("Content-Type", "").startswith("application/json"):
            content = json.loads(content)
        return response.status, dict(response.getheaders()), content

    def post(self, path, body, **kwargs):
        return self.request("POST", path, body, **kwargs)

    def job_end(self, job):
        """(status, headers, answer) of a job once it has ended: each ?wait
        returns at its end or after half a minute, so ask again until then."""
        while True:
            status, headers, answer = self.request("GET", f"/api/jobs/{job}?wait")
            if status != 200 or answer.get("state") == "done":
                return status, headers, answer

    def resident_kb(self):
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self):
        """Ends the server; what it wrote on standard error."""
        self.process.terminate()
        _, errors = self.process.communicate(timeout=30)
        return errors


@pytest.fixture
def studio():
    running = Studio()
    yield running
    running.stop()


def example_cell(studio):
    """The example data file as the page's cell, read by the server."""
    status, _, answer = studio.post("/api/cell/read", {"text": EXAMPLE.read_text(),
                                                       "name": "datap1.txt"})
    assert status == 200, answer
    return answer["cell"]
