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
# A test that fails is run once more: Chromium and Wine, started anew for each test, can
# stumble when the machine is loaded; a real fault fails twice.
ctest --preset dev -j2 --repeat until-pass:2 "$@"
