#!/usr/bin/env bash
# The player's keys on a real terminal (a tmux pane of 60 columns) while it streams to a
# private PulseAudio server (see pulse_server.sh), whose sink's monitor is recorded:
# - space pauses: the recording goes silent and the status line shows "paused" with a
#   position that stands still; Right, Left, Right while paused move it by exactly 5 s;
#   space resumes: the recording goes on with the render from the pause frame plus 5 s,
#   value for value;
# - "-" lowers the volume: from there on the recording is the render 1 dB down;
# - "+" up to +24 dB makes the mix overflow: the status line shows the count and standard
#   error says so once, with the loudest channel;
# - every status line fits the 60 columns; q exits 0 and the terminal's settings (stty -g)
#   are what they were before; Ctrl-C (SIGINT) gives them back as well;
# - with --watch, the error line of a broken version leaves the screen once a good one loads.
# Arguments: BINARY_DIR SOURCE_DIR. Exit 77 (skipped) when PulseAudio cannot start here.
set -u
. "$2/tests/scripts/pulse_server.sh"
e2e_setup "$1" tmux
# A slower duet: bars of 4 s, 16 s in all, so that there is room for the keys.
sed 's/^tempo 120$/tempo 60/' "$2/tests/data/player/duet.song" > "$work/song.song"

pulse_start || { echo "SKIP: no private PulseAudio server" >&2; exit 77; }
export ALSA_CONFIG_PATH="$work/asound.conf"
"$render" --raw --image "$work/song.song" -o "$work/reference.raw" || fail "tessera-render failed"

# A tmux server of our own (its socket in $work), ended at exit with everything it runs.
export TMUX_TMPDIR="$work/tmux"
mkdir -p "$TMUX_TMPDIR"
: > "$work/tmux.conf"
tmx() { tmux -f "$work/tmux.conf" -L tessera "$@"; }
trap 'tmx kill-server 2> /dev/null; e2e_cleanup' EXIT

# Runs the player in a fresh pane, recording its terminal settings before and after; its
# standard error goes to a file unless errors_to_file is empty.
errors_to_file=1
start_pane() {  # ARGS...
  rm -f "$work/status" "$work/before" "$work/after" "$work/err"
  cat > "$work/run.sh" << EOF
export ALSA_CONFIG_PATH="$ALSA_CONFIG_PATH"
trap : INT
stty -g > "$work/before"
"$player" $* ${errors_to_file:+2> "$work/err"}
echo \$? > "$work/status"
stty -g > "$work/after"
EOF
  tmx new-session -d -x 60 -y 20 -s keys "sh $work/run.sh" || fail "tmux cannot start a session"
  for _ in $(seq 200); do
    tmx capture-pane -p -t keys 2> /dev/null | grep -q "Playing" && return 0
    sleep 0.05
  done
  fail "the player did not start: $(tmx capture-pane -p -t keys 2> /dev/null)"
}

# The status line as the pane shows it now.
status_line() { tmx capture-pane -p -t keys | grep -E '^[0-9]+:[0-9]{2}\.[0-9] / ' | tail -n 1; }
tenths() { echo "$1" | sed -E 's/^([0-9]+):([0-9]{2})\.([0-9]).*/\1 \2 \3/' | awk '{ print ($1 * 60 + $2) * 10 + $3 }'; }

wait_exit() {
  for _ in $(seq 100); do
    [ -s "$work/after" ] && return 0
    sleep 0.1
  done
  fail "the player did not exit: $(tmx capture-pane -p -t keys 2> /dev/null)"
}

pulse_record "$work/record.raw" || fail "parec did not connect"
start_pane "$work/song.song"
sleep 2
tmx send-keys -t keys Space
sleep 1
paused1=$(status_line)
sleep 0.6
paused2=$(status_line)
echo "$paused1" | grep -q "  paused" || fail "the status line does not say paused: '$paused1'"
[ "${paused1%%  *}" = "${paused2%%  *}" ] || fail "the position moves while paused: '$paused1', '$paused2'"
for key in Right Left Right; do
  tmx send-keys -t keys "$key"
  sleep 0.4
done
sleep 0.5
moved=$(status_line)
[ $(($(tenths "$moved") - $(tenths "$paused1"))) -eq 50 ] || fail "Right, Left, Right did not move 5 s: '$paused1' then '$moved'"
tmx send-keys -t keys Space
sleep 1.5
tmx send-keys -t keys -l -- -
sleep 0.5
quiet=$(status_line)
echo "$quiet" | grep -q "vol -1 dB" || fail "the status line does not show the volume: '$quiet'"
sleep 1.5
# 25 dB up (the volume stops at +24 dB): the mix overflows the 16-bit values.
for _ in $(seq 25); do tmx send-keys -t keys -l -- +; done
sleep 1
loud=$(status_line)
echo "$loud" | grep -qE "vol \+24 dB  overload [0-9]+" || fail "the status line does not show the overload: '$loud'"
tmx capture-pane -p -t keys > "$work/screen"
tmx send-keys -t keys q
wait_exit
sleep 0.3
pulse_record_stop
echo "ok   status lines: '$paused1' / '$moved' / '$quiet'"

[ "$(cat "$work/status")" = 0 ] || fail "q: exit status $(cat "$work/status")"
cmp -s "$work/before" "$work/after" || fail "q: the terminal settings differ: $(cat "$work/before") / $(cat "$work/after")"
grep -v "audio underrun" "$work/err" > "$work/told"
[ "$(grep -c . "$work/told")" -eq 1 ] || fail "standard error: not one line besides underruns: $(cat "$work/err")"
grep -qE '^tessera: the mix is too loud for 16 bits: [0-9]+ values wrapped round .*, the loudest channel [12]$' "$work/told" \
  || fail "the overload line: $(cat "$work/told")"
