#!/usr/bin/env bash
# Imported MIDI files keep the balance FluidSynth gives them: on two planetblupi files (the
# longest, music001, and music004), over their first 40 s, every part's level relative to its
# mix within 6 dB of FluidSynth's, the mixes within 3 dB of FluidSynth's RMS, and no 16-bit wrap.
# Skipped with one line when FluidSynth, its sound font, python3-mido or the files are missing.
set -euo pipefail
source "$(dirname "$0")/script_setup.sh"
# A measurement of levels: the plain build's renders say it; the sanitizers' would only be slower.
if sanitized_build; then
  echo "SKIP: the balance is measured in the plain build only"
  exit 77
fi

status=0
"$source_dir/scripts/midi-balance.sh" --build "$build" --files "music001 music004" --seconds 40 \
  --json "$work/balance.json" > "$work/table.txt" 2> "$work/errors.txt" || status=$?
if [ "$status" -eq 77 ]; then
  echo "SKIP: $(tail -n 1 "$work/errors.txt")"
  exit 77
fi
cat "$work/table.txt"
[ "$status" -eq 0 ] || fail "midi-balance.sh failed: $(tail -n 3 "$work/errors.txt")"

/usr/bin/python3 - "$work/balance.json" << 'PY' || fail "balance against FluidSynth"
import json, sys
table = json.load(open(sys.argv[1]))
# Parts known to stay outside 6 dB, with the reason: (file, MIDI channel): why.
known = {}
bad = []
for part in table['parts']:
    where = (part['file'], part['channel'])
    if part['difference'] is None:
        bad.append(f'{where}: silent in one synthesizer')
    elif abs(part['difference']) > 6.0 and where not in known:
        bad.append(f'{where} {part["instrument"]}: {part["difference"]:+.1f} dB against FluidSynth')
for mix in table['mixes']:
    if abs(mix['tessera'] - mix['fluidsynth']) > 3.0:
        bad.append(f'{mix["file"]} mix: {mix["tessera"] - mix["fluidsynth"]:+.1f} dB against FluidSynth')
    if mix['tessera_peak'] >= 1.0:
        bad.append(f'{mix["file"]} mix peaks at {mix["tessera_peak"]:.3f}: the 16-bit output wraps')
if len(table['parts']) < 8:
    bad.append(f'only {len(table["parts"])} parts compared')
print('\n'.join(bad))
sys.exit(1 if bad else 0)
PY
