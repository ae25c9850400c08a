#!/usr/bin/env bash
# The studio's browser tests drive Debian's Chromium headless through its
# driver with Selenium; install what is missing.
set -euo pipefail
need=()
for package in chromium chromium-driver python3-selenium python3-pytest; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
