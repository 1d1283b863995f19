#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer in build-tsan/ and runs them: the
# streaming thread, the song's start and stop under the output lock, the ring device, and
# two engines rendering in two threads at once must show no data race.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-tsan
targets=(audio_output_test engine_instances_test)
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
  "${run[@]}" "$build_dir/tests/$target"
done
