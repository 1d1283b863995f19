#!/usr/bin/env bash
# Renders songs offline and draws their spectrogram.
# Usage: scripts/spectrogram.sh [BUILD_DIR] [-o PNG] [-t TITLE] [-s SECONDS] [SONG...]
#   (default: build; the renderer is built there first). Without songs it draws the built-in
#   song into docs/tessera-spectrogram.png; songs (text, image or MIDI files) are rendered
#   one after the other into one picture, by default docs/NAME-spectrogram.png after the first.
#   -s renders only the first SECONDS of each song.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ] && [ -d "$1" ]; then build=$1; shift; fi
out="" title=""
length=()
songs=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out=$2; shift 2 ;;
    -t) title=$2; shift 2 ;;
    -s) length=(--seconds "$2"); shift 2 ;;
    *) songs+=("$1"); shift ;;
  esac
done

command -v sox >/dev/null || { echo "spectrogram.sh: sox is not installed (apt-get install sox)" >&2; exit 1; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessera-render >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each song until 2 s after it has fallen silent, exactly as the player would play it.
parts=()
if [ ${#songs[@]} -eq 0 ]; then
  "$build/tools/tessera-render" -o "$work/0.wav"
  parts+=("$work/0.wav")
  out=${out:-docs/tessera-spectrogram.png}
  title=${title:-"Tessera: the built-in song"}
else
  for i in "${!songs[@]}"; do
    "$build/tools/tessera-render" --image "${songs[$i]}" "${length[@]}" -o "$work/$i.wav"
    parts+=("$work/$i.wav")
  done
  name=$(basename "${songs[0]}"); name=${name%.*}
  out=${out:-docs/$name-spectrogram.png}
  title=${title:-"$name"}
fi
if [ ${#parts[@]} -gt 1 ]; then sox "${parts[@]}" "$work/all.wav"; else cp "${parts[0]}" "$work/all.wav"; fi
seconds=$(soxi -D "$work/all.wav")

# One panel of the mono mix: 0 to 24 kHz, 90 dB of range.
sox "$work/all.wav" -n channels 1 \
    spectrogram -x 1200 -y 513 -z 90 -t "$title" -c "tessera-render, 48 kHz, mono mix" \
    -o "$out"

printf '%s: %.1f s rendered (each song%s)\n' "$out" "$seconds" "$([ ${#length[@]} -gt 0 ] && echo "'s first ${length[1]} s" || echo ' and 2 s of silence after it')"
