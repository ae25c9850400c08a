#!/usr/bin/env bash
# Fuzzes the data file reader and the whole run for a minute from the seed
# corpus. Any crash, hang, checker report or broken property fails CI; the
# input that caused it is printed in hex.
set -euo pipefail
cd "$(dirname "$0")/../.."

./build.sh packages fuzz

build=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCELLBALANCE_FUZZ=ON -DCELLBALANCE_TESTS=OFF >/dev/null
cmake --build "$build" --target cellbalance_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/findings"
cp fuzz/corpus/* "$work/corpus/"
status=0
"$build/fuzz/cellbalance_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 \
  -max_len=4096 -dict=fuzz/datap1.dict -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "$work/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  for finding in "$work"/findings/*; do
    [ -e "$finding" ] || continue
    echo "finding $(basename "$finding"):"
    od -An -tx1 -v "$finding"
  done
  exit "$status"
fi
