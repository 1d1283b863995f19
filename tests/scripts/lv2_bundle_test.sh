#!/usr/bin/env bash
# The LV2 bundle as hosts see it: the build tree's Turtle files pass the LV2 schemas
# (lv2_validate, or sord_validate over /usr/lib/lv2), lv2ls lists the instrument and lv2info
# shows its ports and one preset per library instrument; `cmake --install` puts the same
# bundle under PREFIX/lib/lv2, where lv2info finds and reads it. Skipped with one line where
# the LV2 tools are missing (scripts/install-deps.sh installs lv2-dev and lilv-utils).
set -euo pipefail
source "$(dirname "$0")/script_setup.sh"
bundle=$build/lib/lv2/tessera.lv2
uri=urn:tessera:lv2:instrument
for tool in lv2ls lv2info sord_validate; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$bundle/tessera_lv2.so" ] || fail "no bundle in $bundle (build the tessera_lv2 target)"

if command -v lv2_validate > /dev/null; then
  lv2_validate "$bundle"/*.ttl > "$work/validate" 2>&1 || { cat "$work/validate" >&2; fail "lv2_validate"; }
else
  schemas=$(find /usr/lib/lv2 -name '*.ttl' | sort)
  # shellcheck disable=SC2086
  sord_validate $schemas "$bundle"/*.ttl > "$work/validate" 2>&1 || { cat "$work/validate" >&2; fail "sord_validate"; }
fi
grep -q "Found 0 errors" "$work/validate" || { cat "$work/validate" >&2; fail "the schemas report errors"; }
if grep -v '^Skipping' "$work/validate" | grep -qi 'warning'; then
  cat "$work/validate" >&2
  fail "the schemas report warnings"
fi

# Lists what lv2info says of the plugin found in LV2_PATH=$1: 65 ports, 32 presets.
check_info() {
  local path=$1 what=$2
  LV2_PATH=$path lv2ls 2> /dev/null | grep -qx "$uri" || fail "$what: lv2ls does not list $uri"
  LV2_PATH=$path lv2info "$uri" > "$work/info" 2> "$work/info.err" || fail "$what: lv2info"
  [ "$(grep -c $'^\tPort [0-9]*:' "$work/info")" -eq 65 ] || fail "$what: not 65 ports"
  local presets
  presets=$(sed -n '/^\tPresets:/,/^$/p' "$work/info" | grep -c $'^\t  *[a-z]')
  local library
  library=$(grep -c 'pset:Preset ;' "$bundle/presets.ttl")
  [ "$presets" -eq "$library" ] || fail "$what: $presets presets listed, $library written"
  grep -q "Symbol: *amp_attack" "$work/info" || fail "$what: no amp_attack port"
  grep -q "Binary: *file://$path/tessera.lv2/tessera_lv2.so" "$work/info" || fail "$what: the binary's place"
}
check_info "$build/lib/lv2" "build tree"

cmake --install "$build" --component lv2 --prefix "$work/prefix" > /dev/null
for file in manifest.ttl tessera.ttl presets.ttl tessera_lv2.so; do
  [ -f "$work/prefix/lib/lv2/tessera.lv2/$file" ] || fail "not installed: lib/lv2/tessera.lv2/$file"
done
check_info "$work/prefix/lib/lv2" "installed"
echo "ok: the bundle validates, lists 65 ports and $(grep -c 'pset:Preset ;' "$bundle/presets.ttl") presets, installs"
