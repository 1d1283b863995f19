#!/usr/bin/env bash
# The web player, built and tested in a real browser: scripts/web.sh builds the page into the
# scratch folder, npm installs the pinned puppeteer-core there (no browser download), and
# web/tests/browser_test.mjs drives Debian's chromium against it and the native tessera-render
# of this build, in about 8 minutes on two cores (most of it the build). Only in the plain Release build (not under the sanitizers or with Clang).
# Outside CI a missing Emscripten, chromium or npm registry skips the test with one line; in
# CI only a failed install fails it.
set -euo pipefail
source "$(dirname "$0")/script_setup.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
if sanitized_build; then skip "the web player is tested in the plain Release build only"; fi
if grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  skip "the web player is tested in the GCC build only"
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  skip "the web player is tested in the Release build only"
fi

unavailable() {
  if [ "${CI:-}" = "true" ]; then fail "$*"; fi
  skip "$*"
}
"$source_dir/scripts/install-deps.sh" --web > "$work/install.log" 2>&1 ||
  unavailable "the web build's packages cannot be installed (emscripten, chromium, npm)"
for tool in emcc chromium npm node; do
  command -v "$tool" > /dev/null || unavailable "no $tool"
done

cp "$source_dir/web/package.json" "$source_dir/web/package-lock.json" "$work/"
(cd "$work" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts > npm.log 2>&1) ||
  unavailable "puppeteer-core cannot be installed from the npm registry"

WEB_BUILD_DIR="$work/page" TESSERA_NATIVE_BUILD="$build" "$source_dir/scripts/web.sh" > "$work/web.log" 2>&1 ||
  {
    tail -n 30 "$work/web.log"
    fail "scripts/web.sh failed"
  }
du -b "$work/page/tessera.wasm" "$work/page/tessera-engine.mjs" "$work/page/tessera.mjs" \
  "$work/page/worklet.mjs" "$work/page/page.mjs"

# The page's screenshot stays in the scratch folder unless WEB_SCREENSHOT names a file for it
# (docs/web-player.png is made that way).
cp "$source_dir/web/tests/browser_test.mjs" "$work/"
node "$work/browser_test.mjs" "$work/page" "$build/tools/tessera-render" "$source_dir" "$work" \
  "${WEB_SCREENSHOT:-$work/web-player.png}"
