#!/usr/bin/env bash
# The engine library keeps no process-wide mutable state: every writable object in its
# symbol table (.data, .bss and thread-local sections; the read-only-after-relocation
# .data.rel.ro excluded) must be on the list below, each with its reason.
set -euo pipefail
build=$1
library=$build/libtessera_engine.a
[ -f "$library" ] || { echo "FAIL: $library not built" >&2; exit 1; }

# Allowed, one pattern per line (matched against the demangled name):
#  - the lane-set choice: a function-local constant, set once by the thread-safe static
#    initialisation from the processor's features, and its guard;
#  - the references the compiler emits for exception handling (DW.ref.: the personality
#    routine, and the type of an exception caught in another file than it is thrown, such as
#    the song text's parse error), filled in once when the library is loaded, never written.
allowed='^(guard variable for )?tessera::widestLaneSet\(\)::widest$
^DW\.ref\.__gxx_personality_v0$
^DW\.ref\._ZTI'

writable=$(objdump -t -C "$library" |
  awk '$0 ~ / O / {
         for (i = 1; i <= NF; ++i) if ($i == "O") { section = $(i + 1); start = i + 3; break }
         if (section !~ /^\.(data|bss|tdata|tbss)/ || section ~ /^\.data\.rel\.ro/) next
         name = $start; for (i = start + 1; i <= NF; ++i) name = name " " $i
         sub(/^\.hidden /, "", name); print name
       }' | sort -u)

# The scan must see the one allowed object; otherwise it is reading nothing.
grep -q 'widestLaneSet()::widest' <<< "$writable" || { echo "FAIL: the symbol scan found nothing" >&2; exit 1; }

unexpected=$(grep -v -E -f <(printf '%s\n' "$allowed") <<< "$writable" || true)
if [ -n "$unexpected" ]; then
  echo "FAIL: process-wide mutable objects in the engine library:" >&2
  sed 's/^/  /' <<< "$unexpected" >&2
  exit 1
fi
