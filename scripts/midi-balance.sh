#!/usr/bin/env bash
# Compares the balance of imported MIDI files with FluidSynth's: every part (MIDI channel) of
# every file rendered alone in FluidSynth (FluidR3_GM, 48 kHz) and in Tessera, each part's RMS
# taken relative to its own file's mix in the same synthesizer, and the two compared.
#
#   scripts/midi-balance.sh [--build DIR] [--seconds S] [--files "music001 music004"]
#                           [--midi-dir DIR] [--json OUT]
#
# --build DIR   a build with tools/tessera-song and tools/tessera-render (default: build)
# --seconds S   how much of each file is rendered and measured, from its start (default 60)
# --files LIST  the files to compare, by name without .mid (default: every file)
# --midi-dir D  MIDI files from D instead of Debian's planetblupi-music-midi, which is
#               otherwise downloaded (apt-get download) into a scratch folder and unpacked
# --json OUT    the table as JSON as well, for tests
#
# Tessera's parts are its stems (--stems, 32-bit float): each song channel's share of the mix,
# the song channels of one MIDI channel (the kit pieces of channel 10) added up. FluidSynth
# renders one MIDI file per channel with only that channel's messages (and the file's meta
# events). Exit status 77 when FluidSynth, the sound font, python3-mido or the files are
# missing.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$source_dir/build
seconds=60
files=""
midi_dir=""
json=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --midi-dir) midi_dir=$2; shift 2 ;;
    --json) json=$2; shift 2 ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "midi-balance.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

sound_font=/usr/share/sounds/sf2/FluidR3_GM.sf2
python=/usr/bin/python3
[ -x "$python" ] || python=python3
skip() { echo "midi-balance.sh: $*; nothing compared" >&2; exit 77; }
command -v fluidsynth > /dev/null 2>&1 || skip "fluidsynth is not installed"
[ -f "$sound_font" ] || skip "$sound_font (fluid-soundfont-gm) is missing"
"$python" -c 'import mido, numpy' 2> /dev/null || skip "python3-mido or python3-numpy is missing"
for tool in tessera-song tessera-render; do
  [ -x "$build/tools/$tool" ] || { echo "midi-balance.sh: no $build/tools/$tool" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$midi_dir" ]; then
  (cd "$work" && apt-get download planetblupi-music-midi > /dev/null 2>&1) ||
    skip "planetblupi-music-midi cannot be downloaded"
  dpkg-deb -x "$work"/planetblupi-music-midi_*.deb "$work/package"
  midi_dir=$work/package/usr/share/planetblupi/music
fi

"$python" - "$build" "$midi_dir" "$seconds" "$files" "$json" "$work" "$sound_font" << 'PY'
import concurrent.futures, json, os, re, subprocess, sys
import mido, numpy as np

build, midi_dir, seconds, names, json_out, work, sound_font = sys.argv[1:8]
seconds = float(seconds)
names = names.split() or sorted(f[:-4] for f in os.listdir(midi_dir) if f.lower().endswith('.mid'))


def read_wav(path):
    """Samples of a 16-bit or 32-bit float WAV, as float at unit scale (1.0: 16-bit full scale)."""
    data = open(path, 'rb').read()
    pos, fmt, channels = 12, None, 2
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], 'little')
        body = data[pos + 8:pos + 8 + size] if size < 0xFFFFFFF0 else data[pos + 8:]
        if tag == b'fmt ':
            fmt, channels = int.from_bytes(body[0:2], 'little'), int.from_bytes(body[2:4], 'little')
            bits = int.from_bytes(body[14:16], 'little')
            if fmt == 0xFFFE:
                fmt = int.from_bytes(body[24:26], 'little')
        elif tag == b'data':
            usable = len(body) - len(body) % (channels * (4 if fmt == 3 else 2))
            if fmt == 3:
                samples = np.frombuffer(body[:usable], '<f4').astype(np.float64)
            else:
                samples = np.frombuffer(body[:usable], '<i2').astype(np.float64) / 32768.0
            return samples.reshape(-1, channels)
        pos += 8 + size + (size & 1)
    raise SystemExit(f'{path}: no data chunk')


def window(samples):
    frames = int(seconds * 48000)
    out = np.zeros((frames, 2))
    n = min(frames, len(samples))
    out[:n] = samples[:n]
    return out


def rms_db(samples):
    mean = float(np.mean(samples * samples))
    return 10.0 * np.log10(mean) if mean > 1e-20 else None


def cut(source, keep_channel, path):
    """The file's first seconds, with only one MIDI channel's messages (None: every channel)."""
    midi = mido.MidiFile(source)
    out = mido.MidiFile(type=1, ticks_per_beat=midi.ticks_per_beat)
    # Absolute times in seconds through the tempo map of the merged file.
    ticks, tempos = 0, []
    for message in mido.merge_tracks(midi.tracks):
        ticks += message.time
        if message.type == 'set_tempo':
            tempos.append((ticks, message.tempo))

    def second(at):
        total, last, tempo = 0.0, 0, 500000
        for when, value in tempos:
            if when >= at:
                break
            total += mido.tick2second(when - last, midi.ticks_per_beat, tempo)
            last, tempo = when, value
        return total + mido.tick2second(at - last, midi.ticks_per_beat, tempo)

    limit, end = seconds + 0.5, 0
    for track in midi.tracks:
        kept, at, last = mido.MidiTrack(), 0, 0
        for message in track:
            at += message.time
            if message.type == 'end_of_track':
                continue
            if not message.is_meta and getattr(message, 'channel', None) is not None:
                if keep_channel is not None and message.channel != keep_channel:
                    continue
            if second(at) > limit:
                break
            kept.append(message.copy(time=at - last))
            last = at
        end = max(end, last)
        out.tracks.append(kept)
    # Every channel silenced at the cut: FluidSynth renders on while any voice sounds.
    stop = mido.MidiTrack([mido.MetaMessage('marker', text='cut', time=end + 1)])
    for channel in range(16):
        for control in (64, 123, 120):
            stop.append(mido.Message('control_change', channel=channel, control=control, value=0, time=0))
    out.tracks.append(stop)
    out.save(path)


