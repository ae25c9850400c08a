#!/usr/bin/env bash
# The install test packs a .deb and reads it back: cpack's library
# dependencies need dpkg-shlibdeps, and both come with dpkg-dev.
set -euo pipefail
if ! command -v dpkg-shlibdeps >/dev/null || ! command -v dpkg-deb >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends dpkg-dev
fi
