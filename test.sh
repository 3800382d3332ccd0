#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to ctest (e.g. -L http).
set -euo pipefail
cd "$(dirname "$0")"
scripts/bootstrap test
cmake --preset dev >/dev/null
cmake --build build/dev -j2
# The Windows engine, run under Wine by the tests labelled "windows".
cmake --preset windows >/dev/null
cmake --build build/windows -j2
ctest --preset dev -j2 "$@"
