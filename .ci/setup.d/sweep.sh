#!/usr/bin/env bash
# The sweep's workflow test runs Snakemake; install it only when missing.
set -euo pipefail
if ! command -v snakemake >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends snakemake
fi
