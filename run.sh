#!/usr/bin/env bash
# Sets up, builds and starts the engine on http://127.0.0.1:3784 (stand-alone mode).
set -euo pipefail
cd "$(dirname "$0")"
scripts/bootstrap build
cmake --preset release >/dev/null
cmake --build build/release -j2 --target moteur
exec build/release/engine/moteur
