#!/usr/bin/env bash
# The library as other programs get it: installed into a staging root, its header compiled on
# its own as C and C++ by gcc and clang, only the tessera_ functions exported, and the C
# example built against it twice (through pkg-config with the shared library, through
# find_package with the static one); each build's WAV equals tessera-render's byte for byte.
set -euo pipefail
source "$(dirname "$0")/script_setup.sh"

if sanitized_build; then
  echo "skipped: sanitizer build"
  exit 77
fi

stage=$work/stage
cmake --install "$build" --prefix "$stage" > "$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
libdir=$(dirname "$(find "$stage" -name 'libtessera.so.0' -print -quit)")
[ -n "$libdir" ] && [ -d "$libdir" ] || fail "libtessera.so.0 not installed"
for file in "$stage/include/tessera/tessera.h" "$libdir/libtessera.a" "$libdir/libtessera.so" \
  "$libdir/pkgconfig/tessera.pc" "$libdir/cmake/Tessera/TesseraConfig.cmake"; do
  [ -e "$file" ] || fail "not installed: ${file#"$stage"/}"
done

exported=$(nm -D --defined-only "$libdir/libtessera.so.0" | awk '{print $3}' | grep -v '^tessera_' || true)
[ -z "$exported" ] || fail "the shared library exports more than the C interface: $exported"

# The header alone, strictly, in both languages and with both compilers.
for cc in gcc clang; do
  command -v "$cc" > /dev/null || continue
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c "$stage/include/tessera/tessera.h" ||
    fail "$cc: the header as C99"
  "$cc" -std=c++11 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c++ "$stage/include/tessera/tessera.h" ||
    fail "$cc: the header as C++"
done

song=$source_dir/tests/data/song-a.img
"$build/tools/tessera-render" --image "$song" -o "$work/expected.wav"

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/examples/render_wav.c" \
  $(pkg-config --cflags --libs tessera) -o "$work/render_wav" || fail "the example through pkg-config"
LD_LIBRARY_PATH=$libdir "$work/render_wav" "$song" "$work/shared.wav"
cmp "$work/shared.wav" "$work/expected.wav" || fail "the example (shared library) differs from tessera-render"

cmake -S "$source_dir/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$stage" -DTESSERA_EXAMPLES_STATIC=ON \
  -DCMAKE_C_FLAGS=-Werror > "$work/configure.log" || fail "find_package: $(cat "$work/configure.log")"
cmake --build "$work/examples" > "$work/build.log" || fail "the example through find_package: $(cat "$work/build.log")"
ldd "$work/examples/render_wav" | grep -q libtessera && fail "the static example links the shared library"
"$work/examples/render_wav" "$song" "$work/static.wav"
cmp "$work/static.wav" "$work/expected.wav" || fail "the example (static library) differs from tessera-render"

# Errors come back as the tools' one line and status.
status=0
"$work/examples/render_wav" "$work/missing.song" "$work/x.wav" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] && grep -q "^render_wav: $work/missing.song: cannot open" "$work/err" || fail "missing song: $status $(cat "$work/err")"
[ ! -e "$work/x.wav" ] || fail "output written for a missing song"
echo ok
