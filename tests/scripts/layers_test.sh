#!/usr/bin/env bash
# Folders are layers: a lower layer never includes a header of a higher one. From the bottom:
# common/; dsp/ and wavetable/; instrument/; song/ (the data and the timeline); engine/, which
# assembles those and knows no device; audio/, which knows only a frame callback; app/ (the
# player, where engine and audio meet), tools/ and capi/ (the C interface of include/tessera/
# over the engine) at the top.
set -u
source_dir=$2
declare -A allowed=(
  [common]="common"
  [dsp]="common dsp"
  [wavetable]="common wavetable"
  [instrument]="common dsp wavetable instrument"
  [song]="common song"
  [audio]="common audio"
  [engine]="common dsp wavetable instrument song engine"
  [capi]="common song engine capi tessera"
  [app]="common dsp wavetable instrument song engine audio app"
  [tools]="common dsp wavetable instrument song engine tools"
)
failures=0
for layer in "${!allowed[@]}"; do
  while IFS= read -r file; do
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
  done < <(find "$source_dir/$layer" -name '*.h' -o -name '*.cpp')
done
exit $((failures > 0))
