#!/usr/bin/env bash
# The web player: installs what is missing (Debian's Emscripten), builds the engine as
# WebAssembly and writes the servable page into build-web/ (index.html, tessera.mjs, the
# wasm and the page's scripts side by side).
#   scripts/web.sh           build
#   scripts/web.sh serve     build, then serve the page on http://127.0.0.1:8000/ (PORT=...)
#   WEB_BUILD_DIR            the page's folder (default build-web)
#   TESSERA_NATIVE_BUILD     the native build whose song compiler makes the built-in song
#                            (default build; its tessera-song is built there when missing)
# libsoxr has no WebAssembly package: its Debian source package is fetched (apt-get source,
# through a source list of this script's own) and compiled with Emscripten once.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=${WEB_BUILD_DIR:-build-web}
native=${TESSERA_NATIVE_BUILD:-build}
[[ $out = /* ]] || out=$source_dir/$out
[[ $native = /* ]] || native=$source_dir/$native
jobs=${WEB_JOBS:-2}
# Debian's Emscripten runs on Node.js; a Node.js from another source finds Debian's
# JavaScript modules only through this.
export NODE_PATH=/usr/share/nodejs

scripts/install-deps.sh --web
mkdir -p "$out"

# libsoxr for WebAssembly: plain C, without SIMD and OpenMP (neither exists there).
soxr=$out/soxr
if [ ! -f "$soxr/lib/libsoxr.a" ]; then
  echo "web.sh: building libsoxr from its Debian source" >&2
  apt_dir=$out/apt
  mkdir -p "$apt_dir/lists/partial" "$out/soxr-src"
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb-src http://deb.debian.org/debian $suite main" > "$apt_dir/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$apt_dir/lists")
  apt-get "${apt_options[@]}" update -qq
  (cd "$out/soxr-src" && apt-get "${apt_options[@]}" source --download-only -qq libsoxr)
  tar -xf "$out"/soxr-src/libsoxr_*.orig.tar.* -C "$out/soxr-src"
  soxr_source=$(find "$out/soxr-src" -mindepth 1 -maxdepth 1 -type d -name 'soxr-*' | head -n 1)
  emcmake cmake -S "$soxr_source" -B "$out/soxr-build" -DCMAKE_BUILD_TYPE=Release \
    -DWITH_OPENMP=OFF -DWITH_CR32S=OFF -DWITH_CR64S=OFF -DWITH_LSR_BINDINGS=OFF -DBUILD_TESTS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF -DWITH_DEV_TRACE=OFF -DCMAKE_INSTALL_PREFIX="$soxr" >/dev/null
  nice emmake make -s -C "$out/soxr-build" -j"$jobs" install >/dev/null
fi

# The built-in song, compiled by the native song compiler.
if [ ! -x "$native/tools/tessera-song" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$native" -j"$jobs" --target tessera-song
fi
mkdir -p "$out/generated"
"$native/tools/tessera-song" compile songs/tessera.song -o "$out/generated/embedded_song.cpp.new" --cpp
if ! cmp -s "$out/generated/embedded_song.cpp.new" "$out/generated/embedded_song.cpp"; then
  mv "$out/generated/embedded_song.cpp.new" "$out/generated/embedded_song.cpp"
else
  rm "$out/generated/embedded_song.cpp.new"
fi

# kissfft is a header-only class; the build sees Debian's header alone, not /usr/include.
mkdir -p "$out/kissfft-include"
ln -sfn /usr/include/kissfft "$out/kissfft-include/kissfft"

emcmake cmake -S web -B "$out/obj" -DCMAKE_BUILD_TYPE=Release -DTESSERA_SOURCE_DIR="$source_dir" \
  -DTESSERA_EMBEDDED_SONG="$out/generated/embedded_song.cpp" -DTESSERA_SOXR_PREFIX="$soxr" \
  -DTESSERA_KISSFFT_INCLUDE="$out/kissfft-include" >/dev/null
nice cmake --build "$out/obj" -j"$jobs"

cp "$out/obj/tessera_engine.mjs" "$out/tessera-engine.mjs"
cp "$out/obj/tessera_engine.wasm" "$out/tessera.wasm"
cp web/index.html web/tessera.mjs web/worklet.mjs web/page.mjs web/page.css songs/tessera.song "$out/"
echo "web.sh: the page is in $out ($(stat -c %s "$out/tessera.wasm") bytes of wasm)"

if [ "${1:-}" = "serve" ]; then
  port=${PORT:-8000}
  echo "web.sh: serving http://127.0.0.1:$port/ (Ctrl-C stops)"
  exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$out"
fi
