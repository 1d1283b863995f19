#!/usr/bin/env bash
# The objects compiled for a wider instruction set (the *_avx2.cpp kernels) must define
# nothing but their kernel entry points: an inline function or template emitted there as a
# weak symbol could be the copy the linker keeps for the whole program, and would then run
# AVX2 instructions on a processor without them. Arguments: BINARY_DIR SOURCE_DIR.
set -u
archive="$1/libtessera_engine.a"
[ -f "$archive" ] || { echo "no engine archive at $archive" >&2; exit 1; }

listing=$(nm -A -C --defined-only "$archive") || { echo "nm failed on $archive" >&2; exit 1; }
wide=$(printf '%s\n' "$listing" | grep -E '_avx[0-9]+\.cpp\.o:')
if [ -z "$wide" ]; then
  echo "no objects compiled for a wider instruction set in $archive" >&2
  exit 1
fi

# nm -A lines: ARCHIVE:MEMBER:ADDRESS TYPE NAME. Local symbols (lower-case types) stay
# inside their object; every other one must be a text symbol of a kernel entry point,
# tessera::<kernel>Lanes<Set>(...) (the kernel a lower camel case name). The compiler's own reference to the exception personality
# routine (sanitizer builds emit one) holds no code and is allowed.
bad=$(printf '%s\n' "$wide" | awk '$2 !~ /^[a-z]$/' |
  grep -vE '^[^ ]+ T tessera::[a-z][A-Za-z]*Lanes(Avx2|Avx512)\(' | grep -vE ' V DW\.ref\.__gxx_personality_v0$')
if [ -n "$bad" ]; then
  echo "objects for a wider instruction set define symbols other than their kernel entry points:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
echo "$(printf '%s\n' "$wide" | awk '$2 == "T"' | wc -l) kernel entry points, nothing else shared"
