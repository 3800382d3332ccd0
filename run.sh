#!/usr/bin/env bash
# Sets up, builds and starts the engine on http://127.0.0.1:3784 (stand-alone mode).
# With TOLVENAR_HIBOUTIK_URL set, the engine drives that Hiboutik account. Without it (or with
# --demo), the simulated Hiboutik back office starts on http://127.0.0.1:3785 and the engine
# drives it, so that everything can be tried without an account; the simulated Supabase project
# starts on http://127.0.0.1:3786 unless TOLVENAR_SUPABASE_URL names a real one.
set -euo pipefail
cd "$(dirname "$0")"

if [ -n "${TOLVENAR_HIBOUTIK_URL:-}" ] && [ "${1:-}" != --demo ]; then
  scripts/bootstrap build
  cmake --preset release >/dev/null
  cmake --build build/release -j2 --target moteur
  echo "Compte Hiboutik : $TOLVENAR_HIBOUTIK_URL — ouvre http://127.0.0.1:${PORT:-3784} dans un navigateur."
  exec build/release/engine/moteur
fi

scripts/bootstrap demo
cmake --preset release >/dev/null
cmake --build build/release -j2 --target moteur hiboutik-sim cloud-sim

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
sim_args=(--port 3785)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No screen: Chrome runs on a virtual one where nobody can click, so the simulated account
  # opens logged in and already on Synthèses > Stock.
  display=:57
  Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  sim_args+=(--logged-in --stock-home)
  login="déjà connecté (pas d’écran : la fenêtre Chrome est invisible, elle s’ouvre directement sur Synthèses > Stock)"
else
  login="identifiant demo, mot de passe demo (toute valeur non vide convient)"
fi
build/release/testing/hiboutik-sim/hiboutik-sim "${sim_args[@]}" >/dev/null &
pids+=($!)

export TOLVENAR_HIBOUTIK_URL=http://127.0.0.1:3785/
# The simulated Supabase project, unless a real one is named.
if [ -z "${TOLVENAR_SUPABASE_URL:-}" ]; then
  build/release/testing/cloud-sim/cloud-sim --port 3786 >/dev/null &
  pids+=($!)
  export TOLVENAR_SUPABASE_URL=http://127.0.0.1:3786
  export TOLVENAR_SUPABASE_KEY=sb_publishable_simulation
  echo "Supabase simulé : http://127.0.0.1:3786 — compte éditeur editeur@demo.tolvenar.fr, mot de passe demo-editeur"
fi
# The engine looks for Google Chrome; Debian's Chromium stands in for it here.
if [ -z "${HIBOUTIK_BROWSER:-}" ] && [ ! -x /usr/bin/google-chrome ] && [ ! -x /usr/bin/google-chrome-stable ]; then
  export HIBOUTIK_BROWSER="$PWD/testing/chrome/google-chrome"
fi
echo "Hiboutik simulé : http://127.0.0.1:3785/ — $login"
echo "Page de valorisation : http://127.0.0.1:${PORT:-3784}"
build/release/engine/moteur
