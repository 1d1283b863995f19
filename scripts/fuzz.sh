#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour
# sanitizers) in their own build directory, replays every input that ever crashed
# (fuzz/regressions/<target>/), then fuzzes each target for a bounded time.
#
#   FUZZ_SECONDS    seconds of fuzzing per target (default 60; 0 only replays)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz in the repository)
#   FUZZ_CXX        the compiler (default clang++)
#
# A new crash is copied into fuzz/regressions/<target>/ so that it is replayed from then
# on; commit it together with the fix. Exit status 0 when every target stays clean.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++}
targets=(image song_text)
sources=("$root/song/image_codec.cpp" "$root/song/instrument_library.cpp" "$root/song/sequencer.cpp" "$root/song/song_image.cpp" "$root/song/song_text.cpp")

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz.sh: $cxx not found (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi

mkdir -p "$build"
for target in "${targets[@]}"; do
  echo "fuzz.sh: building ${target}_fuzz"
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root" "$root/fuzz/${target}_fuzz.cpp" "${sources[@]}" -o "$build/${target}_fuzz"
done

status=0
for target in "${targets[@]}"; do
  binary="$build/${target}_fuzz"
  regressions="$root/fuzz/regressions/$target"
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

  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  echo "fuzz.sh: fuzzing $target for $seconds s"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
       "$work" "$root/fuzz/corpus/$target" >"$build/$target-fuzz.log" 2>&1; then
    echo "fuzz.sh: $target found a failing input:" >&2
    tail -n 40 "$build/$target-fuzz.log" >&2
    mkdir -p "$regressions"
    for found in "$artifacts"/*; do
      [ -f "$found" ] || continue
      cp "$found" "$regressions/"
      echo "fuzz.sh: kept as fuzz/regressions/$target/$(basename "$found"); commit it with the fix" >&2
    done
    status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/$target-fuzz.log" | sed "s/^/fuzz.sh: $target /" || true
  fi
done

if [ $status -eq 0 ]; then echo "fuzz.sh: all targets clean"; fi
exit $status
