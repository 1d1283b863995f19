#!/usr/bin/env bash
# tessera-render through the real binary: formats, lengths, request sizes, and its errors.
set -euo pipefail
build=$1
source_dir=$2
render=$build/tools/tessera-render
song=$source_dir/tests/data/song-a.img
text=$source_dir/songs/legato-lead.song
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A WAV of exactly the asked length, 48 kHz 16-bit stereo, whose samples are the raw render.
"$render" --image "$song" --frames 4800 -o "$work/a.wav"
"$render" --image "$song" --frames 4800 --raw -o "$work/a.raw"
[ "$(stat -c %s "$work/a.wav")" -eq $((44 + 4800 * 4)) ] || fail "WAV size"
[ "$(stat -c %s "$work/a.raw")" -eq $((4800 * 4)) ] || fail "raw size"
cmp -s <(tail -c +45 "$work/a.wav") "$work/a.raw" || fail "WAV body differs from the raw render"
python3 - "$work/a.wav" <<'PY' || fail "WAV header"
import sys, wave
w = wave.open(sys.argv[1])
assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (2, 2, 48000, 4800)
PY

# Standard output, seconds, request sizes and thread counts all give the same frames.
"$render" --image "$song" --seconds 0.1 --raw -o - > "$work/stdout.raw"
cmp -s "$work/stdout.raw" "$work/a.raw" || fail "--raw -o - differs"
for chunk in 1 333 1024; do
  "$render" --image "$song" --frames 4800 --chunk "$chunk" --raw -o "$work/c.raw"
  cmp -s "$work/c.raw" "$work/a.raw" || fail "--chunk $chunk differs"
done
for threads in 1 2 5; do
  "$render" --image "$song" --frames 4800 --threads "$threads" --raw -o "$work/t.raw"
  cmp -s "$work/t.raw" "$work/a.raw" || fail "--threads $threads differs"
done

# Written as it renders: a 600 s render takes no more memory than a 10 s one, give or take 16 MB.
resident() {
  python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}
short=$(resident "$render" "$song" --seconds 10 -o "$work/memory.flac")
long=$(resident "$render" "$song" --seconds 600 -o "$work/memory.flac")
echo "resident size: $short KiB for 10 s, $long KiB for 600 s"
[ $((long - short)) -lt 16384 ] || fail "600 s took $((long - short)) KiB more than 10 s"
rm "$work/memory.flac"

# The default length ends 2 s after the song has fallen silent: the last 96000 frames are zero.
"$render" --image "$song" --raw -o "$work/full.raw"
python3 - "$work/full.raw" <<'PY' || fail "default length"
import sys, array
a = array.array('h'); a.frombytes(open(sys.argv[1], 'rb').read())
frames = len(a) // 2
assert frames > 96000 and any(a), frames
assert not any(a[-2 * 96000:]), "the tail is not silent"
PY

# Command lines: GNU-style forms all give the same frames; bad ones give status 2 and the
# usage line, and write nothing.
cp "$song" "$work/-song.img"
printf 'instrument 1 waveform sine end\ntrack 1 tick 1500000000 C4 1t end\n' > "$work/far.song"
while IFS='|' read -r args expected; do
  rm -f "$work/cli.raw"
  set +e; (cd "$work" && "$render" $args > "$work/out" 2> "$work/err"); status=$?; set -e
  if [ "$expected" = same ]; then
    [ $status -eq 0 ] || fail "'$args' gave status $status: $(cat "$work/err")"
    out="$work/cli.raw"; [ -s "$work/cli.raw" ] || out="$work/out"
    cmp -s "$out" "$work/a.raw" || fail "'$args' rendered something else"
  else
    [ $status -eq 2 ] || fail "'$args' gave status $status"
    grep -qF -- "$expected" "$work/err" || fail "'$args' said: $(cat "$work/err")"
    grep -q "usage:" "$work/err" || fail "'$args' printed no usage"
    [ ! -e "$work/cli.raw" ] && [ ! -e "$work/cli.mp3" ] || fail "'$args' wrote a file"
  fi
