#!/usr/bin/env bash
# The cluster test makes a one-node Slurm cluster: slurmctld, slurmd and the
# clients with munge, and ip for its namespace's loopback (Snakemake comes
# with the sweep's setup). Install what is missing.
set -euo pipefail
need=()
for package in slurm-wlm munge iproute2; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
