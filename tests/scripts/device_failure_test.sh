#!/usr/bin/env bash
# The player and an audio device it cannot use: for each broken default device (given to
# the player alone through a private ALSA configuration), it must end at once with exit
# status 1 and one line on standard error that names the device and gives ALSA's reason.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
player="$1/app/tessera"
[ -x "$player" ] || { echo "no player at $player" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

# configuration | expected start of the error line
cases=(
  '|cannot open audio device "default": '
  'pcm.!default { type hw card 31 }|cannot open audio device "default": '
  "pcm.!default { type pulse server \"unix:$work/no-server\" }|cannot open audio device \"default\": "
  'pcm.!default { type multi slaves.a { pcm { type null } channels 1 } bindings.0 { slave a channel 0 } }|cannot set up audio device "default" ('
)

failures=0
for entry in "${cases[@]}"; do
  conf=${entry%%|*}
  expected="tessera: ${entry#*|}"
  printf '%s\n' "$conf" > "$work/asound.conf"
  HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf" \
    timeout 60 "$player" < /dev/null > "$work/out" 2> "$work/err"
  status=$?
  lines=$(wc -l < "$work/err")
  line=$(head -n 1 "$work/err")
  problem=""
  if [ "$status" -ne 1 ]; then problem="exit status $status, not 1"
  elif [ "$lines" -ne 1 ]; then problem="$lines lines on standard error, not 1"
  elif [ "${line#"$expected"}" = "$line" ]; then problem="error line does not start with: $expected"
  elif [ -z "${line#"$expected"}" ]; then problem="no reason after the device"
  elif [ "$(cat "$work/out")" != "Initialising synth.." ]; then problem="unexpected standard output"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL [$conf]: $problem" >&2
    echo "  stdout: $(cat "$work/out")" >&2
    echo "  stderr: $(cat "$work/err")" >&2
    failures=$((failures + 1))
  else
    echo "ok   [$conf]: $line"
  fi
done
exit $((failures > 0))