done <<EOF_CASES
$song --frames 4800 --raw -o cli.raw|same
--frames=4800 --format=raw --output=cli.raw $song|same
-n4800 -fraw -ocli.raw --image $song|same
-n 4800 -o cli.raw --image=$song|same
--seconds=0.1 -o cli.raw -- $song|same
-n 4800 -o - -f raw $song|same
-n 4800 -o cli.raw -- -song.img|same
--bogus -o x.wav|unknown option '--bogus'
-x -o x.wav|unknown option '-x'
--frames|option '--frames' needs a value
-n 4800 $song -o|option '-o' needs a value
--frames -1 -o x.wav|--frames needs a whole number
--seconds=abc -o x.wav|--seconds needs a number
--chunk 0 -o x.wav|--chunk needs a whole number
--threads 0 -o x.wav|--threads needs a whole number from 1 to 256
-j 257 -o x.wav|--threads needs a whole number from 1 to 256
|no output file given
-n 10 $song $song -o x.wav|one song at a time
-n 10 -o - $song|'-o -' needs --format
-n 10 -o cli.mp3 $song|cannot tell the format from the name 'cli.mp3'
-n 10 -o cli.raw -f mp3 $song|unknown format 'mp3'
--seconds 30000 -o cli.wav $song|wav holds at most 6:12:49
far.song -o cli.wav|this render needs at least 555:33:22; use ogg, opus, raw
far.song -o cli.flac|flac holds at most 397:40:55
--seconds 20000 --bits 32f -o cli.wav $song|wav holds at most 3:06:24
--start 1:9 -o cli.wav $text|--start: bar 1 has 4 beats
--start 900:1 -o cli.wav $text|--start: the song ends before bar 900
--start 1:1 -o cli.wav --image $song|--start: a start by bar and beat needs a song text
--start soon -o cli.wav $song|--start needs seconds (45, 12.5s), a bar (b9) or a bar and beat (9:3), not 'soon'
--mute 24 -o cli.wav $song|--mute needs channel numbers 0..23
--solo 1,,2 -o cli.wav $song|--solo needs channel numbers 0..23
--gain 61 -o cli.wav $song|--gain needs a number of decibels from -60 to 60
--gain -3 --normalize -o cli.wav $song|--gain and --normalize both set the level
--normalize=1 -o cli.wav $song|--normalize needs a level from -60 to 0 dBFS
--rate 7999 -o cli.wav $song|--rate needs a whole number of Hz from 8000 to 192000
--rate 44100.5 -o cli.wav $song|--rate needs a whole number of Hz
--bits 8 -o cli.wav $song|--bits needs 16, 24 or 32f, not '8'
--bits 32f -o cli.flac $song|flac cannot hold --bits 32f
--bits 24 -o cli.ogg $song|ogg cannot hold --bits 24
--stems= $song|--stems needs a folder
EOF_CASES

# A Standard MIDI File, found by its content whatever its name, renders as its import does
# (one note from 0 to 0.5 s); a file of format 3 (there is none) is refused in one line.
track='MTrk\x00\x00\x00\x0c\x00\x90\x3c\x64\x60\x80\x3c\x00\x00\xff\x2f\x00'
printf "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60$track" > "$work/tune.mid"
cp "$work/tune.mid" "$work/tune.dat"
printf "MThd\x00\x00\x00\x06\x00\x03\x00\x01\x00\x60$track" > "$work/format3.mid"
"$build/tools/tessera-song" import "$work/tune.mid" -o "$work/tune.song"
"$render" "$work/tune.song" --raw -o "$work/tune-text.raw"
"$render" "$work/tune.mid" --raw -o "$work/tune-mid.raw"
"$render" --image "$work/tune.dat" --raw -o "$work/tune-dat.raw"
[ -s "$work/tune-text.raw" ] && python3 -c 'import sys; sys.exit(not any(open(sys.argv[1], "rb").read()))' \
  "$work/tune-text.raw" || fail "the imported tune is silent"
