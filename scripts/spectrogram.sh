#!/usr/bin/env bash
# Renders the built-in song offline and draws its spectrogram into docs/tessera-spectrogram.png.
# Usage: scripts/spectrogram.sh [BUILD_DIR]   (default: build; the renderer is built there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

command -v sox >/dev/null || { echo "spectrogram.sh: sox is not installed (apt-get install sox)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessera-render >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The whole song until 2 s after it has fallen silent, exactly as the player would play it.
"$build/tools/tessera-render" -o "$work/tessera.wav"
seconds=$(soxi -D "$work/tessera.wav")

# One panel of the mono mix: 0 to 24 kHz, 90 dB of range.
sox "$work/tessera.wav" -n channels 1 \
    spectrogram -x 1200 -y 513 -z 90 -t "Tessera: the built-in song" -c "tessera-render, 48 kHz, mono mix" \
    -o docs/tessera-spectrogram.png

printf 'docs/tessera-spectrogram.png: %.1f s rendered (the song and 2 s of silence)\n' "$seconds"
