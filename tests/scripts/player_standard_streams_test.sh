#!/usr/bin/env bash
# The player's standard streams when they are not what a terminal gives: a closed standard
# input counts as no input (the player plays on until the song ends or a signal, and never reads
# a descriptor the audio library took), and output that cannot reach standard output makes the
# status 1. The device is ALSA's null plugin, given to the player alone.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
player="$1/app/tessera"
[ -x "$player" ] || { echo "FAIL: missing $player" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
echo 'pcm.!default { type null }' > "$work/asound.conf"
song="$2/tests/data/player/duet.song"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run() { env HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" "$@"; }

# Standard input closed: still playing 3 s later, descriptor 0 on /dev/null; a signal ends it.
env HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" "$player" "$song" <&- > "$work/out" 2> "$work/err" &
pid=$!
sleep 3
if kill -0 "$pid" 2> /dev/null; then
  input=$(readlink "/proc/$pid/fd/0")
  [ "$input" = /dev/null ] || fail "standard input closed: descriptor 0 is $input"
  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2> /dev/null && { fail "standard input closed: SIGTERM did not end the player"; kill -KILL "$pid"; }
else
  fail "standard input closed: the player stopped at once ($(head -c 300 "$work/err"))"
fi
wait "$pid" 2> /dev/null
grep -q '^Playing\.' "$work/out" || fail "standard input closed: never played: $(head -c 300 "$work/out")"

# The end of an open standard input still stops it at once.
run timeout 20 "$player" "$song" < /dev/null > "$work/out" 2> "$work/err"
status=$?
[ $status -eq 0 ] || fail "standard input at its end: status $status"

# --loop on a song of length zero stands in its silence: after the start, no thread comes or
# goes (looped, it would prepare the song over and over).
printf 'tempo 120\n' > "$work/empty.song"
env HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" "$player" --loop "$work/empty.song" <&- \
  > "$work/out" 2> "$work/err" &
pid=$!
# Past the start (slower in the sanitizers' build), then watched for 1.5 s.
if [ -n "${TESSERA_SANITIZED:-}" ]; then sleep 10; else sleep 3; fi
threads=$(for _ in $(seq 30); do ls "/proc/$pid/task" 2> /dev/null; sleep 0.05; done | sort | uniq -c | awk '$1 != 30' | wc -l)
kill -0 "$pid" 2> /dev/null || fail "--loop on an empty song: the player stopped"
[ "$threads" -eq 0 ] || fail "--loop on an empty song: $threads threads came and went in 1.5 s"
kill -TERM "$pid" 2> /dev/null
wait "$pid" 2> /dev/null

# Standard output closed, or a file that may not grow past 1 KiB (a size limit stands for a
# full disk; the help is longer): status 1 and one line on standard error.
for how in "closed --help" "closed --version" "limited --help"; do
  read -r kind args <<< "$how"
  if [ "$kind" = closed ]; then
    run "$player" $args >&- 2> "$work/err"
  else
    (ulimit -f 1; trap '' XFSZ; exec env HOME="$work/home" "$player" $args) > "$work/out" 2> "$work/err"
  fi
  status=$?
  [ $status -eq 1 ] || fail "$how: status $status"
  [ "$(wc -l < "$work/err")" -eq 1 ] && grep -q '^tessera: cannot write to standard output' "$work/err" ||
    fail "$how said: $(cat "$work/err")"
done
[ $failures -eq 0 ] && echo "player standard streams: all checks passed"
exit $((failures > 0))