cmp -s "$work/tune-mid.raw" "$work/tune-text.raw" || fail "the MIDI file renders otherwise than its import"
cmp -s "$work/tune-dat.raw" "$work/tune-text.raw" || fail "a MIDI file named .dat renders otherwise"
set +e; "$render" "$work/format3.mid" -o "$work/format3.wav" 2> "$work/err"; status=$?; set -e
[ $status -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] && grep -q "format3.mid: not a Standard MIDI File (format 3)" "$work/err" \
  || fail "format 3: status $status, said: $(cat "$work/err")"
[ ! -e "$work/format3.wav" ] || fail "format 3 left an output file"

# WAV to standard output: a file gets the whole header; a pipe gets a streamed header of
# unknown length that sox reads to the end of the stream, with the same samples at every depth.
"$render" "$song" -n 4800 -o - -f wav > "$work/stdout.wav"
cmp -s "$work/stdout.wav" "$work/a.wav" || fail "WAV to standard output as a file differs"
for bits in 16 24 32f; do
  "$render" "$song" -n 4800 --bits $bits -o "$work/file-$bits.wav"
  "$render" "$song" -n 4800 --bits $bits -f wav -o - | cat > "$work/pipe-$bits.wav"
  [ "$(soxi -s "$work/file-$bits.wav")" -eq 4800 ] || fail "--bits $bits: the file's length"
  sox -V1 "$work/pipe-$bits.wav" -t raw "$work/pipe-$bits.raw" || fail "sox cannot read the $bits-bit pipe WAV"
  sox -V1 "$work/file-$bits.wav" -t raw "$work/file-$bits.raw"
  cmp -s "$work/pipe-$bits.raw" "$work/file-$bits.raw" || fail "--bits $bits: the pipe WAV holds other samples"
done
cmp -s "$work/pipe-16.raw" "$work/a.raw" || fail "the 16-bit pipe WAV is not the render"

# A song whose mix leaves the 16-bit range: the renderer says so once (the count and the loudest
# channel, 2 here) and exits 0, with --clip the values saturate, 24 bits clip at full scale and
# floats keep the peaks; tessera-song check warns, and --strict fails it. Turned down it is quiet.
tone='waveform sine unison 8 pan 64 filter-type fixed gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx lowpass 127 amp-sustain 127 amp-hold on'
{
  printf 'instrument 2 %s gain 255 end\ninstrument 5 %s gain 40 end\n' "$tone" "$tone"
  printf 'track 2 route 2 C4+E4+G4+C5 1/1 end\ntrack 5 route 5 C3 1/1 end\n'
  for c in 0 1 3 4 $(seq 6 23); do printf 'instrument %d waveform noise end\n' "$c"; done
} > "$work/loud.song"
while IFS='|' read -r args expected; do
  set +e; "$render" "$work/loud.song" $args -o "$work/loud.wav" 2> "$work/err"; status=$?; set -e
  [ $status -eq 0 ] || fail "loud song '$args': status $status"
  if [ -z "$expected" ]; then
    [ ! -s "$work/err" ] || fail "loud song '$args' said: $(cat "$work/err")"
    continue
  fi
  [ "$(wc -l < "$work/err")" -eq 1 ] || fail "loud song '$args' said $(wc -l < "$work/err") lines: $(cat "$work/err")"
  grep -qE -- "$expected" "$work/err" || fail "loud song '$args' said: $(cat "$work/err")"