awk 'length > 59 { bad = 1 } END { exit bad }' "$work/screen" || fail "a line of the pane reaches the last column: $(cat "$work/screen")"
echo "ok   q: status 0, terminal settings as before, every line within 59 columns; $(cat "$work/told"); '$loud'"

python3 - "$work/record.raw" "$work/reference.raw" << 'PY' || fail "the recording (see above)"
import array, math, sys

TOL, RATE, JUMP = 2, 48000, 5 * 48000

def load(path):
    a = array.array('h')
    with open(path, 'rb') as f:
        a.frombytes(f.read())
    return a

rec, ref = load(sys.argv[1]), load(sys.argv[2])
n_rec, n_ref = len(rec) // 2, len(ref) // 2

def same(i, j):  # recording frame i against reference frame j
    return abs(rec[2 * i] - ref[2 * j]) <= TOL and abs(rec[2 * i + 1] - ref[2 * j + 1]) <= TOL

def quiet(i):
    return abs(rec[2 * i]) <= TOL and abs(rec[2 * i + 1]) <= TOL

def loud_from(a, n, i, level):
    while i < n and abs(a[2 * i]) <= level and abs(a[2 * i + 1]) <= level:
        i += 1
    return i

# Where the reference's frame 0 lies in the recording.
level = 200
rough = loud_from(rec, n_rec, 0, level) - loud_from(ref, n_ref, 0, level)
off = next((o for o in range(max(0, rough - 256), rough + 257)
            if all(same(o + k, k) for k in range(0, 9600))), None)
if off is None:
    sys.exit("FAIL: the recording does not start with the song")
# The song up to the pause frame, then silence.
a = 0
while off + a < n_rec and same(off + a, a):
    a += 1
gap_end = off + a
while gap_end < n_rec and quiet(gap_end):
    gap_end += 1
if gap_end - (off + a) < RATE:
    sys.exit(f"FAIL: the silence after the pause at frame {a} lasts {(gap_end - off - a) / RATE:.2f} s, not 1 s or more")
# The pause frame is a (or a few frames before, where the song itself is quiet): resumed at
# that frame plus 5 s, value for value.
found = None
for p in range(a, max(0, a - 64), -1):
    start = p + JUMP
    first = loud_from(ref, n_ref, start, level)
    i0 = loud_from(rec, n_rec, gap_end, level) - (first - start)
    if i0 >= off + p and all(same(i0 + k, start + k) for k in range(9600)):
        found = (p, i0)
        break
if found is None:
    sys.exit(f"FAIL: after the pause at frame {a} the recording is not the song from 5 s later")
p, i0 = found
# Equal up to the volume step, then 1 dB down.
v = 0
while i0 + v < n_rec and same(i0 + v, p + JUMP + v):
    v += 1
if v < RATE:
    sys.exit(f"FAIL: the song from {p + JUMP} lasts only {v} frames before it changes")
def rms(a, at, n):
    return math.sqrt(sum(float(x) * x for x in a[2 * at:2 * (at + n)]) / (2 * n))
window = RATE // 2
db = 20 * math.log10(rms(rec, i0 + v + 4800, window) / rms(ref, p + JUMP + v + 4800, window))
if abs(db + 1) > 0.05:
    sys.exit(f"FAIL: after '-' the level changed by {db:.3f} dB, not -1")
print(f"ok   recording: paused at song frame {p}, {(i0 - off - p) / RATE:.2f} s of silence, resumed at frame "
      f"{p + JUMP} (5 s on) value for value for {v / RATE:.2f} s, then {db:.3f} dB after '-'")
PY

# --watch: a broken version prints its error line above the status line; the next good
# version clears it from the screen.
cp "$work/song.song" "$work/live.song"
errors_to_file="" start_pane --watch "$work/live.song"
printf 'tempo 60\nmeter 4/4 x\n' > "$work/live.tmp" && mv "$work/live.tmp" "$work/live.song"
for _ in $(seq 50); do
  tmx capture-pane -p -t keys | grep -q "error:" && break
  sleep 0.1
done
tmx capture-pane -p -t keys | grep -q "live.song:2:11: error:" || fail "--watch: no error line on the screen: $(tmx capture-pane -p -t keys)"
sed 's/pan 40   *\/\/ edit/pan 100/' "$work/song.song" > "$work/live.tmp" && mv "$work/live.tmp" "$work/live.song"
for _ in $(seq 50); do
  tmx capture-pane -p -t keys | grep -q "error:" || break
  sleep 0.1
done
tmx capture-pane -p -t keys > "$work/screen"
grep -q "error:" "$work/screen" && fail "--watch: the error line stays after a good version: $(cat "$work/screen")"
status_line | grep -q " / " || fail "--watch: no status line after the reload: $(cat "$work/screen")"
tmx send-keys -t keys q
wait_exit
echo "ok   --watch: the error line is gone once a good version plays"

# Ctrl-C: the signal ends the player and the terminal's settings come back.
start_pane "$work/song.song"
sleep 0.5
tmx send-keys -t keys C-c
wait_exit
cmp -s "$work/before" "$work/after" || fail "Ctrl-C: the terminal settings differ"
echo "ok   Ctrl-C: exit status $(cat "$work/status"), terminal settings as before"
