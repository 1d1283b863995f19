#!/usr/bin/env bash
# Installs the Debian packages Tessera needs to build, test and play. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git python3 python3-numpy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libkissfft-dev libasound2-dev libsndfile1-dev libsmf-dev libsoxr-dev
  clang clang-format libclang-rt-14-dev
  lv2-dev liblilv-dev lilv-utils sordi jackd2 libjack-jackd2-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox man-db lintian tmux
  fluidsynth fluid-soundfont-gm python3-mido  # the MIDI balance against FluidSynth (scripts/midi-balance.sh)
)

# scripts/install-deps.sh --web: what the web player's build and its browser test add
# (scripts/web.sh): Emscripten, Chromium, and npm unless the Node.js installed brings its own.
if [ "${1:-}" = "--web" ]; then
  packages=(emscripten chromium python3 cmake make libkissfft-dev)
  command -v npm > /dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
