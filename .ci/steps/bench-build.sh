#!/usr/bin/env bash
# The benchmarks are run by hand, but they must keep building, and the
# peers they are measured against must keep giving this program's answers
# (built where SUNDIALS is installed).
set -euo pipefail
cmake --workflow --preset bench
if [ -f build/bench/bench/peers/CTestTestfile.cmake ]; then
  ctest --test-dir build/bench/bench/peers --output-on-failure
fi
