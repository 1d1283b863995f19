#!/usr/bin/env bash
# The player's stream through a private PulseAudio server (see pulse_server.sh), recorded
# from the sink's monitor and compared with offline renders of the same song:
# - start positions (seconds, bar, bar and beat) and muted or solo channels: the recording is
#   the render of the song with those channels' notes removed, from the start frame on, to
#   2 s into the final silence, where the player stops by itself with status 0, the four
#   texts on standard output and nothing on standard error;
# - --watch: the song file is rewritten while it plays, first with an error (one line on
#   standard error with file:line:column; the old version plays on), then with a new
#   version: the recording is the old render up to a block boundary and the new one from
#   there, without a gap;
# - the status line on a pseudo-terminal (under script): redrawn several times, with the
#   position, the length, the bar and a level meter per side, while the stream stays whole.
# Arguments: BINARY_DIR SOURCE_DIR. Exit 77 (skipped) only when PulseAudio cannot start.
set -u
. "$2/tests/scripts/pulse_server.sh"
e2e_setup "$1" script
compare="$2/tests/scripts/stream_compare.py"
song="$2/tests/data/player/duet.song"

pulse_start || { echo "SKIP: no private PulseAudio server" >&2; exit 77; }
# A second name for the same server, for --device.
echo "pcm.tessera_other { type pulse server \"$server\" }" >> "$work/asound.conf"
export ALSA_CONFIG_PATH="$work/asound.conf"
printf 'Initialising synth..ready\nLoading song...loaded\nPlaying.  Press Enter to quit' > "$work/expected"

# Renders a song text to raw values from a frame on.
render_from() {  # SONG FRAME OUT
  "$render" --raw --image "$1" -o "$work/full.raw" || fail "tessera-render failed on $1"
  tail -c +$(($2 * 4 + 1)) "$work/full.raw" > "$3"
}

# Runs the player with standard input held open, so that only the song's end can stop it,
# while the monitor is recorded. Waits at most 60 s.
play_recorded() {  # RECORD ARGS...
  local record=$1
  shift
  pulse_record "$record" || fail "parec did not connect"
  rm -f "$work/enter"
  mkfifo "$work/enter"
  "$player" "$@" < "$work/enter" > "$work/out" 2> "$work/err" &
  player_pid=$!
  exec 3> "$work/enter"
}

