#!/usr/bin/env bash
# Installs what is missing, builds the player and the tools (not the tests), says where they
# are and plays the built-in song (Enter stops it). Arguments go to the player:
# `scripts/play.sh songs/legato-lead.song`. TESSERA_BUILD_DIR names another build folder
# than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TESSERA_BUILD_DIR:-build}
[[ $build = /* ]] || build=$PWD/$build
scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessera tessera-render tessera-song
cat << TEXT

Built:
  $build/app/tessera             the player (--help lists its options)
  $build/tools/tessera-render    renders a song to a sound file
  $build/tools/tessera-song      compiles, dumps, checks and imports songs

TEXT
exec "$build/app/tessera" "$@"
