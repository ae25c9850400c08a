#!/usr/bin/env bash
# Rewrites the saved answers of every case from the given simulator build.
# Review the differences (git diff) before committing them: a saved answer
# that changes is a change of the program's output.
set -euo pipefail
bin=$(realpath "${1:?usage: regenerate.sh path/to/cellbalance}")
cd "$(dirname "$0")"
for case_dir in */; do
  case_dir=${case_dir%/}
  work=$(mktemp -d)
  cp "$case_dir/datap1.txt" "$work/"
  status=0
  (cd "$work" && "$bin" 2>console.txt) || status=$?
  cp "$work/resp1.txt" "$case_dir/expected_resp1.txt" 2>/dev/null || : >"$case_dir/expected_resp1.txt"
  cp "$work/console.txt" "$case_dir/expected_console.txt"
  echo "$status" >"$case_dir/expected_status"
  rm -rf "$work"
done
