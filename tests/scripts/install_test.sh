#!/usr/bin/env bash
# What a user gets: `cmake --install` into a staging root and the Debian package from
# `cpack -G DEB` unpacked into another; in each, the installed player, renderer and song tool
# run, the example songs check and render, and every manual page renders with `man -l`
# without a warning.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v man > /dev/null || fail "man is not installed (scripts/install-deps.sh installs man-db)"

# Runs the installed programs under ROOT/usr and reads its manual pages, which name the
# documentation under PREFIX (where the files will be once installed).
check_root() {
  local root=$1 what=$2 prefix=$3 bin=$1/usr/bin doc=$1/usr/share/doc/tessera man=$1/usr/share/man
  for file in "$bin/tessera" "$bin/tessera-render" "$bin/tessera-song" "$man/man1/tessera.1" \
    "$man/man1/tessera-render.1" "$man/man1/tessera-song.1" "$man/man5/tessera-song.5" \
    "$doc/song-format.md" "$doc/examples/tessera.song"; do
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

  for page in "$man"/man1/tessera.1 "$man"/man1/tessera-render.1 "$man"/man1/tessera-song.1 \
    "$man"/man5/tessera-song.5; do
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" > "$work/page" 2> "$work/warnings" ||
      fail "$what: man -l $(basename "$page")"
    [ ! -s "$work/warnings" ] || fail "$what: $(basename "$page"): $(cat "$work/warnings")"
    grep -q "^NAME" "$work/page" || fail "$what: $(basename "$page") has no NAME section"
    ! grep -q "@[A-Z_]*@" "$work/page" || fail "$what: $(basename "$page") holds an unfilled name"
  done
  MANWIDTH=200 man -l "$man/man5/tessera-song.5" > "$work/page" 2>&1
  grep -qF "$prefix/share/doc/tessera/song-format.md" "$work/page" ||
    fail "$what: tessera-song(5) does not name the installed song format"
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
echo "install: all checks passed"
