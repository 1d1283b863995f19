#!/usr/bin/env bash
# What a user gets: `cmake --install` into a staging root and the Debian package from
# `cpack -G DEB` unpacked into another; in each, the installed player, renderer and song tool
# run, the example songs check and render, and every manual page renders with `man -l`
# without a warning. The Python module, installed under the prefixes /usr/local (the default)
# and /usr and from the package, imports from where the system's python3 looks for modules.
# lintian finds no error in the package (the test is skipped, after every other check, where
# lintian is not installed, except in continuous integration).
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v man > /dev/null || fail "man is not installed (scripts/install-deps.sh installs man-db)"

# Runs the installed programs under ROOT/usr and reads its manual pages, which name the
# documentation under PREFIX (where the files will be once installed).
check_root() {
  local root=$1 what=$2 prefix=$3 bin=$1/usr/bin doc=$1/usr/share/doc/tessera man=$1/usr/share/man
  for file in "$bin/tessera" "$bin/tessera-render" "$bin/tessera-song" "$man/man1/tessera.1.gz" \
    "$man/man1/tessera-render.1.gz" "$man/man1/tessera-song.1.gz" "$man/man5/tessera-song.5.gz" \
    "$doc/song-format.md" "$doc/copyright" "$doc/changelog.gz" "$doc/examples/tessera.song"; do
    [ -e "$file" ] || fail "$what: not installed: ${file#"$root"/}"
  done
  "$bin/tessera-render" --version | grep -qx "tessera-render [0-9.]*" || fail "$what: tessera-render --version"
  "$bin/tessera-song" --version | grep -qx "tessera-song [0-9.]*" || fail "$what: tessera-song --version"
  local examples=0
  for song in "$doc"/examples/*.song; do
    "$bin/tessera-song" check "$song" > "$work/check" 2> /dev/null || fail "$what: check $(basename "$song")"
    grep -q "valid song" "$work/check" || fail "$what: check $(basename "$song") said $(cat "$work/check")"
    examples=$((examples + 1))
  done
  [ $examples -ge 4 ] || fail "$what: $examples example songs"
  "$bin/tessera-render" "$doc/examples/legato-lead.song" --seconds 1 -o "$work/$what.flac" ||
    fail "$what: render an example"
  [ -s "$work/$what.flac" ] || fail "$what: empty render"

  # The player on a null ALSA device (its own configuration), stopped by Enter.
  printf 'pcm.!default { type null }\n' > "$work/asound.conf"
  mkdir -p "$work/home"
  set +e
  (sleep 1; echo) | HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" timeout 120 "$bin/tessera" \
    > "$work/out" 2> "$work/err"
  status=$?
  set -e
  [ $status -eq 0 ] || fail "$what: the player ended with status $status: $(cat "$work/err")"
  printf 'Initialising synth..ready\nLoading song...loaded\nPlaying.  Press Enter to quit' > "$work/expected"
  cmp -s "$work/out" "$work/expected" || fail "$what: the player printed $(cat "$work/out")"

  for page in "$man"/man1/tessera.1.gz "$man"/man1/tessera-render.1.gz "$man"/man1/tessera-song.1.gz \
    "$man"/man5/tessera-song.5.gz; do
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" > "$work/page" 2> "$work/warnings" ||
      fail "$what: man -l $(basename "$page")"
    [ ! -s "$work/warnings" ] || fail "$what: $(basename "$page"): $(cat "$work/warnings")"
    grep -q "^NAME" "$work/page" || fail "$what: $(basename "$page") has no NAME section"
    ! grep -q "@[A-Z_]*@" "$work/page" || fail "$what: $(basename "$page") holds an unfilled name"
  done
  MANWIDTH=200 man -l "$man/man5/tessera-song.5.gz" > "$work/page" 2>&1
  grep -qF "$prefix/share/doc/tessera/song-format.md" "$work/page" ||
    fail "$what: tessera-song(5) does not name the installed song format"
}

# Imports the module from the folders below ROOT where the system's python3 looks for modules
# (its site folders, as it computes them for its own prefix), loads the library beside it and
# renders the start of a song.
check_python() {
  local root=$1 what=$2 path
  path=$(/usr/bin/python3 -c 'import site, sys; print(":".join(sys.argv[1] + d for d in site.getsitepackages()))' "$root")
  PYTHONPATH=$path /usr/bin/python3 - "$root" "$source_dir/songs/legato-lead.song" > "$work/python.out" 2>&1 << 'PY' ||
import os, sys
import tessera
root = os.path.realpath(sys.argv[1]) + os.sep
assert os.path.realpath(tessera.__file__).startswith(root), "imported " + tessera.__file__
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libtessera" in line}
assert libraries and all(os.path.realpath(p).startswith(root) for p in libraries), libraries
with tessera.Engine() as engine:
    engine.load_file(sys.argv[2])
    assert engine.render(4800).any(), "silence"
PY
    fail "$what: the Python module: $(cat "$work/python.out")"
}

cmake --install "$build" --prefix "$work/stage/usr" > "$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"
check_root "$work/stage" "cmake --install" "$work/stage/usr"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1) ||
  fail "cpack: $(tail -n 5 "$work/cpack.log")"
deb=$(find "$work/package" -maxdepth 1 -name 'tessera_*.deb' -print -quit)
[ -n "$deb" ] || fail "cpack wrote no package"
dpkg-deb -f "$deb" Package | grep -qx tessera || fail "package name"
for dependency in libasound2 libsndfile1; do
  dpkg-deb -f "$deb" Depends | grep -q "$dependency" || fail "the package does not depend on $dependency"
done
dpkg-deb -x "$deb" "$work/root"
check_root "$work/root" "package" /usr

if grep -qE "^TESSERA_(SANITIZE|TSAN):BOOL=ON" "$build/CMakeCache.txt"; then
  echo "install: the Python module not checked (a sanitized library cannot be loaded into python3)"
elif /usr/bin/python3 -c 'import numpy' 2> /dev/null; then
  for prefix in /usr/local /usr; do
    root=$work/python-${prefix//\//-}
    DESTDIR=$root cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
      fail "cmake --install --prefix $prefix: $(cat "$work/install.log")"
    check_python "$root" "prefix $prefix"
  done
  check_python "$work/root" package
else
  [ -z "${CI:-}" ] || fail "no python3 with NumPy (scripts/install-deps.sh installs python3-numpy)"
  echo "install: the Python module not checked (no /usr/bin/python3 with NumPy)"
fi

if ! command -v lintian > /dev/null; then
  [ -z "${CI:-}" ] || fail "lintian is not installed (scripts/install-deps.sh installs it)"
  echo "skipped: lintian is not installed (every other check passed)"
  exit 77
fi
lintian --fail-on error "$deb" > "$work/lintian" 2>&1 || fail "lintian: $(cat "$work/lintian")"
echo "install: all checks passed"
