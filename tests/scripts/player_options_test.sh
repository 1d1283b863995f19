#!/usr/bin/env bash
# The player's command line through the real binary, for everything that ends before any
# sound: help, version and each kind of bad input, with exit status and the first line of
# standard output or standard error. A broken ALSA configuration (given to the player alone)
# makes sure that no case reaches a sound card.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
player="$1/app/tessera"
song="$2/tests/data/player/duet.song"
[ -x "$player" ] || { echo "FAIL: missing $player" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
printf 'title "broken"\ntempo fast\n' > "$work/bad.song"
echo 'pcm.!default { type hw card 31 }' > "$work/asound.conf"
# A Standard MIDI File: one note from 0 to 0.5 s; the same bytes without the .mid ending;
# the same with format number 3, which no Standard MIDI File has and is refused.
track='MTrk\x00\x00\x00\x0c\x00\x90\x3c\x64\x60\x80\x3c\x00\x00\xff\x2f\x00'
printf "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60$track" > "$work/tune.mid"
cp "$work/tune.mid" "$work/tune.dat"
printf "MThd\x00\x00\x00\x06\x00\x03\x00\x01\x00\x60$track" > "$work/format3.mid"

# arguments (split at blanks) | exit status | stream | start of its first line
cases=(
  "--help|0|out|usage: tessera [OPTIONS] [SONG]"
  "-h|0|out|usage: tessera [OPTIONS] [SONG]"
  "--version|0|out|tessera "
  "--bogus|2|err|tessera: unknown option '--bogus'"
  "--loop=yes|2|err|tessera: --loop takes no value"
  "-x|2|err|tessera: unknown option '-x'"
  "--start|2|err|tessera: --start needs a value"
  "-d|2|err|tessera: -d needs a value"
  "--start=abc|2|err|tessera: --start needs seconds"
  "--start -3|2|err|tessera: --start needs seconds"
  "--start 2:0 $song|2|err|tessera: --start needs seconds"
  "--start b2|2|err|tessera: --start: a start by bar and beat needs a song text"
  "--start 99999|2|err|tessera: --start: the song's last event is at "
  "--start 9 $song|2|err|tessera: --start: the song's last event is at 0:08.0"
  "--start b99 $song|2|err|tessera: --start: the song ends before bar 99"
  "--start 2:7 $song|2|err|tessera: --start: bar 2 has 4 beats"
  "--mute 24 $song|2|err|tessera: --mute needs channel numbers 0..23"
  "--mute 1,,2 $song|2|err|tessera: --mute needs channel numbers 0..23"
  "--solo x $song|2|err|tessera: --solo needs channel numbers 0..23"
  "--watch|2|err|tessera: --watch needs a song file"
  "--threads 0 $song|2|err|tessera: --threads needs a whole number from 1 to 256, not '0'"
  "-j 1.5 $song|2|err|tessera: --threads needs a whole number from 1 to 256, not '1.5'"
  "--threads=2 -d nosuchdevice $song|1|err|tessera: cannot open audio device \"nosuchdevice\": "
  "--watch -|2|err|tessera: --watch needs a song file"
  "$song $song|2|err|tessera: more than one song given"
  "$work/missing.song|1|err|tessera: $work/missing.song: cannot open: "
  "$work|1|err|tessera: $work: cannot read: "
  "$work/bad.song|2|err|tessera: $work/bad.song:2:7: error: "
  "-- --help|1|err|tessera: --help: cannot open: "
  "-d nosuchdevice $song|1|err|tessera: cannot open audio device \"nosuchdevice\": "
  "--device=nosuchdevice --loop $song|1|err|tessera: cannot open audio device \"nosuchdevice\": "
  "$song|1|err|tessera: cannot open audio device \"default\": "
  "--start 9 $work/tune.mid|2|err|tessera: --start: the song's last event is at 0:00.5"
  "--start b3 $work/tune.dat|2|err|tessera: --start: the song ends before bar 3"
  "$work/format3.mid|2|err|tessera: $work/format3.mid: not a Standard MIDI File (format 3)"
  "$work/tune.mid|1|err|tessera: cannot open audio device \"default\": "
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r args expected_status stream expected <<< "$entry"
  # shellcheck disable=SC2086  # the arguments are split at blanks on purpose
  HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" timeout 60 "$player" $args < /dev/null \
    > "$work/out" 2> "$work/err"
  status=$?
  line=$(grep -v '^Initialising synth\.\.$' "$work/$stream" | head -n 1)
  problem=""
  if [ "$status" -ne "$expected_status" ]; then problem="exit status $status, not $expected_status"
  elif [ "${line#"$expected"}" = "$line" ]; then problem="first line does not start with: $expected"
  elif [ "$stream" = err ] && [ -n "$(grep -v '^Initialising synth\.\.$' "$work/out")" ]; then
    problem="unexpected standard output"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL [$args]: $problem" >&2
    echo "  stdout: $(head -c 400 "$work/out")" >&2
    echo "  stderr: $(head -c 400 "$work/err")" >&2
    failures=$((failures + 1))
  else
    echo "ok   [$args]: $line"
  fi
done
exit $((failures > 0))
