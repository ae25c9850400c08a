#!/usr/bin/env bash
# Sets up, builds and runs cellbalance on Debian in one command:
#
#   ./build.sh example     build the programs and run the bundled example
#   ./build.sh test        build the programs and the tests and run them
#   ./build.sh packages NAME...
#                          only install the packages of these commands
#                          (example, test, ci) or groups (see below)
#
# First it installs the Debian packages that tools/debian-packages lists for
# the command and that are missing: with apt-get as root, through sudo
# otherwise, or it stops with the line to run. Both commands build the one
# tree build/release (the tests are added to it), which is configured only
# when it is new or packages were just installed.
set -euo pipefail
cd "$(dirname "$0")"
LIST=tools/debian-packages

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  echo "Groups: $(awk '/^\[/ { sub(/^\[/, "", $1); sub(/\]$/, "", $1); printf "%s ", $1 }' "$LIST")"
  exit "$1"
}

# The packages of a command or a group, in the order listed.
packages_of() {
  awk -v want="$1" '
    /^\[/ { name = $1; gsub(/[][]/, "", name); on = (name == want)
            for (i = 2; i <= NF; i++) if ($i == want) on = 1
            next }
    { sub(/#.*/, "") }
    on && NF { print $1 }' "$LIST"
}

known() {
  awk -v want="$1" '/^\[/ { name = $1; gsub(/[][]/, "", name)
                            if (name == want) found = 1
                            for (i = 2; i <= NF; i++) if ($i == want) found = 1 }
                    END { exit !found }' "$LIST"
}

INSTALLED_NOW=no
install_packages() {
  local name package missing=() wanted=()
  for name in "$@"; do
    known "$name" || { echo "build.sh: no command or group \"$name\" in $LIST" >&2; exit 2; }
    mapfile -t -O "${#wanted[@]}" wanted < <(packages_of "$name")
  done
  if ! command -v dpkg-query >/dev/null; then
    echo "build.sh: not a Debian system; make sure the equivalents of these are installed:"
    printf '  %s\n' "$(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++' | paste -sd' ')"
    return 0
  fi
  for package in $(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++'); do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0

  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  local run_as=()
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then
      run_as=(sudo)
    else
      echo "build.sh: these Debian packages are missing: ${missing[*]}" >&2
      echo "Install them as root, then run this again:" >&2
      echo "  apt-get update && ${install[*]}" >&2
      exit 1
    fi
  fi
  echo "== installing ${#missing[@]} Debian packages${run_as:+ through sudo}: ${missing[*]}"
  if ! "${run_as[@]}" apt-get update || ! "${run_as[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"; then
    echo "build.sh: the packages could not be installed; as root, run:" >&2
    echo "  apt-get update && ${install[*]}" >&2
    exit 1
  fi
  INSTALLED_NOW=yes
}

TREE=build/release
configure() {  # configure [-DCELLBALANCE_TESTS=ON]
  if [ ! -f "$TREE/CMakeCache.txt" ]; then
    cmake --preset release "$@"
  elif [ "$INSTALLED_NOW" = yes ] || { [ $# -gt 0 ] && ! grep -qx 'CELLBALANCE_TESTS:BOOL=ON' "$TREE/CMakeCache.txt"; }; then
    # New packages or the tests added: the tree looks again, keeping its settings.
    cmake -S . -B "$TREE" "$@"
  fi
}

[ $# -gt 0 ] || usage 2
case $1 in
  example)
    [ $# -eq 1 ] || usage 2
    install_packages example
    configure
    cmake --build --preset run-example
    ;;
  test)
    [ $# -eq 1 ] || usage 2
    install_packages test
    configure -DCELLBALANCE_TESTS=ON
    cmake --build --preset release
    ctest --preset release
    ;;
  packages)
    shift
    [ $# -gt 0 ] || usage 2
    install_packages "$@"
    ;;
  -h | --help) usage 0 ;;
  *) usage 2 ;;
esac
