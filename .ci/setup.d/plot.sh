#!/usr/bin/env bash
# The figure tests read the PNGs and PDFs that cellbalance-plot renders back
# with pdfinfo and pdftotext and check the SVG with python3's XML parser;
# install what is missing.
set -euo pipefail
need=()
command -v pdfinfo >/dev/null && command -v pdftotext >/dev/null || need+=(poppler-utils)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
