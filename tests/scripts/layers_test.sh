#!/usr/bin/env bash
# Folders are layers: a lower layer never includes a header of a higher one.
# common/ at the bottom; dsp/ and wavetable/ use common/; instrument/ uses those; song/ holds
# the data and the timeline; audio/ knows only a frame callback; engine/ assembles them all;
# capi/ puts the C interface of include/tessera/ over the engine.
set -u
source_dir=$2
declare -A allowed=(
  [common]="common"
  [dsp]="common dsp"
  [wavetable]="common wavetable"
  [instrument]="common dsp wavetable instrument"
  [song]="common song"
  [audio]="common audio"
  [engine]="common dsp wavetable instrument song audio engine"
  [capi]="common song engine capi tessera"
)
failures=0
for layer in "${!allowed[@]}"; do
  for file in "$source_dir/$layer"/*.h "$source_dir/$layer"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r include; do
      ok=0
      for prefix in ${allowed[$layer]}; do
        case "$include" in "$prefix"|"$prefix"/*) ok=1 ;; esac
      done
      if [ $ok -eq 0 ]; then
        echo "FAIL: ${file#"$source_dir"/} includes $include" >&2
        failures=$((failures + 1))
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done
done
exit $((failures > 0))