def fluid(midi_path, wav):
    subprocess.run(['fluidsynth', '-ni', '-F', wav, '-r', '48000', sound_font, midi_path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return window(read_wav(wav))


def midi_channels(path):
    midi = mido.MidiFile(path)
    limit, channels, programs = seconds, {}, {}
    at = 0.0
    for message in midi:  # times in seconds
        at += message.time
        if message.type == 'program_change' and message.channel not in programs:
            programs[message.channel] = message.program
        if message.type == 'note_on' and message.velocity > 0 and at < limit:
            channels[message.channel] = channels.get(message.channel, 0) + 1
    return sorted(channels), programs


rows, mixes = [], []
with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
    for name in names:
        source = os.path.join(midi_dir, name + '.mid')
        folder = os.path.join(work, name)
        os.makedirs(os.path.join(folder, 'stems'))
        channels, programs = midi_channels(source)
        song = os.path.join(folder, name + '.song')
        subprocess.run([build + '/tools/tessera-song', 'import', source, '-o', song], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tessera = pool.submit(subprocess.run, [
            build + '/tools/tessera-render', '--stems', os.path.join(folder, 'stems'), '--bits', '32f',
            '--seconds', str(seconds), song, '-o', os.path.join(folder, 'stems', 'mix.wav')],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cut(source, None, os.path.join(folder, 'all.mid'))
        fluid_mix = fluid(os.path.join(folder, 'all.mid'), os.path.join(folder, 'all.wav'))
        fluid_parts = {}
        for channel in channels:
            part = os.path.join(folder, f'ch{channel + 1}.mid')
            cut(source, channel, part)
            fluid_parts[channel] = fluid(part, os.path.join(folder, f'ch{channel + 1}.wav'))
        tessera.result()

        # Which song channels play which MIDI channel: the comment above each instrument.
        owner, instruments = {}, {}
        text = open(song).read().splitlines()
        for k, line in enumerate(text):
            head = re.match(r'instrument (\d+) "([^"]+)"', line)
            if not head or k == 0:
                continue
            for before in reversed(text[max(0, k - 8):k]):
                found = re.match(r'// MIDI channel (\d+),', before)
                if found:
                    owner[int(head.group(1))] = int(found.group(1)) - 1
                    break
            instruments[int(head.group(1))] = head.group(2)
        stems = {}
        for stem in os.listdir(os.path.join(folder, 'stems')):
            found = re.match(r'ch(\d+)', stem)
            if found:
                stems[int(found.group(1))] = window(read_wav(os.path.join(folder, 'stems', stem)))
        tessera_mix = window(read_wav(os.path.join(folder, 'stems', 'mix.wav')))
        fluid_mix_db, tessera_mix_db = rms_db(fluid_mix), rms_db(tessera_mix)
        mixes.append({'file': name, 'fluidsynth': fluid_mix_db, 'tessera': tessera_mix_db,
                      'tessera_peak': float(np.max(np.abs(tessera_mix)))})
        for channel in channels:
            songs = [c for c, m in owner.items() if m == channel and c in stems]
            part = sum((stems[c] for c in songs), np.zeros_like(tessera_mix))
            names_used = sorted({instruments[c] for c in songs})
            fluid_db, tessera_db = rms_db(fluid_parts[channel]), rms_db(part)
            rel_fluid = fluid_db - fluid_mix_db if fluid_db is not None else None
            rel_tessera = tessera_db - tessera_mix_db if tessera_db is not None else None
            rows.append({
                'file': name, 'channel': channel + 1,
                'program': 'drums' if channel == 9 else programs.get(channel, 0),
                'instrument': ('kit' if channel == 9 and len(names_used) > 1 else '+'.join(names_used)) or '-',
                'fluidsynth': rel_fluid, 'tessera': rel_tessera,
                'difference': rel_tessera - rel_fluid if None not in (rel_fluid, rel_tessera) else None})


def db(value):
    return '     -' if value is None else f'{value:+6.1f}'


print(f'Each part\'s RMS relative to its file\'s mix (dB), over the first {seconds:g} s; '
      'difference = Tessera - FluidSynth')
print(f'{"file":<10} {"ch":>3} {"program":>7}  {"instrument":<18} {"fluid":>6} {"tessera":>7} {"diff":>6}')
for row in rows:
    print(f'{row["file"]:<10} {row["channel"]:>3} {str(row["program"]):>7}  {row["instrument"]:<18} '
          f'{db(row["fluidsynth"])} {db(row["tessera"]):>7} {db(row["difference"])}')
print()
print('Mix RMS (dBFS) and Tessera\'s peak (1.0: 16-bit full scale)')
print(f'{"file":<10} {"fluid":>6} {"tessera":>7} {"diff":>6} {"peak":>6}')
for mix in mixes:
    print(f'{mix["file"]:<10} {db(mix["fluidsynth"])} {db(mix["tessera"]):>7} '
          f'{db(mix["tessera"] - mix["fluidsynth"])} {mix["tessera_peak"]:6.3f}')
if json_out:
    with open(json_out, 'w') as out:
        json.dump({'seconds': seconds, 'parts': rows, 'mixes': mixes}, out, indent=1)
PY
