"""Runs one pytest file for CTest; exits 77 (skipped) where pytest or NumPy are missing."""

import sys


def main() -> int:
    for module, package in (("numpy", "python3-numpy"), ("pytest", "python3-pytest")):
        try:
            __import__(module)
        except ImportError:
            print(f"skipped: {module} is not installed for {sys.executable} "
                  f"(Debian: apt-get install {package})")
            return 77
    import pytest
    return pytest.main(["-q", "-p", "no:cacheprovider", "-rs", *sys.argv[1:]])


# A process pool's spawned worker imports this file again, and must not run the tests.
if __name__ == "__main__":
    sys.exit(main())
