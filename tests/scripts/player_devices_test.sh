#!/usr/bin/env bash
# The player's device help: --list-devices prints the devices that can play as `aplay -L`
# lists them (same names, same descriptions, same order), and a device that cannot open is
# reported on one line that names every one of them.
# Arguments: BINARY_DIR SOURCE_DIR. Exit 77 (skipped) without aplay.
set -u
. "$2/tests/scripts/script_setup.sh"
player="$build/app/tessera"
[ -x "$player" ] || fail "missing $player"
command -v aplay > /dev/null || { echo "SKIP: aplay (alsa-utils) is not installed" >&2; exit 77; }

# A private configuration: the library's own (for its hints) and two named devices of ours.
mkdir -p "$work/home"
cat > "$work/asound.conf" << 'CONF'
</usr/share/alsa/alsa.conf>
pcm.tessera_one { type null hint { show on description "First test device" } }
pcm.tessera_two { type null hint { show on description "Second test device\nwith two lines" } }
CONF
export HOME="$work/home" ALSA_CONFIG_PATH="$work/asound.conf"

"$player" --list-devices > "$work/list" 2> "$work/err" || fail "--list-devices: exit status $?"
[ -s "$work/err" ] && fail "--list-devices: standard error: $(cat "$work/err")"
aplay -L > "$work/aplay" 2>&1
grep -q '^tessera_one$' "$work/list" || fail "--list-devices lacks our device: $(cat "$work/list")"
cmp -s "$work/list" "$work/aplay" || fail "--list-devices differs from aplay -L: $(diff "$work/list" "$work/aplay")"
echo "ok   --list-devices: $(grep -c '^[^ ]' "$work/list") devices, as aplay -L lists them"

"$player" -d tessera_nosuch < /dev/null > "$work/out" 2> "$work/err"
status=$?
[ "$status" -eq 1 ] || fail "-d tessera_nosuch: exit status $status, not 1"
[ "$(wc -l < "$work/err")" -eq 1 ] || fail "-d tessera_nosuch: not one line on standard error: $(cat "$work/err")"
line=$(cat "$work/err")
case "$line" in
  'tessera: cannot open audio device "tessera_nosuch": '*'devices that can play: '*) ;;
  *) fail "-d tessera_nosuch: $line" ;;
esac
for name in $(grep '^[^ ]' "$work/list"); do
  case "$line" in *" $name"[,\ ]*) ;; *) fail "the error line does not name $name: $line" ;; esac
done
echo "ok   -d tessera_nosuch: $line"
