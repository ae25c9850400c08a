#!/usr/bin/env bash
# The Python package: pybind11, the headers of Debian's python3 and NumPy to
# build it, pytest to test it; matplotlib, pandas and tqdm for the tutorial's
# figure, to_pandas() and the sweep's progress bar; mypy for the type check of
# the stub and the tutorial. Install what is missing.
set -euo pipefail
need=()
for package in pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pytest \
               python3-matplotlib python3-pandas python3-tqdm mypy; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
