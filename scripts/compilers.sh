#!/usr/bin/env bash
# The same bits from both compilers: builds Tessera with Clang in build-clang/ and runs the
# whole test suite there (both reference renders included), then renders every song in
# songs/ with the Clang build and with the GCC build (build/, as scripts/test.sh leaves it;
# built here if missing) and compares the renders byte for byte.
#   CLANG_BUILD_DIR, GCC_BUILD_DIR   the two build directories
set -euo pipefail
cd "$(dirname "$0")/.."

clang_dir=${CLANG_BUILD_DIR:-build-clang}
gcc_dir=${GCC_BUILD_DIR:-build}
werror=()
if [ "${TESSERA_WERROR:-}" = "1" ]; then werror=(-DTESSERA_WERROR=ON); fi

scripts/install-deps.sh
start=$SECONDS
cmake -S . -B "$clang_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "${werror[@]}" >/dev/null
cmake --build "$clang_dir" -j"$(nproc)"
built=$SECONDS
ctest --test-dir "$clang_dir" --output-on-failure -j"$(nproc)"
echo "compilers.sh: Clang build $((built - start)) s, its tests $((SECONDS - built)) s"

if [ ! -x "$gcc_dir/tools/tessera-render" ]; then
  cmake -S . -B "$gcc_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    "${werror[@]}" >/dev/null
  cmake --build "$gcc_dir" -j"$(nproc)" --target tessera-render
fi
for dir in "$gcc_dir" "$clang_dir"; do
  echo "compilers.sh: $dir built by $(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' \
    "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for song in songs/*.song; do
  name=$(basename "$song" .song)
  "$gcc_dir/tools/tessera-render" "$song" --raw -o "$work/$name.gcc.raw"
  "$clang_dir/tools/tessera-render" "$song" --raw -o "$work/$name.clang.raw"
  if cmp "$work/$name.gcc.raw" "$work/$name.clang.raw"; then
    echo "compilers.sh: $name: the same $(stat -c %s "$work/$name.gcc.raw") bytes from both builds"
  else
    echo "compilers.sh: $name: the GCC and Clang renders differ" >&2
    status=1
  fi
done
exit $status
