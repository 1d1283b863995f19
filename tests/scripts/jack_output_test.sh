#!/usr/bin/env bash
# The player's JACK output against a real JACK server: a private jackd with the dummy driver
# (48 kHz, 256 frames a cycle, no sound card), started and stopped here under a server name of
# this test's own. tessera --jack --no-connect plays a song; jack_rec records its two ports
# as 32-bit integers; the recording, turned back into 16-bit values, must be a stretch of the
# offline render's frames, bit for bit. Then the server is killed: the player says so, keeps
# running, finds the server restarted at 44100 Hz, says so, and its ports play again. A second
# player on that server renders at its rate: its recording is a stretch of the offline render
# at 44100 Hz, bit for bit, and sounds at the pitch of the 48 kHz render at that time (the
# strongest partial's frequency, with NumPy). Skipped with one line when jackd or jack_rec are
# missing or jackd cannot run here.
# Arguments: BINARY_DIR SOURCE_DIR.
set -u
source "$(dirname "$0")/script_setup.sh"
player=$build/app/tessera
render=$build/tools/tessera-render
song=$source_dir/songs/legato-lead.song
command -v jack_rec > /dev/null || { echo "SKIP: jack_rec is not installed (jackd2)"; exit 77; }
source "$(dirname "$0")/jack_server.sh"

# Waits up to $2 seconds for the player's standard error to hold the text $1.
wait_for_line() {
  for _ in $(seq $(($2 * 10))); do
    grep -q "$1" "$work/player.err" && return 0
    sleep 0.1
  done
  return 1
}
# Records the player's ports for $2 seconds into $1 (32-bit integers).
record() {
  jack_rec -f "$1" -d "$2" -b 32 tessera:out_left tessera:out_right > "$work/rec.log" 2>&1 ||
    fail "jack_rec: $(tail -1 "$work/rec.log")"
}

start_jackd || { echo "SKIP: jackd cannot run here ($(tail -1 "$work/jackd.log"))"; exit 77; }

"$render" --raw --seconds 30 -o "$work/render.raw" "$song" || fail "tessera-render"

start_player --jack --no-connect "$song"
wait_for_line "frames of playback latency" 10 || fail "the player did not start on JACK: $(cat "$work/player.err")"
jack_lsp -c > "$work/ports"
grep -qx "tessera:out_left" "$work/ports" || fail "no port tessera:out_left"
grep -qx "tessera:out_right" "$work/ports" || fail "no port tessera:out_right"
if grep -A1 -x "tessera:out_left" "$work/ports" | grep -q '^ '; then fail "--no-connect connected the ports"; fi
sleep 2  # into the song's sound
record "$work/first.wav" 3

