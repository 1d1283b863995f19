#!/usr/bin/env bash
# Folders are layers: a lower layer never includes a header of a higher one. From the bottom:
# common/; dsp/ and wavetable/; instrument/; song/ (the data and the timeline); engine/, which
# assembles those and knows no device; audio/, which knows only a frame callback; cli/, the
# command lines of the programs, above the engine and beside audio/; app/ (the player, where
# engine and audio meet), tools/, capi/ (the C interface of include/tessera/ over the engine)
# lv2/ (the LV2 instrument) and web/ (the WebAssembly build, whose stand-ins for the x86 lane
# kernels take their declarations from dsp/ and instrument/) at the top.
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
  [cli]="common dsp wavetable instrument song engine cli"
  [capi]="common song engine capi tessera"
  [app]="common dsp wavetable instrument song engine audio cli app"
  [tools]="common dsp wavetable instrument song engine cli tools"
  [lv2]="common song engine audio lv2"
  [web]="common dsp wavetable instrument song engine web"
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
# The hosts reach the engine through its front door alone: of engine/ they include only
# engine/engine.h; the record, its renderer and its hand-outs are the engine's own (the tests
# of internal units, the benchmarks and the fuzzers may look inside).
for host in app tools capi cli lv2 web; do
  while IFS= read -r line; do
    echo "FAIL: ${line#"$source_dir"/} reaches past the engine's front door" >&2
    failures=$((failures + 1))
  done < <(grep -rHn '^#include "engine/' "$source_dir/$host" --include='*.h' --include='*.cpp' |
    grep -v '#include "engine/engine.h"')
done
exit $((failures > 0))
