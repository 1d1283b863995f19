#!/usr/bin/env bash
# tessera-render through the real binary: formats, lengths, request sizes, and its errors.
set -euo pipefail
build=$1
source_dir=$2
render=$build/tools/tessera-render
song=$source_dir/tests/data/song-a.img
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
EOF_CASES

# A Standard MIDI File, found by its content whatever its name, renders as its import does
# (one note from 0 to 0.5 s); a format 2 file is refused in one line.
track='MTrk\x00\x00\x00\x0c\x00\x90\x3c\x64\x60\x80\x3c\x00\x00\xff\x2f\x00'
printf "MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60$track" > "$work/tune.mid"
cp "$work/tune.mid" "$work/tune.dat"
printf "MThd\x00\x00\x00\x06\x00\x02\x00\x01\x00\x60$track" > "$work/patterns.mid"
"$build/tools/tessera-song" import "$work/tune.mid" -o "$work/tune.song"
"$render" "$work/tune.song" --raw -o "$work/tune-text.raw"
"$render" "$work/tune.mid" --raw -o "$work/tune-mid.raw"
"$render" --image "$work/tune.dat" --raw -o "$work/tune-dat.raw"
[ -s "$work/tune-text.raw" ] && python3 -c 'import sys; sys.exit(not any(open(sys.argv[1], "rb").read()))' \
  "$work/tune-text.raw" || fail "the imported tune is silent"
cmp -s "$work/tune-mid.raw" "$work/tune-text.raw" || fail "the MIDI file renders otherwise than its import"
cmp -s "$work/tune-dat.raw" "$work/tune-text.raw" || fail "a MIDI file named .dat renders otherwise"
set +e; "$render" "$work/patterns.mid" -o "$work/patterns.wav" 2> "$work/err"; status=$?; set -e
[ $status -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] && grep -q "patterns.mid: a format 2 MIDI file" "$work/err" \
  || fail "format 2: status $status, said: $(cat "$work/err")"
[ ! -e "$work/patterns.wav" ] || fail "format 2 left an output file"

# WAV completes its header at the end: standard output takes it when it is a file, not a pipe.
"$render" "$song" -n 4800 -o - -f wav > "$work/stdout.wav"
cmp -s "$work/stdout.wav" "$work/a.wav" || fail "WAV to standard output as a file differs"
set +e; "$render" "$song" -n 10 -o - -f wav 2> "$work/err" | cat > /dev/null; status=${PIPESTATUS[0]}; set -e
[ $status -eq 2 ] && grep -q "wav needs an output it can seek in" "$work/err" || fail "WAV into a pipe: $status"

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
  (ulimit -f "$limit"; trap '' XFSZ; exec "$render" $args) > /dev/null 2> "$work/err"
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
EOF_CASES

# A render ended by a signal leaves nothing: the temporary file goes with it.
mkdir "$work/signal"
"$render" "$song" --seconds 600 -o "$work/signal/out.flac" 2> /dev/null &
render_pid=$!
for _ in $(seq 600); do
  [ -n "$(ls -A "$work/signal")" ] && break
  sleep 0.05
done
[ -n "$(ls -A "$work/signal")" ] || fail "no temporary file while rendering"
kill -TERM "$render_pid"
set +e; wait "$render_pid"; status=$?; set -e
[ $status -eq $((128 + 15)) ] || fail "the render ended with status $status, not by the signal"
[ -z "$(ls -A "$work/signal")" ] || fail "a signal left: $(ls -A "$work/signal")"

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
