# Sourced by script tests: the build and source folders from the arguments, a scratch folder
# ($work) removed at exit, fail MESSAGE, and a check for a build made with a sanitizer.
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# True for a sanitized build: its libraries need the sanitizer's runtime in every program
# that loads them.
sanitized_build() { grep -qE '^TESSERA_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt"; }