done <<EOF_CASES
|loud.wav: [0-9]+ samples left the 16-bit range and wrapped round \(loudest channel 2, first at 0:00.0\); --clip
--clip|[0-9]+ samples left the 16-bit range and were clipped \(loudest channel 2,
--clip --rate 44100|[0-9]+ samples left the 16-bit range and were clipped \(loudest channel 2,
--bits 24|[0-9]+ samples went past full scale and were clipped \(loudest channel 2,
--bits 32f|samples go past full scale \([0-9]+ at 48 kHz, loudest channel 2, .*kept as floats
--gain -40|
--solo 5|
EOF_CASES
"$render" "$work/loud.song" --clip --raw -o "$work/clipped.raw"
python3 - "$work/clipped.raw" <<'PY' || fail "--clip does not saturate"
import sys, array
a = array.array('h'); a.frombytes(open(sys.argv[1], 'rb').read())
assert max(a) == 32767 and min(a) == -32768, (max(a), min(a))
# Saturated, a sine stays at the top for a while instead of jumping to the other end.
runs = sum(1 for i in range(2, len(a), 2) if a[i] == 32767 and a[i - 2] == 32767)
assert runs > 1000, runs
PY
song_tool=$build/tools/tessera-song
set +e; "$song_tool" check "$work/loud.song" > "$work/out" 2> "$work/err"; status=$?; set -e
[ $status -eq 0 ] && grep -qE "loud.song: warning: the 16-bit output wraps round: [0-9]+ samples leave its range, .*\(loudest channel 2\)" "$work/err" \
  || fail "check of the loud song: status $status, said: $(cat "$work/err")"
set +e; "$song_tool" check --strict "$work/loud.song" > "$work/out" 2>&1; status=$?; set -e
[ $status -eq 2 ] || fail "check --strict of the loud song gave status $status"
sed 's/gain 255/gain 0/' "$work/loud.song" > "$work/quiet.song"
"$song_tool" check "$work/quiet.song" > "$work/out" 2> "$work/err"
! grep -q "wraps" "$work/err" || fail "a quiet song is said to wrap: $(cat "$work/err")"

# Stems are named after the instrument a song text gives each channel: its quoted name, else
# the library instrument it uses (a comment between is no name), else the channel alone; a
# muted channel and one without notes get none. --stems alone (no -o) takes WAV.
cat > "$work/names.song" <<'SONG'
instrument 1 "Soft Keys!" use electric-piano end
instrument 2 // "not a name"
  use warm-pad pan 40
end
instrument 3 waveform sine unison 1 gain 40 filter-type fixed lowpass 127 gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx end
instrument 4 use kick end
instrument 5 use snare end
track 1 route 1 C4 1/4 end
track 2 route 2 E4 1/4 end
track 3 route 3 G4 1/4 end
track 4 route 4 C2 1/4 end
track 6 set pan 20 end
SONG
while IFS='|' read -r args expected; do
  rm -rf "$work/stems"
  "$render" "$work/names.song" -n 4800 --stems "$work/stems" $args 2> "$work/err" || fail "stems '$args': $(cat "$work/err")"
  [ "$(ls "$work/stems" | tr '\n' ' ')" = "$expected" ] || fail "stems '$args' wrote: $(ls "$work/stems" | tr '\n' ' ')"
done <<EOF_CASES
|ch01-soft-keys.wav ch02-warm-pad.wav ch03.wav ch04-kick.wav 
--mute 4 -f flac|ch01-soft-keys.flac ch02-warm-pad.flac ch03.flac 
--solo 2,3 --raw -o $work/mix.raw|ch02-warm-pad.raw ch03.raw 
EOF_CASES

# A start past the song's end renders nothing, and says so.
"$render" "$work/names.song" --start 60 -o "$work/late.wav" 2> "$work/err"
[ "$(soxi -s "$work/late.wav")" -eq 0 ] && grep -q "the song ends at 0:0.*, before --start" "$work/err" \
  || fail "a start past the end: $(cat "$work/err")"

# On a terminal the progress line shows the position, the length and the time taken; the
# first pass of --normalize says it is measuring.
script -qfc "$render $work/names.song --normalize -o $work/progress.wav" "$work/typescript" > "$work/out"
tr '\r' '\n' < "$work/typescript" | grep -q "^measuring  .* / " || fail "no measuring line: $(cat "$work/typescript")"
tr '\r' '\n' < "$work/typescript" | grep -qE "^rendering  0:04\.[0-9] / 0:04\.[0-9]  100%  in " \
  || fail "no final progress line: $(cat "$work/typescript")"

printf 'not a song\n' > "$work/bad.song"
set +e; "$render" --image "$work/bad.song" -o "$work/out.wav" 2> "$work/err"; status=$?; set -e
[ $status -eq 2 ] || fail "invalid song gave status $status"
[ ! -e "$work/out.wav" ] || fail "an output file was left after an invalid song"
set +e; "$render" --image "$work/missing.img" -o "$work/out.wav" 2> /dev/null; status=$?; set -e
[ $status -eq 1 ] || fail "missing song gave status $status"
mkdir "$work/ro" && chmod 555 "$work/ro"
if [ "$(id -u)" -ne 0 ]; then
  set +e; "$render" --image "$song" --frames 10 -o "$work/ro/x.wav" 2> /dev/null; status=$?; set -e
  [ $status -eq 1 ] || fail "unwritable directory gave status $status"
fi
[ -z "$(ls -A "$work/ro")" ] || fail "a partial file was left behind"

# Inputs and outputs that cannot be used: status 1, one line naming the file, and nothing
# left in the output's folder (as root too: a file size limit makes the write fail).
mkdir "$work/fail" "$work/fail/folder"
printf 'old' > "$work/fail/kept.wav"
while IFS='|' read -r limit args expected; do
  set +e
  (ulimit -f "$limit"; trap '' XFSZ; exec "$render" $args) > "$work/out" 2> "$work/err"
  status=$?
  set -e
  [ $status -eq 1 ] || fail "'$args' gave status $status"
  [ "$(wc -l < "$work/err")" -eq 1 ] || fail "'$args' printed $(wc -l < "$work/err") lines"
  grep -qF "tessera-render: $expected" "$work/err" || fail "'$args' said: $(cat "$work/err")"
  [ "$(ls -A "$work/fail")" = "$(printf 'folder\nkept.wav')" ] || fail "'$args' left: $(ls -A "$work/fail")"
  [ "$(cat "$work/fail/kept.wav")" = old ] || fail "'$args' changed the old output"
done <<EOF_CASES
unlimited|--image $work/fail/folder -o $work/fail/out.wav|$work/fail/folder: cannot read: Is a directory
unlimited|--image $song --frames 10 --raw -o $work/fail/folder|$work/fail/folder: cannot write: a directory
unlimited|--image $song --frames 10 -o $work/fail/none/out.wav|$work/fail/none/out.wav: cannot create
8|--image $song --frames 96000 -o $work/fail/kept.wav|$work/fail/kept.wav: cannot write: File too large
8|--image $song --frames 96000 -o $work/fail/new.wav|$work/fail/new.wav: cannot write: File too large
8|--image $song --frames 96000 -o $work/fail/new.flac|$work/fail/new.flac: cannot write: File too large
8|--image $song --frames 96000 -o $work/fail/new.ogg|$work/fail/new.ogg: cannot write: File too large
8|--image $song --frames 96000 -o $work/fail/new.opus|$work/fail/new.opus: cannot write: File too large
unlimited|--image /dev/zero -o $work/fail/out.wav|/dev/zero: too large for a song (more than 64 MiB)
EOF_CASES

# FLAC completes its header at the end, which a pipe cannot take: refused before rendering.
# Every other format streams into a pipe; an Ogg stream read back is whole (its pages' own
# checksums and the end-of-stream mark).
set +e; "$render" --image "$song" --frames 4800 -f flac -o - 2> "$work/err" | cat > "$work/pipe.flac"
status=${PIPESTATUS[0]}; set -e
[ "$status" -eq 1 ] || fail "FLAC into a pipe gave status $status"
grep -qF "tessera-render: -: FLAC needs a file" "$work/err" || fail "FLAC into a pipe said: $(cat "$work/err")"
[ ! -s "$work/pipe.flac" ] || fail "FLAC into a pipe wrote something"
for format in ogg opus; do
  "$render" --image "$song" --frames 48000 -f $format -o - | cat > "$work/pipe.$format"
  python3 - "$work/pipe.$format" <<'PY' || fail "$format into a pipe is not a whole Ogg stream"
import sys
data = open(sys.argv[1], "rb").read()
def crc(page):
    value = 0
    for byte in page:
        value ^= byte << 24
        for _ in range(8):
            value = ((value << 1) ^ 0x04C11DB7) if value & 0x80000000 else value << 1
            value &= 0xFFFFFFFF
    return value
at, last_flags, pages = 0, 0, 0
while at < len(data):
    assert data[at:at + 4] == b"OggS", f"no page at byte {at}"
    segments = data[at + 26]
    size = 27 + segments + sum(data[at + 27:at + 27 + segments])
    page = bytearray(data[at:at + size])
    stored = int.from_bytes(page[22:26], "little")
    page[22:26] = b"\0\0\0\0"
    assert crc(page) == stored, f"page {pages} checksum"
    last_flags, at, pages = data[at + 5], at + size, pages + 1
assert at == len(data) and pages > 2 and last_flags & 4, "no end-of-stream page"
PY
done

# A render ended by a signal leaves nothing, SIGKILL included: the temporary file goes with it
# (or never had a name). A file already there stays as it was.
mkdir "$work/signal"
printf 'old' > "$work/signal/kept.flac"
for signal in TERM KILL; do
  "$render" "$song" --seconds 600 -o "$work/signal/out.flac" 2> "$work/err" &
  render_pid=$!
  # Rendering once a descriptor of the process points into the folder.
  for _ in $(seq 600); do
    find "/proc/$render_pid/fd" -lname "$work/signal/*" 2> "$work/err.find" | grep -q . && break
    sleep 0.05
  done
  find "/proc/$render_pid/fd" -lname "$work/signal/*" 2> "$work/err.find" | grep -q . ||
    fail "no output open while rendering"
  kill -"$signal" "$render_pid"
  set +e; wait "$render_pid"; status=$?; set -e
  [ $status -eq $((128 + $(kill -l "$signal"))) ] || fail "the render ended with status $status, not by SIG$signal"
  [ "$(ls -A "$work/signal")" = kept.flac ] || fail "SIG$signal left: $(ls -A "$work/signal")"
  [ "$(cat "$work/signal/kept.flac")" = old ] || fail "SIG$signal changed the file there"
done

# A device is written in place and stays a device (a null device made here, as root).
if [ "$(id -u)" -eq 0 ]; then
  mknod "$work/null" c 1 3
  "$render" --image "$song" --frames 4800 -f wav -o "$work/null"
  [ -c "$work/null" ] || fail "the device was replaced"
fi
# A song file holding no song (empty, or only blanks and comments) is refused as an empty
# song, status 2, unless --allow-empty: then it renders silence.
printf '' > "$work/empty.song"
printf '  \n// only a comment\n\t\n' > "$work/blank.song"
for name in empty blank; do
  set +e; "$render" --image "$work/$name.song" --frames 10 -o "$work/$name.wav" 2> "$work/err"; status=$?; set -e
  [ $status -eq 2 ] || fail "$name song gave status $status"
  [ "$(cat "$work/err")" = "tessera-render: $work/$name.song: empty song" ] || fail "$name song said: $(cat "$work/err")"
  [ ! -e "$work/$name.wav" ] || fail "$name song left an output"
  "$render" --image "$work/$name.song" --allow-empty --frames 4800 --raw -o "$work/$name.raw"
  cmp -s "$work/$name.raw" <(head -c $((4800 * 4)) /dev/zero) || fail "$name song with --allow-empty is not silence"
done

# Standard output that cannot take the output (closed here, as when a disk is full): one
# line and status 1.
for args in "--help" "--version" "--image $song --frames 10 --raw -o -"; do
  set +e; "$render" $args >&- 2> "$work/err"; status=$?; set -e
  [ $status -eq 1 ] || fail "'$args' to a closed standard output gave status $status"
  [ "$(wc -l < "$work/err")" -eq 1 ] || fail "'$args' to a closed standard output printed $(cat "$work/err")"
done

"$render" --help | grep -q -- "--image" || fail "--help"
"$render" --version | grep -q "tessera-render" || fail "--version"
echo "render tool: all checks passed"