# The recording $1, as 16-bit values, is a stretch of the render $2 (default the 48 kHz one):
# found by its first 256 frames that sound, then compared frame by frame. Writes the render
# frame where the recording starts to $work/offset.
compare() {
  python3 - "${2:-$work/render.raw}" "$1" "$work/offset" << 'EOF'
import array, sys, wave
render = array.array('h')
render.frombytes(open(sys.argv[1], 'rb').read())
with wave.open(sys.argv[2]) as w:
    assert w.getsampwidth() == 4 and w.getnchannels() == 2, "not 32-bit stereo"
    raw = array.array('i')
    raw.frombytes(w.readframes(w.getnframes()))
# Floats v/32768 written as 32-bit integers (x 2^31 - 1): back to v by rounding x / 2^16.
rec = [round(x / 65536.0) for x in raw]
start = next((i for i in range(0, len(rec), 2) if abs(rec[i]) > 64 or abs(rec[i + 1]) > 64), None)
if start is None or start + 512 > len(rec):
    sys.exit("the recording is silent")
probe = rec[start:start + 512]
hits = [i for i in range(0, len(render) - 512, 2)
        if render[i] == probe[0] and render[i + 1] == probe[1] and render[i:i + 512].tolist() == probe]
if len(hits) != 1:
    sys.exit(f"the recording's first sound is found {len(hits)} times in the render")
offset = hits[0] - start
n = min(len(rec), len(render) - offset)
for i in range(n):
    if rec[i] != render[offset + i]:
        sys.exit(f"frame {i // 2} of {n // 2} differs from the render's frame {(offset + i) // 2}")
open(sys.argv[3], 'w').write(str(offset // 2))
print(f"{n // 2} frames, render frames {offset // 2}..{(offset + n) // 2 - 1}, bit for bit")
EOF
}
compare "$work/first.wav" || fail "the recording is not the render's frames"

# The server goes away and comes back: the player survives both and plays again.
kill "$jackd_pid"
wait "$jackd_pid" 2> /dev/null
jackd_pid=
wait_for_line "JACK server went away" 10 || fail "the player did not report the server's loss"
kill -0 "$player_pid" 2> /dev/null || fail "the player died with the server"
start_jackd 44100 || fail "jackd did not start a second time"
wait_for_line "JACK server is back (44100 Hz)" 15 || fail "the player did not reconnect: $(cat "$work/player.err")"
# An engine at the new rate takes over where the song stood, once it is built and has rendered
# its way there: silence until then, two to three seconds here when idle, more on a busy
# machine. A six-second recording; the second from a tenth of a second after the sound comes
# back is what the new engine plays.
record "$work/second.wav" 6
python3 - "$work/second.wav" << 'EOF' || fail "no second of sound after the server came back"
import array, sys, wave
with wave.open(sys.argv[1]) as w:
    rec = array.array('i')
    rec.frombytes(w.readframes(w.getnframes()))
back = next((i // 2 for i, x in enumerate(rec) if abs(x) > 64 * 65536), None)
if back is None:
    sys.exit("the recording after the return is silent")
print(f"sound again {back / 44100:.2f} s into the recording after the return")
sys.exit(0 if len(rec) // 2 >= back + 4410 + 44100 else 1)
EOF
"$render" --raw --rate 44100 --seconds 30 -o "$work/render44.raw" "$song" || fail "tessera-render --rate 44100"
# After the server came back at 44100 Hz, the player went on with an engine at that rate from
# where the song stood: the recording is the render at 44100 Hz at some place, found by
# correlation. Not bit for bit: the new engine's resampler starts afresh there, without the
# history the render's has; its filter's transient is over within milliseconds, and then
# only float rounding in the converter's blocks, placed otherwise, tells them apart: 16-bit
# values at most 2 apart (measured: 1, in 54 of 88200 values). A 48 kHz stream played at
# 44100 Hz is found nowhere.
if /usr/bin/python3 -c 'import numpy' 2> /dev/null; then
  /usr/bin/python3 - "$work/second.wav" "$work/render44.raw" << 'EOF' ||
import sys, wave
import numpy as np
with wave.open(sys.argv[1]) as w:
    rec = np.round(np.frombuffer(w.readframes(w.getnframes()), dtype=np.int32) / 65536.0)
render = np.fromfile(sys.argv[2], dtype=np.int16).astype(np.float64)
render_left = render[0::2]
back = int(np.argmax(np.abs(rec) > 64)) // 2


def matches(first):
    """Whether the recording's second from frame `first` is the render's somewhere."""
    part = rec[2 * first:2 * (first + 44100)]
    probe = part[0::2][4410:4410 + 8192]
    n = 1 << int(np.ceil(np.log2(len(render_left) + len(probe))))
    corr = np.fft.irfft(np.fft.rfft(render_left, n) * np.conj(np.fft.rfft(probe, n)), n)
    start = int(np.argmax(corr[:len(render_left) - len(probe)])) - 4410
    if start < 0:
        print(f"recorded second at {first / 44100:.2f} s: not found in the render")
        return False
    m = min(len(part) // 2, len(render_left) - start)
    diff = np.abs(part[:2 * m] - render[2 * start:2 * (start + m)])
    print(f"after the return: recorded second at {first / 44100:.2f} s is render frames {start}..{start + m - 1}, "
          f"largest difference {int(diff.max())}, {np.count_nonzero(diff)} of {2 * m} values differ")
    return diff.max() <= 2


# The seconds from 0.1 s after the sound is back, one after another: one that is the render
# shows the song going on at the new rate (a late cycle of the non-real-time server or
# recorder can break another, and the player says so on standard error).
seconds = range(back + 4410, len(rec) // 2 - 44100 + 1, 44100)
sys.exit(0 if any(matches(first) for first in seconds) else 1)
EOF
    fail "the sound after the return at 44100 Hz is not the song at that rate; player: $(cat "$work/player.err")"
fi

end_player
grep "playback latency" "$work/player.err"

# A player started on the 44100 Hz server: the engine's own rendering at that rate.
start_player --jack --no-connect "$song"
wait_for_line "at 44100 Hz, .* frames of playback latency" 10 ||
  fail "the player did not start on JACK at 44100 Hz: $(cat "$work/player.err")"
sleep 2
record "$work/third.wav" 3
compare "$work/third.wav" "$work/render44.raw" || fail "the 44100 Hz recording is not the render's frames"
if /usr/bin/python3 -c 'import numpy' 2> /dev/null; then
  /usr/bin/python3 - "$work/third.wav" "$(cat "$work/offset")" "$work/render.raw" << 'EOF' ||
import sys, wave
import numpy as np
def peak(left, rate):
    # The strongest partial, refined between bins by a parabola through the log magnitudes.
    spectrum = np.abs(np.fft.rfft(left * np.hanning(len(left)), 8 * len(left)))
    k = int(np.argmax(spectrum[1:-1])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-12)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / (8 * len(left))
with wave.open(sys.argv[1]) as w:
    rec = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int32).astype(np.float64)
render = np.fromfile(sys.argv[3], dtype=np.int16).astype(np.float64)
# 4096 recorded frames half a second in, and the 48 kHz render over the same 0.093 s of the song.
start44 = int(sys.argv[2]) + 44100 // 2
left44 = rec[0::2][44100 // 2:44100 // 2 + 4096]
start48 = round(start44 * 48000 / 44100)
left48 = render[0::2][start48:start48 + round(4096 * 48000 / 44100)]
f44, f48 = peak(left44, 44100), peak(left48, 48000)
print(f"strongest partial: {f44:.2f} Hz at 44100 Hz, {f48:.2f} Hz at 48000 Hz")
# A stream played at the wrong rate is 8.8 % off; the padded bins are 1.3 Hz apart.
sys.exit(0 if abs(f44 - f48) <= 0.002 * f48 + 1.5 else 1)
EOF
    fail "the 44100 Hz recording's pitch is not the song's"
else
  echo "note: no NumPy for /usr/bin/python3; the pitch at 44100 Hz was not measured"
fi
end_player
echo "ok: JACK output bit for bit at 48000 and 44100 Hz, server loss and return at another rate survived"
