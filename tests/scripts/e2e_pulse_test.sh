#!/usr/bin/env bash
# End to end through a real sound server: a private PulseAudio daemon with a 48 kHz s16le
# stereo null sink; the player's ALSA "default" points at it (for the player's process
# only); the sink's monitor is recorded while the player runs and Enter is sent after a few
# seconds of sound. The recording must hold the offline render of the same song: after
# aligning the start, the same frames in the same order within +-2 (the server mixes in
# float), no gap, no repeat, up to the moment the player stopped. Also checks the four
# texts, exit status 0 and a silent standard error, and prints the player's CPU use while
# streaming and the time from Enter to the end of the process.
# Arguments: BINARY_DIR SOURCE_DIR. Exit 77 (skipped) only when PulseAudio cannot start.
set -u
. "$2/tests/scripts/pulse_server.sh"
e2e_setup "$1"
now() { date +%s.%N; }

pulse_start || { echo "SKIP: no private PulseAudio server" >&2; exit 77; }

# The reference: the same song rendered offline. Listen long enough to hear some seconds of
# sound after the song's first audible frame.
render_seconds=40
"$render" --raw --seconds "$render_seconds" -o "$work/render.raw" || fail "tessera-render failed"
first_sound=$(python3 - "$work/render.raw" << 'EOF'
import array, sys
a = array.array('h'); a.frombytes(open(sys.argv[1], 'rb').read())
i = next((i for i, v in enumerate(a) if abs(v) > 2), None)
print(-1 if i is None else i // 2)
EOF
)
if [ "$first_sound" -lt 0 ]; then
  listen=3
else
  listen=$(python3 -c "print(min(30, $first_sound / $rate + 6))")
fi

# The recording, then the player with its ALSA default on the private server. A machine too
# busy to keep up in real time breaks the stream (an underrun, reported on standard error):
# such a run is repeated, up to three runs.
for attempt in 1 2 3; do
  pulse_record "$work/record.raw" || fail "parec did not connect"

  rm -f "$work/enter"
  mkfifo "$work/enter"
  ALSA_CONFIG_PATH="$work/asound.conf" "$player" < "$work/enter" > "$work/out" 2> "$work/err" &
  player_pid=$!
  exec 3> "$work/enter"

  for _ in $(seq 2400); do
    grep -q "Playing" "$work/out" 2> /dev/null && break
    kill -0 "$player_pid" 2> /dev/null || break
    sleep 0.05
  done
  grep -q "Playing" "$work/out" || fail "the player did not start playing"
  playing=$(now)
  [ -n "$(pactl --server="$server" list short sink-inputs)" ] || fail "no stream reached the server"

  # CPU while streaming: user + system ticks of the player over most of the listening time.
  ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$player_pid/stat"; }
  sleep 0.5
  cpu_start=$(ticks) cpu_time_start=$(now)
  sleep "$(python3 -c "print(max(0.5, $listen - 0.5))")"
  cpu_end=$(ticks) cpu_time_end=$(now)

  enter=$(now)
  echo >&3
  exec 3>&-
  wait "$player_pid"
  status=$?
  player_pid=""
  ended=$(now)
  sleep 0.5
  pulse_record_stop

  [ "$status" -eq 0 ] || fail "exit status $status"
  printf 'Initialising synth..ready\nLoading song...loaded\nPlaying.  Press Enter to quit' > "$work/expected"
  cmp -s "$work/out" "$work/expected" || fail "standard output is not the four texts"
  [ -s "$work/err" ] || break
  grep -qv "audio underrun" "$work/err" && fail "standard error is not empty"
  [ "$attempt" -eq 3 ] && fail "the player underran in three runs: the machine cannot keep up"
  echo "retry: run $attempt underran: $(cat "$work/err")"
done

python3 - "$cpu_start" "$cpu_end" "$cpu_time_start" "$cpu_time_end" "$enter" "$ended" "$(getconf CLK_TCK)" << 'EOF'
import sys
c0, c1, t0, t1, enter, ended, hz = map(float, sys.argv[1:])
print(f"player CPU while streaming: {100 * (c1 - c0) / hz / (t1 - t0):.1f}% of one core "
      f"over {t1 - t0:.1f} s")
print(f"time from Enter to the end of the process: {1000 * (ended - enter):.0f} ms")
EOF

# What must be heard: the song from its start to where the server dropped the stream when
# the player ended, then silence; at least all but two and a half seconds of the listening
# time. What Enter drops (the frames queued in the player and the server, about a second on
# an idle machine) and the time the stream takes to start after "Playing" both grow on a busy
# machine. Sound after the cut is allowed only if the
# player took long enough to end that frames rendered after Enter could reach the server.
# Under the sanitizers the player runs several times slower and the server's timing says
# nothing of the stream: there the run checks the texts, the status and a clean standard error.
if [ -n "${TESSERA_SANITIZED:-}" ]; then
  echo "sanitizer build: the recording is not compared with the render"
else
python3 - "$work/record.raw" "$work/render.raw" \
  "$(python3 -c "print(int(max(1.0, $enter - $playing - 2.5) * $rate))")" \
  "$(python3 -c "print(int($ended - $enter < 0.2))")" << 'EOF' || exit 1
import array, sys
def load(path):
    a = array.array('h'); a.frombytes(open(path, 'rb').read()); return a
rec, ren = load(sys.argv[1]), load(sys.argv[2])
must_match, quick_end = int(sys.argv[3]), sys.argv[4] == "1"
tolerance = 2

def fail(message):
    print("FAIL:", message, file=sys.stderr); sys.exit(1)

def first_loud(a, level):
    return next((i // 2 for i, v in enumerate(a) if abs(v) > level), None)

# An idle null sink delivers its monitor in large blocks and may lose the idle stretches at
# either end, and a busy server may skip time: the recording must at least hold what must match.
if len(rec) // 2 < must_match:
    fail(f"the recording holds {len(rec) // 2} frames, less than the {must_match} that must match")

r0 = first_loud(ren, 2)
if r0 is None or r0 > must_match:
    # The song is silent over the time heard: so must the recording be.
    if r0 is None and any(rec):
        fail("the render is silent but the recording is not")
    print(f"render silent over the time heard; recording silent, {len(rec) // 2} frames")
    sys.exit(0)

# Rough alignment on the first clearly audible frame, then the offset (in frames) that
# matches best over a tenth of a second.
level = max(8, max(abs(v) for v in ren[2 * r0:2 * r0 + 9600]) // 4)
rough = first_loud(rec, level)
if rough is None:
    fail("the recording is silent")
rough -= first_loud(ren, level)
best = None
for off in range(rough - 256, rough + 257):
    if off < 0:
        continue
    window = range(2 * r0, min(2 * r0 + 9600, len(ren), len(rec) - 2 * off))
    if not window:
        continue
    err = max(abs(rec[2 * off + i] - ren[i]) for i in window)
    if best is None or err < best[0]:
        best = (err, off)
if best is None or best[0] > tolerance:
    fail(f"no alignment of recording and render within +-{tolerance} (best {best})")
off = best[1]

# Before the song: silence. From the song's start: the render, frame by frame.
if any(abs(v) > tolerance for v in rec[:2 * off]):
    fail("sound in the recording before the song starts")
matched = 0
limit = min(len(ren), len(rec) - 2 * off)
worst = 0
while matched < limit:
    d = abs(rec[2 * off + matched] - ren[matched])
    if d > tolerance:
        break
    worst = max(worst, d)
    matched += 1
matched //= 2
rest = rec[2 * (off + matched):]
if quick_end and any(abs(v) > tolerance for v in rest):
    fail(f"recording and render part at song frame {matched} ({matched / 48000:.3f} s) and "
         f"other sound follows: a gap, a repeat or damaged samples")
if matched < must_match:
    fail(f"recording and render part at song frame {matched} ({matched / 48000:.3f} s), "
         f"before frame {must_match}")
print(f"recording matches the render for {matched} frames ({matched / 48000:.2f} s) "
      f"from song frame 0 (first sound at frame {r0}), largest difference {worst}, "
      f"then {'silence' if not any(rest) else 'other sound'}")
EOF
fi

# With standard input already at its end the wait returns at once: the player starts
# playing, stops and ends with the same four texts and status 0.
ALSA_CONFIG_PATH="$work/asound.conf" timeout 60 "$player" < /dev/null > "$work/out" 2> "$work/err"
status=$?
[ "$status" -eq 0 ] || fail "with standard input at end of file: exit status $status"
cmp -s "$work/out" "$work/expected" || fail "with standard input at end of file: standard output is not the four texts"
[ -s "$work/err" ] && fail "with standard input at end of file: standard error is not empty"
echo "standard input at end of file: four texts, status 0"
