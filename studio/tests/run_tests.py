"""Runs the studio's pytest files for CTest; exits 77 (skipped) with the
reason where what a test needs is missing: pytest, or, for the browser
tests, Selenium, Chromium and its driver, and the name localhost."""

import shutil
import socket
import sys


def missing(browser):
    needs = [("pytest", "python3-pytest")]
    if browser:
        needs.append(("selenium", "python3-selenium"))
    for module, package in needs:
        try:
            __import__(module)
        except ImportError:
            return f"{module} is not installed for {sys.executable} (Debian: {package})"
    if browser:
        for command, package in (("chromium", "chromium"), ("chromedriver", "chromium-driver")):
            if not shutil.which(command):
                return f"{command} is not installed (Debian: {package})"
        # The driver and Selenium reach each other and the browser by this
        # name; a bare root (debootstrap's) has no /etc/hosts to give it.
        try:
            socket.getaddrinfo("localhost", None)
        except OSError:
            return ("the name localhost does not resolve on this machine (no line for it in "
                    "/etc/hosts), and Chromium's driver reaches the browser by it")
    return None


def main() -> int:
    tests = sys.argv[1:]
    reason = missing(any("browser" in t for t in tests))
    if reason:
        print(f"skipped: {reason}")
        return 77
    import pytest
    return pytest.main(["-q", "-p", "no:cacheprovider", "-rs", *tests])


if __name__ == "__main__":
    sys.exit(main())
