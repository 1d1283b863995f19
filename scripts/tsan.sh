#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer in build-tsan/ and runs them: the
# streaming thread, the song's start and stop under the output lock, the ring device, two
# engines rendering in two threads at once, an engine rendering on its worker pool, and the
# live input with its wavetable builder must show no data race.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-tsan
targets=(audio_output_test engine_instances_test thread_render_test live_input_test)
# The threaded render under the sanitizer: the pool, and the noise scene on every thread
# count (the whole song list is ten times slower there and adds no other code path).
declare -A test_args=([thread_render_test]="--gtest_filter=WorkerPool.*:ThreadedRender.Changing*"
  [live_input_test]="--gtest_filter=PlayerLiveInput.*:LiveMidi.Queue*")
cmake_args=(-DCMAKE_BUILD_TYPE=Release -DTESSERA_TSAN=ON -DTESSERA_BENCH=OFF)
if [ "${TESSERA_WERROR:-}" = "1" ]; then cmake_args+=(-DTESSERA_WERROR=ON); fi

scripts/install-deps.sh
cmake -S . -B "$build_dir" "${cmake_args[@]}" > /dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Some kernels place mappings where ThreadSanitizer cannot shadow them; running without
# address-space randomisation avoids that where setarch is allowed to.
run=()
if setarch "$(uname -m)" -R true 2> /dev/null; then run=(setarch "$(uname -m)" -R); fi
for target in "${targets[@]}"; do
  # shellcheck disable=SC2086  # the arguments are words
  "${run[@]}" "$build_dir/tests/$target" ${test_args[$target]:-}
done
