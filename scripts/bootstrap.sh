#!/usr/bin/env bash
# Prepare a machine to build and run _libquorl: the Debian package whose
# headers it is built with, a virtual environment with the build and test dependencies, and the
# module itself built and installed into that environment (unless BUILD=0,
# for callers that build it their own way).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
DEBS="libarmadillo-dev"

missing=()
for pkg in $DEBS; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "bootstrap: installing ${missing[*]} with apt-get"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bootstrap: the Debian packages ${missing[*]} are missing; install them as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q -r requirements-dev.txt
[ "${BUILD:-1}" = 0 ] && exit 0
"$VENV/bin/python" -m pip install -q --no-build-isolation \
  -Cbuild-dir="build/$(basename "$VENV")" .
