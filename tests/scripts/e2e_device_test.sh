#!/usr/bin/env bash
# The player when its sound server stalls or goes away, end to end through a private
# PulseAudio daemon set up as in e2e_pulse_test.sh (the sink's monitor recorded):
#  1. the player stopped for half a second (SIGSTOP): an underrun line on standard error,
#     and the recording goes on with the song from where it stopped;
#  2. the server killed under the player and a new one started at the same socket: one
#     line when the device is lost, one when it is back, and the new server's recording
#     goes on with the song from about where the first one stopped; Enter, status 0;
#  3. the server killed for good: the line of the lost device, and status 1 on Enter.
# Arguments: BINARY_DIR SOURCE_DIR. Exit 77 (skipped) only when PulseAudio cannot start.
set -u
. "$2/tests/scripts/pulse_server.sh"
e2e_setup "$1"

# Starts a daemon and a recording of its sink into the given file; false if it cannot start.
start_server() {
  pulse_start && pulse_record "$1"
}
# The server dies as in a crash: no goodbye to its clients.
stop_server() {
  pulse_record_stop
  kill -KILL "$pulse_pid" 2> /dev/null; wait "$pulse_pid" 2> /dev/null; pulse_pid=""
}
start_player() {
  rm -f "$work/enter"; mkfifo "$work/enter"
  ALSA_CONFIG_PATH="$work/asound.conf" "$player" < "$work/enter" > "$work/out" 2> "$work/err" &
  player_pid=$!
  exec 3> "$work/enter"
  for _ in $(seq 2400); do
    grep -q "Playing" "$work/out" 2> /dev/null && return 0
    kill -0 "$player_pid" 2> /dev/null || break
    sleep 0.05
  done
  fail "the player did not start playing"
}
# Sends Enter and gives the player's exit status.
end_player() {
  echo >&3
  exec 3>&-
  wait "$player_pid"
  local status=$?
  player_pid=""
  return $status
}
wait_for_line() {  # PATTERN SECONDS
  for _ in $(seq $((${2} * 20))); do
    grep -q "$1" "$work/err" && return 0
    sleep 0.05
  done
  fail "no line matching '$1' on standard error"
}

