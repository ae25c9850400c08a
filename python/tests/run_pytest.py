"""Runs one pytest file for CTest; exits 77 (skipped) where pytest or NumPy are missing."""

import sys

for module, package in (("numpy", "python3-numpy"), ("pytest", "python3-pytest")):
    try:
        __import__(module)
    except ImportError:
        print(f"skipped: {module} is not installed for {sys.executable} "
              f"(Debian: apt-get install {package})")
        sys.exit(77)

import pytest  # noqa: E402

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-rs", *sys.argv[1:]]))