wait_player() {
  local status
  for _ in $(seq 600); do
    kill -0 "$player_pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -0 "$player_pid" 2> /dev/null && fail "the player did not stop by itself at the song's end"
  wait "$player_pid"
  status=$?
  player_pid=""
  exec 3>&-
  sleep 0.3
  pulse_record_stop
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# Start positions and channels: arguments | channels heard (route of track 2) | start frame.
# At 120 bpm in 4/4 a bar lasts 2 s: bar 2 starts at frame 96000, beat 3 of bar 2 at 144000.
sed 's/^track 2$/track 2 route none/' "$song" > "$work/melody.song"
cases=(
  "--start b2 --mute 2|melody|96000"
  "--start 1.25|duet|60000"
  "--solo 1 --start 2:3 -d tessera_other|melody|144000"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r args heard frame <<< "$entry"
  if [ "$heard" = melody ]; then reference_song="$work/melody.song"; else reference_song="$song"; fi
  render_from "$reference_song" "$frame" "$work/reference.raw"
  # A machine too busy to keep up in real time breaks the stream (an underrun): one of three
  # runs must match.
  for attempt in 1 2 3; do
    # shellcheck disable=SC2086  # the arguments are split at blanks on purpose
    play_recorded "$work/record.raw" $args "$song"
    wait_player
    cmp -s "$work/out" "$work/expected" || fail "[$args] standard output is not the four texts"
    if [ -s "$work/err" ]; then
      grep -qv "audio underrun" "$work/err" && fail "[$args] standard error is not empty"
    else
      result=$(python3 "$compare" whole "$work/record.raw" "$work/reference.raw") && break
    fi
    [ "$attempt" -eq 3 ] && fail "[$args] stream differs"
    echo "retry [$args]: run $attempt's stream differs"
  done
  echo "ok   [$args]: $result"
done

# --watch: the old version, a broken one, then the new one.
cp "$song" "$work/live.song"
sed 's/pan 40   *\/\/ edit/pan 100/' "$song" > "$work/new.song"
"$render" --raw --image "$song" -o "$work/old.raw" || fail "tessera-render failed"
"$render" --raw --image "$work/new.song" -o "$work/new.raw" || fail "tessera-render failed"
cmp -s "$work/old.raw" "$work/new.raw" && fail "the edit does not change the song"
play_recorded "$work/record.raw" --watch "$work/live.song"
for _ in $(seq 600); do
  grep -q "Playing" "$work/out" 2> /dev/null && break
  sleep 0.05
done
sleep 1
printf 'title "Duet"\ntempo 120\nmeter 4/4 x\n' > "$work/live.tmp" && mv "$work/live.tmp" "$work/live.song"
for _ in $(seq 50); do
  [ -s "$work/err" ] && break
  sleep 0.1
done
sleep 0.5
cp "$work/new.song" "$work/live.tmp" && mv "$work/live.tmp" "$work/live.song"
wait_player
cmp -s "$work/out" "$work/expected" || fail "[--watch] standard output is not the four texts"
[ "$(wc -l < "$work/err")" -eq 1 ] || fail "[--watch] standard error holds not exactly one line"
grep -q "^tessera: $work/live.song:3:11: error: " "$work/err" || fail "[--watch] the error line lacks the file, line and column"
switch=$(python3 "$compare" switch "$work/record.raw" "$work/old.raw" "$work/new.raw") || fail "[--watch] stream differs"
echo "ok   [--watch]: old version up to frame $switch, the new one from there; error: $(cat "$work/err")"

# The status line on a pseudo-terminal, drawn while the stream goes on undisturbed.
render_from "$song" 192000 "$work/reference.raw"
for attempt in 1 2 3; do
  pulse_record "$work/record.raw" || fail "parec did not connect"
  rm -f "$work/enter"
  mkfifo "$work/enter"
  script -qfec "\"$player\" --start b3 \"$song\"" "$work/typescript" < "$work/enter" > "$work/out" 2> "$work/err" &
  player_pid=$!
  exec 3> "$work/enter"
  wait_player
  result=$(python3 "$compare" whole "$work/record.raw" "$work/reference.raw") && break
  [ "$attempt" -eq 3 ] && fail "[status line] stream differs"
  echo "retry [status line]: run $attempt's stream differs"
done
echo "ok   [status line]: $result"
python3 - "$work/typescript" << 'PY' || fail "[status line] see above"
import re, sys
text = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')
lines = re.findall(r'\r(\d+:\d\d\.\d) / (\d+:\d\d\.\d)  bar (\d+):(\d+)  L ([#.]{12})  R ([#.]{12})\x1b\[K', text)
if len(lines) < 5:
    sys.exit(f"FAIL: {len(lines)} status lines drawn, not 5 or more: {text!r}")
if any(length != '0:08.0' for _, length, *_ in lines):
    sys.exit("FAIL: the length is not 0:08.0")
bars = [(int(b), int(k)) for _, _, b, k, _, _ in lines]
if bars != sorted(bars) or bars[0] < (3, 1) or bars[-1] < (4, 1):
    sys.exit(f"FAIL: the bars do not run from bar 3 on: {bars}")
if not any('#' in l or '#' in r for *_, l, r in lines):
    sys.exit("FAIL: the level meters never light")
print(f"ok   [status line]: {len(lines)} redraws, bars {bars[0]} to {bars[-1]}, e.g. {lines[len(lines) // 2]}")
PY
