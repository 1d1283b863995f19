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
# The newer calls and the version macros, from C against the installed header and library.
cat > "$work/transport.c" << 'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessera/tessera.h>

#if TESSERA_VERSION_MAJOR * 10000 + TESSERA_VERSION_MINOR * 100 + TESSERA_VERSION_PATCH < 100
#error "version macros"
#endif
#define CHECK(x) do { if (!(x)) { fprintf(stderr, "failed: %s\n", #x); return 1; } } while (0)

int main(int argc, char** argv) {
    static int16_t whole[2 * 30000], part[2 * 1000];
    static float unit[2 * 100], mix[2 * 100];
    tessera_engine* engine = tessera_create();
    (void)argc;
    CHECK(engine && tessera_load_file(engine, argv[1]) == TESSERA_OK);
    CHECK(tessera_version_number() ==
          TESSERA_VERSION_MAJOR * 10000 + TESSERA_VERSION_MINOR * 100 + TESSERA_VERSION_PATCH);
    tessera_render_s16(engine, whole, 30000);
    CHECK(tessera_position_frames(engine) == 30000 && !tessera_at_end(engine));
    CHECK(tessera_seek_frames(engine, 12345) == TESSERA_OK && tessera_position_frames(engine) == 12345);
    tessera_render_s16(engine, part, 1000);
    CHECK(memcmp(part, whole + 2 * 12345, sizeof part) == 0);
    CHECK(tessera_seek_frames(engine, -1) == TESSERA_ERROR_ARGUMENT);
    CHECK(tessera_seek_frames(engine, 0) == TESSERA_OK);
    tessera_render_f32_unit(engine, unit, 100);
    CHECK(tessera_seek_frames(engine, 0) == TESSERA_OK);
    tessera_render_f32(engine, mix, 100);
    for (int i = 0; i < 200; ++i) CHECK(unit[i] == (float)((double)mix[i] * 12000.0 / 32768.0));
    CHECK(tessera_length_frames(engine) > 30000 && strcmp(tessera_load_warnings(engine), "") == 0);
    CHECK(tessera_seek_frames(engine, tessera_length_frames(engine)) == TESSERA_OK && tessera_at_end(engine));
    CHECK(tessera_set_sample_rate(engine, 7999) == TESSERA_ERROR_ARGUMENT);
    CHECK(tessera_set_sample_rate(engine, 96000) == TESSERA_OK && tessera_sample_rate(engine) == 96000);
    CHECK(tessera_position_frames(engine) == 0);
    tessera_destroy(engine);
    puts("transport ok");
    return 0;
}
C
cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/transport.c" $(pkg-config --cflags --libs tessera) \
  -o "$work/transport" || fail "the transport program through pkg-config"
LD_LIBRARY_PATH=$libdir "$work/transport" "$song" > "$work/transport.out" || fail "the transport program"

# The installed Python module finds the installed library by itself.
python_dir=$(dirname "$(find "$stage" -name tessera.py -print -quit)")
if /usr/bin/python3 -c 'import numpy' 2> /dev/null; then
  PYTHONPATH=$python_dir /usr/bin/python3 - "$song" << 'PY' || fail "the installed Python module"
import sys
import tessera
with tessera.Engine() as engine:
    engine.load_file(sys.argv[1])
    first = engine.render(1000)
    engine.seek(500)
    assert (engine.render(500) == first[500:]).all() and engine.position() == 1000
    assert tessera.library_version_number() >= 100
PY
fi

status=0
"$work/examples/render_wav" "$work/missing.song" "$work/x.wav" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] && grep -q "^render_wav: $work/missing.song: cannot open" "$work/err" || fail "missing song: $status $(cat "$work/err")"
[ ! -e "$work/x.wav" ] || fail "output written for a missing song"
echo ok