start_server "$work/rec1.raw" || { echo "SKIP: no private PulseAudio server" >&2; exit 77; }
"$render" --raw --seconds 60 -o "$work/render.raw" || fail "tessera-render failed"
# Sound starts: the first audible frame of the song, in seconds.
first=$(python3 -c "
import array; a = array.array('h'); a.frombytes(open('$work/render.raw', 'rb').read())
print(next(i for i, v in enumerate(a) if abs(v) > 2) // 2 / $rate)")

# 1 and 2: stall, then the server goes away and a new one comes.
start_player
sleep "$(python3 -c "print($first + 3)")"
kill -STOP "$player_pid"
sleep 0.5
kill -CONT "$player_pid"
wait_for_line "audio underrun" 5
sleep 3
stop_server
wait_for_line "lost audio device \"default\"" 5
sleep 1.2
start_server "$work/rec2.raw" || fail "the second server did not start"
wait_for_line "audio device \"default\" is back" 5
sleep 3
end_player || fail "exit status $? after the device came back"
stop_server
cp "$work/err" "$work/err1"

# Under the sanitizers the player runs several times slower: catching up after the stall it may
# break the stream again, so there only the lines on standard error are checked.
python3 - "$work/render.raw" "$work/rec1.raw" "$work/rec2.raw" "$work/err1" \
  "${TESSERA_SANITIZED:-0}" << 'PY' || exit 1
import array, sys
def load(path):
    a = array.array('h'); a.frombytes(open(path, 'rb').read()); return a
ren, rec1, rec2 = load(sys.argv[1]), load(sys.argv[2]), load(sys.argv[3])
err = open(sys.argv[4]).read().splitlines()
tol, rate = 2, 48000
def fail(message):
    print("FAIL:", message, file=sys.stderr); sys.exit(1)

for line in err:
    if not line.startswith("tessera: "):
        fail(f"unexpected line on standard error: {line}")
lost = [l for l in err if "lost audio device" in l]
back = [l for l in err if "is back" in l]
if len(lost) != 1 or len(back) != 1:
    fail(f"{len(lost)} lines of a lost device and {len(back)} of its return, not one each")
under = [l for l in err if "underrun" in l]
if not under or err.index(under[0]) > err.index(lost[0]):
    fail("no underrun line before the device was lost")
if sys.argv[5] == "1":
    print("sanitizer build: the recordings are not compared with the render")
    sys.exit(0)

def loud(a, start, level=8):
    return next((i // 2 for i in range(2 * start, len(a)) if abs(a[i]) > level), None)

def find(rec, at, lo, hi):
    """Song frame whose render matches the recording from frame `at` on, searched in lo..hi."""
    probe = rec[2 * at:2 * at + 2 * 2400]
    for f in range(max(0, lo), min(hi, len(ren) // 2 - 2400)):
        if all(abs(ren[2 * f + i] - probe[i]) <= tol for i in range(0, len(probe), 97)) and \
           all(abs(ren[2 * f + i] - probe[i]) <= tol for i in range(len(probe))):
            return f
    return None

def run(rec, at, song):
    """Frames from recording frame `at` matching the render from song frame `song` on."""
    n = 0
    while 2 * (at + n) + 1 < len(rec) and 2 * (song + n) + 1 < len(ren) and \
          abs(rec[2 * (at + n)] - ren[2 * (song + n)]) <= tol and \
          abs(rec[2 * (at + n) + 1] - ren[2 * (song + n) + 1]) <= tol:
        n += 1
    return n

# The first recording: the song from its start, a stall, then the song again from where it
# stopped, up to the server's end.
start = loud(rec1, 0)
if start is None:
    fail("the first recording is silent")
song = find(rec1, start, 0, len(ren) // 2)
if song is None:
    fail("the first recording does not match the render")
segments = []
at = start
while True:
    n = run(rec1, at, song)
    segments.append((at, song, n))
    at, song = at + n, song + n
    nxt = loud(rec1, at)
    if nxt is None or nxt + 2400 > len(rec1) // 2:
        break
    resumed = find(rec1, nxt, song - rate // 2, song + rate // 2)
    if resumed is None:
        anywhere = find(rec1, nxt, 0, len(ren) // 2)
        fail(f"after song frame {song} the first recording holds sound that is not the song "
             f"from about there (it is the song from frame {anywhere}, after "
             f"{(nxt - at) / rate:.3f} s of silence)")
    print(f"recording 1: sound stops at song frame {song}, {(nxt - at) / rate:.3f} s of silence, "
          f"then the song from frame {resumed} ({resumed - song:+d})")
    if abs(resumed - song) > 480:
        fail("after the stall the song does not go on from where it stopped")
    at, song = nxt, resumed
if len(segments) < 2:
    fail("the first recording does not go on after the stall")
end1 = song
print(f"recording 1 ends at song frame {end1} ({end1 / rate:.2f} s)")

start = loud(rec2, 0)
if start is None:
    fail("the second recording is silent: the song did not come back")
resumed = find(rec2, start, end1 - rate // 2, end1 + rate // 2)
if resumed is None:
    fail(f"the second recording is not the song from near frame {end1}")
n = run(rec2, start, resumed)
if n < rate and start + n + 480 < len(rec2) // 2:
    fail(f"the second recording matches the song for only {n} frames, then other sound")
print(f"recording 2: the song from frame {resumed} ({resumed - end1:+d} from where recording 1 "
      f"ended) for {n / rate:.2f} s")
for line in err:
    print("  " + line)
PY

# 3: the server goes for good; Enter gives status 1.
start_server "$work/rec3.raw" || fail "the third server did not start"
start_player
sleep 1
stop_server
wait_for_line "lost audio device \"default\"" 5
sleep 1
end_player
status=$?
[ "$status" -eq 1 ] || fail "status $status when the device never came back"
echo "device gone for good: status 1; standard error: $(cat "$work/err")"
