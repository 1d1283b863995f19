#!/usr/bin/env bash
# The player's --watch takes a save only when it is whole: a file written in place in two parts,
# held open between them, is never compiled half-written (which would be an error line here, as
# the first part stops inside an instrument block); a save that really is broken still says so.
# The device is ALSA's null plugin, given to the player alone; standard input is closed, so the
# player plays on until it is signalled.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
player="$1/app/tessera"
[ -x "$player" ] || { echo "FAIL: missing $player" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
echo 'pcm.!default { type null }' > "$work/asound.conf"
source_song="$2/tests/data/player/duet.song"
song="$work/watched.song"
cp "$source_song" "$song"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The first part ends inside instrument 1's block, before its gate line.
cut=$(grep -b -m 1 '^  gate' "$source_song" | cut -d: -f1)
head -c "$cut" "$source_song" > "$work/first"
tail -c +"$((cut + 1))" "$source_song" > "$work/second"

env HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" "$player" --watch "$song" <&- \
  > "$work/out" 2> "$work/err" &
pid=$!
sleep 1.5

# Written in place in two parts, 1.5 s apart, the file open all the while.
exec 3> "$song"
cat "$work/first" >&3
sleep 1.5
cat "$work/second" >&3
exec 3>&-
sleep 1
grep -q 'error' "$work/err" && fail "a half-written save was compiled: $(grep error "$work/err")"

# A broken save, written whole, is told once it stands still.
printf 'title "broken"\ntempo fast\n' > "$song"
sleep 1.5
grep -q "^tessera: $song:2:7: error: " "$work/err" || fail "a broken save was not told: $(head -c 400 "$work/err")"

kill -0 "$pid" 2> /dev/null || fail "the player stopped by itself"
kill -TERM "$pid" 2> /dev/null
wait "$pid" 2> /dev/null
[ $failures -eq 0 ] && echo "player watch: all checks passed"
exit $((failures > 0))
