#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour
# sanitizers) in their own build directory, replays every input that ever crashed
# (fuzz/regressions/<target>/), then fuzzes each target for a bounded time:
#   image      the image checks, the loader and the event release; dump and compile back
#   song_text  the song text compiler; dump and compile back
#   engine     the real songs' images, cut down to 1 to 3 of their channels and a place in the
#              song, loaded into an engine and played for 24 to 300 blocks on 1 to 3 threads;
#              every mixed sample must stay below the runaway level (fuzz/engine_fuzz.cpp)
#   midi_import  the MIDI file import: a refusal in one line naming the file, or song text
#              that compiles into a valid image
# Each run starts from the project's real songs (songs/*.song, their compiled images and
# the reference images of tests/data), the inputs kept in fuzz/corpus/<target>/, and the
# corpus grown by earlier runs in FUZZ_CORPUS_DIR. The MIDI importer's seeds and regression
# inputs are not kept as files: fuzz/midi_inputs.py writes them into the build directory.
#
#   FUZZ_SECONDS     seconds of fuzzing per target (default 60; 0 only replays)
#   FUZZ_BUILD_DIR   build directory (default build-fuzz in the repository)
#   FUZZ_CORPUS_DIR  where the grown corpus is kept between runs (default BUILD/corpus);
#                    point it at a cached folder to carry the corpus from run to run
#   FUZZ_CXX         the compiler (default clang++)
#   --merge          after fuzzing, merge what the run found that adds coverage into
#                    fuzz/corpus/<target>/, to be committed (not for midi_import)
#
# A new crash is copied into fuzz/regressions/<target>/ so that it is replayed from then
# on; commit it together with the fix (a MIDI input goes into fuzz/midi_inputs.py instead). Prints the executions and the coverage (edges and
# features) of each target. Exit status 0 when every target stays clean.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++}
merge=0
[ "${1:-}" = "--merge" ] && merge=1
kept=${FUZZ_CORPUS_DIR:-$build/corpus}
targets=(image song_text engine midi_import)
max_len=131072  # above every real song: the built-in one is 63 KB of text and 44 KB of image

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz.sh: $cxx not found (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi

song_sources=("$root"/song/*.cpp "$root"/common/*.cpp)
engine_sources=("$root"/common/*.cpp "$root"/dsp/*.cpp "$root"/wavetable/*.cpp "$root"/instrument/*.cpp
  "$root"/song/*.cpp "$root"/engine/*.cpp)
# The built-in song is generated at build time; the fuzz targets load their own songs.
mapfile -t engine_sources < <(printf '%s\n' "${engine_sources[@]}" | grep -v '/engine/engine_builtin\.cpp$')
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -I"$root")

sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)
mkdir -p "$build/obj"
# Each source once, to an object of its own (sources named *_avx2.cpp for AVX2), in parallel.
# The synthesizer's sources (dsp, wavetable, instrument, engine) at -O2 and without the
# comparison hooks (trace-cmp), sanitizers and edge coverage kept: their per-sample loops
# are most of an engine input's time, and the hooks, there a quarter of it, help the fuzzer
# solve comparisons in the parsers (song, common) rather than in arithmetic.
objects() {  # SOURCE... -> their object files
  for source in "$@"; do
    echo "$build/obj/$(realpath --relative-to="$root" "$source" | tr / _).o"
  done
}
echo "fuzz.sh: compiling ${#engine_sources[@]} sources"
for source in "${engine_sources[@]}"; do
  echo "$source $(objects "$source")"
done | CXX="$cxx" FLAGS="${flags[*]} ${sanitize[*]}" xargs -P "$(nproc)" -n 2 bash -c \
  'extra=""; case "$0" in */dsp/* | */wavetable/* | */instrument/* | */engine/*)
     extra="-O2 -fno-sanitize-coverage=trace-cmp" ;; esac
   case "$0" in *_avx2.cpp) extra="$extra -mavx2" ;; esac
   $CXX $FLAGS -fsanitize=fuzzer-no-link $extra -c "$0" -o "$1"'
for target in "${targets[@]}"; do
  echo "fuzz.sh: linking ${target}_fuzz"
  sources=("${song_sources[@]}")
  libs=()
  if [ "$target" = engine ]; then
    sources=("${engine_sources[@]}")
    libs=(-lsoxr -lpthread)
  fi
  mapfile -t objs < <(objects "${sources[@]}")
  "$cxx" "${flags[@]}" "${sanitize[@]}" -fsanitize=fuzzer "$root/fuzz/${target}_fuzz.cpp" "${objs[@]}" \
    "${libs[@]}" -o "$build/${target}_fuzz"
done

# The seeds: the real songs as text and as images.
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/text" "$seeds/image"
"$cxx" "${flags[@]}" "$root/fuzz/seed_images.cpp" "${song_sources[@]}" -o "$build/seed_images"
cp "$root"/songs/*.song "$seeds/text/"
"$build/seed_images" "$seeds/image" "$root"/songs/*.song
cp "$root"/tests/data/*.img "$seeds/image/"
python3 "$root/fuzz/midi_inputs.py" "$build/midi_inputs"
seeds_of() {
  case "$1" in
    image) echo "$seeds/image" ;;
    song_text) echo "$seeds/text" ;;
    engine) echo "$seeds/image" ;;  # song text is the song_text target's; the songs come as images
    midi_import) ;;  # its generated corpus stands in for fuzz/corpus/midi_import
  esac
}
# Extra options: the engine target keeps built wavetables from input to input, which libFuzzer's
# leak check after every input takes for a leak and answers by running the input again; its
# leaks are still looked for when the process ends.
options_of() {
  case "$1" in
    engine) echo "-detect_leaks=0" ;;
  esac
}
dict_of() {
  case "$1" in
    midi_import) echo "$root/fuzz/midi.dict" ;;
    *) echo "$root/fuzz/song_text.dict" ;;
  esac
}

status=0
for target in "${targets[@]}"; do
  binary="$build/${target}_fuzz"
  regressions="$root/fuzz/regressions/$target"
  [ "$target" = midi_import ] && regressions="$build/midi_inputs/regressions"
  mapfile -t cases < <(find "$regressions" -type f ! -name 'README*' 2>/dev/null | sort)
  if [ ${#cases[@]} -gt 0 ]; then
    echo "fuzz.sh: replaying ${#cases[@]} regression inputs of $target"
    if ! "$binary" -runs=1 "${cases[@]}" >"$build/$target-replay.log" 2>&1; then
      echo "fuzz.sh: $target fails on a regression input:" >&2
      tail -n 40 "$build/$target-replay.log" >&2
      status=1
      continue
    fi
  fi
  [ "$seconds" -gt 0 ] || continue

  work="$kept/$target"
  artifacts="$build/artifacts/$target"
  committed="$root/fuzz/corpus/$target"
  [ "$target" = midi_import ] && committed="$build/midi_inputs/corpus"
  mkdir -p "$work" "$artifacts" "$committed"
  echo "fuzz.sh: fuzzing $target for $seconds s"
  if ! "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=$max_len \
       -print_final_stats=1 -artifact_prefix="$artifacts/" -dict="$(dict_of "$target")" $(options_of "$target") \
       "$work" "$committed" $(seeds_of "$target") >"$build/$target-fuzz.log" 2>&1; then
    echo "fuzz.sh: $target found a failing input:" >&2
    tail -n 40 "$build/$target-fuzz.log" >&2
    for found in "$artifacts"/*; do
      [ -f "$found" ] || continue
      if [ "$target" = midi_import ]; then
        echo "fuzz.sh: the input is $found; add it to fuzz/midi_inputs.py with the fix" >&2
        continue
      fi
      mkdir -p "$regressions"
      cp "$found" "$regressions/"
      echo "fuzz.sh: kept as fuzz/regressions/$target/$(basename "$found"); commit it with the fix" >&2
    done
    status=1
    continue
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target-fuzz.log")
  done_line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$build/$target-fuzz.log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$done_line")
  echo "fuzz.sh: $target: $execs executions in $seconds s, coverage $cov edges, $ft features," \
    "corpus of $(find "$work" -type f | wc -l) inputs in $work"
  # What the target counted of its own (the engine: inputs on the pool, channels silenced).
  grep "^${target}_fuzz: " "$build/$target-fuzz.log" | tail -n 1 | sed 's/^/fuzz.sh: /' || true
  if [ $merge -eq 1 ] && [ "$target" != midi_import ]; then
    before=$(find "$committed" -type f | wc -l)
    "$binary" -merge=1 -max_len=$max_len "$committed" "$work" >"$build/$target-merge.log" 2>&1
    echo "fuzz.sh: $target: merged into fuzz/corpus/$target: $before -> $(find "$committed" -type f | wc -l) inputs"
  fi
done

if [ $status -eq 0 ]; then echo "fuzz.sh: all targets clean"; fi
exit $status
