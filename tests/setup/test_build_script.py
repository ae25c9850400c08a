"""./build.sh: which packages it installs and how, and when it configures.

The script runs from a copy of itself and the package list, with stand-ins
for apt-get, dpkg-query, id, sudo, cmake and ctest that log their calls;
the PATH holds nothing else, so no real package manager or build is
reached."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("CELLBALANCE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
LIST = SOURCE / "tools" / "debian-packages"
TOOLS = ["bash", "awk", "sed", "grep", "paste", "dirname", "env", "cat"]


def groups():
    """{group: (commands, packages)} as the list states them."""
    found, current = {}, None
    for line in LIST.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            name, *commands = line.split()
            current = name.strip("[]")
            found[current] = (commands, [])
        elif line:
            found[current][1].append(line)
    return found


def packages_for(command):
    return [p for commands, packages in groups().values() if command in commands
            for p in packages]


class Machine:
    """A folder with the script, its list and the stand-ins."""

    def __init__(self, root, uid=0, installed=(), removed=(), sudo=True, apt_fails=False,
                 cache=None):
        self.root = root
        self.log = root / "calls.log"
        (root / "tools").mkdir()
        shutil.copy(SOURCE / "build.sh", root / "build.sh")
        shutil.copy(LIST, root / "tools" / "debian-packages")
        bin_dir = root / "bin"
        bin_dir.mkdir()
        for tool in TOOLS:
            (bin_dir / tool).symlink_to(shutil.which(tool))

        def stand_in(name, body):
            (bin_dir / name).write_text("#!/bin/bash\n" + body)
            (bin_dir / name).chmod(0o755)
        def logged(name):
            return (f'echo "{name} ${{DEBIAN_FRONTEND:+DEBIAN_FRONTEND=$DEBIAN_FRONTEND }}$*"'
                    f' >> {self.log}\n')
        stand_in("id", f"echo {uid}\n")
        # Installed packages are "ii"; a removed one that left its configuration
        # behind is "rc", and missing as much as one never installed.
        def status_of(packages, status):
            return (f'case " {" ".join(packages)} " in *" ${{@: -1}} "*) '
                    f'echo -n "{status} "; exit;; esac\n')
        stand_in("dpkg-query", status_of(installed, "ii") + status_of(removed, "rc") + "exit 1\n")
        stand_in("apt-get", logged("apt-get") + ("exit 100\n" if apt_fails else ""))
        if sudo:
            stand_in("sudo", logged("sudo") + 'exec "$@"\n')
        stand_in("cmake", logged("cmake"))
        stand_in("ctest", logged("ctest"))
        if cache is not None:
            (root / "build" / "release").mkdir(parents=True)
            (root / "build" / "release" / "CMakeCache.txt").write_text(cache)
        self.env = {"PATH": str(bin_dir), "HOME": str(root)}

    def run(self, *args):
        ended = subprocess.run(["bash", str(self.root / "build.sh"), *args], env=self.env,
                               capture_output=True, text=True, timeout=60)
        calls = self.log.read_text().splitlines() if self.log.exists() else []
        return ended, calls


def test_the_list_serves_the_commands():
    found = groups()
    for name, (commands, packages) in found.items():
        assert commands and packages, f"group {name} needs commands and packages"
        assert set(commands) <= {"example", "test", "ci"}, name
        for package in packages:
            assert re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", package), package
    example, test, ci = (set(packages_for(c)) for c in ("example", "test", "ci"))
    assert example <= test <= ci
    # Ninja (the presets' generator) and git (--version) are not recommended
    # by anything else: with --no-install-recommends they must be named.
    assert {"cmake", "ninja-build", "g++", "git", "python3-numpy"} <= example
    assert {"libgtest-dev", "python3-pytest", "dpkg-dev", "file", "snakemake"} <= test


def test_nothing_missing_installs_nothing(tmp_path):
    machine = Machine(tmp_path, installed=packages_for("ci"))
    ended, calls = machine.run("packages", "ci")
    assert (ended.returncode, ended.stdout, calls) == (0, "", [])


SOME = ["cmake", "ninja-build", "git"]


@pytest.mark.parametrize("uid, sudo, prefix", [(0, False, ""), (1000, True, "sudo ")],
                         ids=["root", "sudo"])
def test_the_missing_packages_are_named_then_installed(tmp_path, uid, sudo, prefix):
    wanted = packages_for("example")
    machine = Machine(tmp_path, uid=uid, sudo=sudo, removed=["git"],
                      installed=[p for p in wanted if p not in SOME])
    ended, calls = machine.run("packages", "example")
    assert ended.returncode == 0, ended.stderr
    assert ended.stdout.startswith(
        f"== installing 3 Debian packages{' through sudo' if sudo else ''}: {' '.join(SOME)}\n")
    apt = [call.split(" ", 1)[1] for call in calls if call.startswith("apt-get")]
    assert apt == ["update",
                   "DEBIAN_FRONTEND=noninteractive install -y --no-install-recommends "
                   + " ".join(SOME)]
    assert sum(call.startswith("sudo ") for call in calls) == (2 if prefix else 0)


@pytest.mark.parametrize("uid, sudo, apt_fails", [(1000, False, False), (0, False, True)],
                         ids=["no-root-no-sudo", "apt-fails"])
def test_where_it_cannot_install_it_gives_the_line_to_run(tmp_path, uid, sudo, apt_fails):
    machine = Machine(tmp_path, uid=uid, sudo=sudo, apt_fails=apt_fails,
                      installed=[p for p in packages_for("example") if p not in SOME])
    ended, calls = machine.run("example")
    assert ended.returncode == 1
    assert ("  apt-get update && apt-get install -y --no-install-recommends "
            + " ".join(SOME) + "\n") in ended.stderr
    assert not [call for call in calls if call.startswith(("cmake", "ctest"))]
    if not apt_fails:
        assert calls == []


TESTS_ON = "CELLBALANCE_TESTS:BOOL=ON\n"
TESTS_OFF = "CELLBALANCE_TESTS:BOOL=OFF\n"


@pytest.mark.parametrize("command, cache, missing, expected", [
    ("example", None, [], ["cmake --preset release", "cmake --build --preset run-example"]),
    ("example", TESTS_OFF, [], ["cmake --build --preset run-example"]),
    ("example", TESTS_ON, [], ["cmake --build --preset run-example"]),
    ("example", TESTS_OFF, ["git"], ["cmake -S . -B build/release",
                                     "cmake --build --preset run-example"]),
    ("test", None, [], ["cmake --preset release -DCELLBALANCE_TESTS=ON",
                        "cmake --build --preset release", "ctest --preset release"]),
    ("test", TESTS_OFF, [], ["cmake -S . -B build/release -DCELLBALANCE_TESTS=ON",
                             "cmake --build --preset release", "ctest --preset release"]),
    ("test", TESTS_ON, [], ["cmake --build --preset release", "ctest --preset release"]),
    ("test", TESTS_ON, ["mypy"], ["cmake -S . -B build/release -DCELLBALANCE_TESTS=ON",
                                  "cmake --build --preset release", "ctest --preset release"]),
], ids=["example-new", "example-again", "example-after-test", "example-new-package",
        "test-new", "test-after-example", "test-again", "test-new-package"])
def test_it_configures_only_a_new_tree_or_after_installing(tmp_path, command, cache, missing,
                                                           expected):
    machine = Machine(tmp_path, cache=cache,
                      installed=[p for p in packages_for(command) if p not in missing])
    ended, calls = machine.run(command)
    assert ended.returncode == 0, ended.stderr
    assert [call for call in calls if call.startswith(("cmake", "ctest"))] == expected


@pytest.mark.parametrize("args", [[], ["packages"], ["packages", "nonsense"], ["example", "x"],
                                  ["bogus"]])
def test_bad_usage_is_status_2_and_touches_nothing(tmp_path, args):
    machine = Machine(tmp_path)
    ended, calls = machine.run(*args)
    assert ended.returncode == 2 and calls == []
