#!/usr/bin/env bash
# The installed workflow on a one-node Slurm cluster that the test makes and
# ends (label cluster, left out of the test presets). Here it must run: a
# missing package or a machine that cannot start the daemons fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
CELLBALANCE_REQUIRE_CLUSTER=1 ctest --test-dir build/dev -L cluster --output-on-failure
