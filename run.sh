#!/usr/bin/env bash
# Sets up, builds and starts the engine on http://127.0.0.1:3784 (stand-alone mode).
#   ./run.sh --demo   also starts the simulated Hiboutik back office on http://127.0.0.1:3785
#                     (already logged in) and points the engine at it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/bootstrap build
cmake --preset release >/dev/null
if [ "${1:-}" = --demo ]; then
  cmake --build build/release -j2 --target moteur hiboutik-sim
  build/release/testing/hiboutik-sim/hiboutik-sim --port 3785 --logged-in &
  sim=$!
  trap 'kill $sim 2>/dev/null' EXIT
  export TOLVENAR_HIBOUTIK_URL=http://127.0.0.1:3785/
  build/release/engine/moteur
else
  cmake --build build/release -j2 --target moteur
  exec build/release/engine/moteur
fi
