#!/usr/bin/env bash
# The figure tests render SVG to PNG with rsvg-convert and check the SVG with
# python3's XML parser; install what is missing.
set -euo pipefail
need=()
command -v rsvg-convert >/dev/null || need+=(librsvg2-bin)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
