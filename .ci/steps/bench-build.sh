#!/usr/bin/env bash
# The benchmarks are run by hand, but they must keep building.
set -euo pipefail
cmake --workflow --preset bench
