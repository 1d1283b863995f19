// The instrument library. Every entry is plain song text; `tessera-song instruments` prints
// them. Conventions that keep each one audible and in tune:
// - the spectral waveforms (spectral-pure, -saw, -thirds, -six) sound 12 x log2(48000/44100),
//   about 1.467, semitones above the note, so each spectral instrument says `semitone -1
//   fine -7`; sines and noise need no correction;
// - one oscillator sits half the unison spread below the note, so single oscillators have
//   `unison-spread 0`, and stacks keep their spread small;
// - every instrument opens its channel low-pass and its gate, since a zero there is silence;
// - levels: a chord of three notes at velocity 100 peaks near 0.3 to 0.6 on the channel.
#include "song/instrument_library.h"

namespace tessera {

namespace {

// The table holds thirty-two entries in a fixed order, grouped under the `// ---` headings. Each
// gives a name, a category word, a one-line description, the patch as song text in a raw string,
// and a note name. The entries keep shared patterns. Every entry with amp-hold off also sets
// amp-sustain-time, and the one with filter-hold off (closed-hat) sets filter-sustain-time. Filter
// envelope lines appear only where filter-type is lowpass or highpass, never with fixed. Pitch-mod
// fall is used only by kick and tom, and vibrato by the others that set a pitch-mod.
constexpr LibraryInstrument kLibrary[] = {
    // --- keys
    {"grand-piano", "keys",
     "a bright hammered tone that fades while held; a saw spectrum whose low-pass closes",
     R"(waveform spectral-saw  bandwidth 8  bandwidth-exponent 20  stretch 1  formant 0
  semitone -1  fine -7  unison 2  unison-spread 3
  gain 40  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 98  amp-sustain 30  amp-hold off  amp-sustain-time 104  amp-release 78
  filter-type lowpass  filter-amount 40
  filter-attack 0  filter-decay 92  filter-sustain 36  filter-hold on  filter-release 80
  pan 64  lowpass 110  highpass 1  reverb 30)",
     "C4"},
    {"electric-piano", "keys", "a soft bell-like tine: sine harmonics with random levels, a slow fade",
     R"(waveform sine  unison 3  unison-mode 2  unison-spread 0
  gain 42  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 2  amp-decay 100  amp-sustain 40  amp-hold on  amp-release 80
  filter-type fixed  pitch-mod vibrato  pitch-mod-depth 10  pitch-mod-rate 60
  pan 64  lowpass 100  highpass 2  reverb 34  phaser-rate 20  phaser-mix 30)",
     "C4"},
    {"harpsichord", "keys", "a thin plucked metal string: a narrow saw spectrum with a fast, bright decay",
     R"(waveform spectral-saw  bandwidth 4  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 44  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 90  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 70
  filter-type fixed
  pan 64  lowpass 120  highpass 10  reverb 24)",
     "C4"},
    {"organ", "organ", "a steady drawbar organ: three sine harmonics, a little drive and a slow phaser",
     R"(waveform sine  unison 3  unison-mode 2  unison-spread 0
  gain 30  drive 4  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 20  amp-decay 60  amp-sustain 120  amp-hold on  amp-release 60
  filter-type fixed  phaser-rate 30  phaser-mix 40
  pan 64  lowpass 90  highpass 2  reverb 30)",
     "C4"},
    {"accordion", "organ", "a reedy squeezebox: the thirds spectrum, two voices beating, a gentle swell",
     R"(waveform spectral-thirds  bandwidth 12  bandwidth-exponent 20  stretch 0  formant 60
  semitone -1  fine -7  unison 2  unison-spread 8
  gain 36  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 50  amp-decay 70  amp-sustain 110  amp-hold on  amp-release 60
  filter-type fixed
  pan 64  lowpass 100  highpass 3  reverb 26)",
     "C4"},
    // --- tuned percussion
    {"bells", "bells", "struck bells: four sine harmonics with random levels, a long ring and echoes",
     R"(waveform sine  unison 4  unison-mode 2  unison-spread 0
  gain 40  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 104  amp-sustain 10  amp-hold off  amp-sustain-time 60  amp-release 96
  filter-type fixed
  pan 64  lowpass 100  highpass 2  reverb 46
  delay-left 24  delay-right 32  delay-left-feedback 30  delay-right-feedback 24)",
     "C4"},
    {"marimba", "bells", "a wooden mallet: a pure sine knock with a short, round decay",
     R"(waveform sine  unison 2  unison-mode 2  unison-spread 0
  gain 56  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 82  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 70
  filter-type fixed
  pan 64  lowpass 110  highpass 2  reverb 30)",
     "C4"},
    // --- plucked and guitars
    {"nylon-guitar", "guitar", "a warm plucked string: a saw spectrum with a low-pass that snaps shut",
     R"(waveform spectral-saw  bandwidth 6  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 54  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 96  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 74
  filter-type lowpass  filter-amount 36
  filter-attack 0  filter-decay 78  filter-sustain 24  filter-hold on  filter-release 70
  pan 64  lowpass 110  highpass 3  reverb 30)",
     "C3"},
    {"clean-guitar", "guitar",
     "a bright electric pluck: the six-harmonic spectrum, a quick filter snap, an echo",
     R"(waveform spectral-six  bandwidth 6  bandwidth-exponent 10  stretch 0  formant 40
  semitone -1  fine -7  unison 2  unison-spread 4
  gain 44  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 96  amp-sustain 24  amp-hold on  amp-release 72
  filter-type lowpass  filter-amount 50
  filter-attack 0  filter-decay 84  filter-sustain 40  filter-hold on  filter-release 70
  pan 64  lowpass 110  highpass 4  reverb 24
  delay-left 12  delay-right 18  delay-left-feedback 20  delay-right-feedback 16)",
     "C3"},
    {"overdrive-guitar", "guitar", "a driven rock guitar: two detuned saws through the waveshaper",
     R"(waveform spectral-saw  bandwidth 10  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 2  unison-spread 6
  gain 30  drive 40  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 2  amp-decay 90  amp-sustain 80  amp-hold on  amp-release 60
  filter-type lowpass  filter-amount 60
  filter-attack 0  filter-decay 80  filter-sustain 50  filter-hold on  filter-release 60
  pan 64  lowpass 80  highpass 6  reverb 20)",
     "C3"},
    {"harp", "guitar", "a round plucked harp: pure spectral bands with a long, soft ring",
     R"(waveform spectral-pure  bandwidth 6  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 56  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 102  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 90
  filter-type fixed
  pan 64  lowpass 110  highpass 2  reverb 50)",
     "C4"},
    // --- basses
    {"finger-bass", "bass", "a round electric bass: a narrow saw whose low-pass falls after each pluck",
     R"(waveform spectral-saw  bandwidth 16  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 64  drive 8  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 2  amp-decay 90  amp-sustain 70  amp-hold on  amp-release 50
  filter-type lowpass  filter-amount 24
  filter-attack 0  filter-decay 80  filter-sustain 24  filter-hold on  filter-release 60
  pan 64  lowpass 90  highpass 0  reverb 4)",
     "C2"},
    {"synth-bass", "bass", "a punchy synthesizer bass: a driven saw with a resonant filter sweep",
     R"(waveform spectral-saw  bandwidth 8  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 2  unison-spread 4
  gain 52  drive 24  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 80  amp-sustain 90  amp-hold on  amp-release 44
  filter-type lowpass  filter-amount 40
  filter-attack 0  filter-decay 70  filter-sustain 20  filter-hold on  filter-release 50
  pan 64  lowpass 96  lowpass-damping 40  highpass 0  reverb 4)",
     "C2"},
    // --- strings and ensembles
    {"strings", "strings", "a string section: wide saw bands, two players, a slow bow and vibrato",
     R"(waveform spectral-saw  bandwidth 40  bandwidth-exponent 60  stretch 2  formant 20
  semitone -1  fine -7  unison 2  unison-spread 8
  gain 44  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 80  amp-decay 80  amp-sustain 116  amp-hold on  amp-release 88
  filter-type fixed  pitch-mod vibrato  pitch-mod-depth 24  pitch-mod-rate 90
  pan 64  lowpass 90  highpass 3  reverb 50)",
     "C4"},
    {"pizzicato", "strings", "plucked strings: the string section's bands, short and dry",
     R"(waveform spectral-saw  bandwidth 30  bandwidth-exponent 40  stretch 2  formant 20
  semitone -1  fine -7  unison 2  unison-spread 6
  gain 58  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 80  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 60
  filter-type fixed
  pan 64  lowpass 96  highpass 4  reverb 40)",
     "C4"},
    {"choir", "choir", "voices singing aah: the thirds spectrum shaped by the formant, a slow vibrato",
     R"(waveform spectral-thirds  bandwidth 36  bandwidth-exponent 100  stretch 4  formant 127
  semitone -1  fine -7  unison 2  unison-spread 8
  gain 50  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 90  amp-decay 90  amp-sustain 116  amp-hold on  amp-release 96
  filter-type fixed  pitch-mod vibrato  pitch-mod-depth 30  pitch-mod-rate 90
  pan 64  lowpass 90  highpass 1  reverb 60)",
     "C4"},
    // --- brass
    {"brass", "brass", "a brass section: a saw whose low-pass opens as the players blow",
     R"(waveform spectral-saw  bandwidth 14  bandwidth-exponent 20  stretch 0  formant 40
  semitone -1  fine -7  unison 2  unison-spread 6
  gain 44  drive 6  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 50  amp-decay 80  amp-sustain 104  amp-hold on  amp-release 66
  filter-type lowpass  filter-amount 56
  filter-attack 66  filter-decay 84  filter-sustain 60  filter-hold on  filter-release 66
  pan 64  lowpass 100  highpass 3  reverb 34)",
     "C4"},
    {"trumpet", "brass", "a solo trumpet: a bright formant-shaped voice with a late vibrato",
     R"(waveform spectral-six  bandwidth 8  bandwidth-exponent 20  stretch 0  formant 100
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 56  drive 4  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 40  amp-decay 80  amp-sustain 108  amp-hold on  amp-release 60
  filter-type lowpass  filter-amount 70
  filter-attack 50  filter-decay 80  filter-sustain 70  filter-hold on  filter-release 60
  pitch-mod vibrato  pitch-mod-depth 40  pitch-mod-rate 100  pitch-mod-accel 2
  pan 64  lowpass 110  highpass 4  reverb 30)",
     "C4"},
    // --- reeds and pipes
    {"saxophone", "reed", "a breathy tenor saxophone: the thirds spectrum, driven, with vibrato",
     R"(waveform spectral-thirds  bandwidth 10  bandwidth-exponent 30  stretch 0  formant 90
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 60  drive 10  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 36  amp-decay 80  amp-sustain 104  amp-hold on  amp-release 56
  filter-type lowpass  filter-amount 60
  filter-attack 40  filter-decay 80  filter-sustain 64  filter-hold on  filter-release 56
  pitch-mod vibrato  pitch-mod-depth 36  pitch-mod-rate 96
  pan 64  lowpass 100  highpass 4  reverb 30)",
     "C4"},
    {"clarinet", "reed", "a hollow woody reed: narrow thirds bands, soft and steady",
     R"(waveform spectral-thirds  bandwidth 6  bandwidth-exponent 0  stretch 0  formant 30
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 58  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 40  amp-decay 80  amp-sustain 112  amp-hold on  amp-release 56
  filter-type fixed
  pan 64  lowpass 90  highpass 3  reverb 30)",
     "C4"},
    {"flute", "pipe", "a flute: a nearly pure tone with a breathy edge and a gentle vibrato",
     R"(waveform spectral-pure  bandwidth 14  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 62  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 44  amp-decay 80  amp-sustain 112  amp-hold on  amp-release 56
  filter-type fixed  pitch-mod vibrato  pitch-mod-depth 30  pitch-mod-rate 100
  pan 64  lowpass 110  highpass 4  reverb 40)",
     "C5"},
    // --- synthesizers
    {"square-lead", "synth lead", "a hollow chiptune lead: odd-sounding thirds bands, bright and direct",
     R"(waveform spectral-thirds  bandwidth 2  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 48  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 4  amp-decay 70  amp-sustain 100  amp-hold on  amp-release 50
  filter-type fixed
  pan 64  lowpass 110  highpass 4  reverb 24
  delay-left 18  delay-right 12  delay-left-feedback 20  delay-right-feedback 20)",
     "C4"},
    {"saw-lead", "synth lead", "a fat saw lead: two detuned saws with a filter sweep and vibrato",
     R"(waveform spectral-saw  bandwidth 6  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 2  unison-spread 10
  gain 42  drive 8  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 6  amp-decay 80  amp-sustain 100  amp-hold on  amp-release 56
  filter-type lowpass  filter-amount 60
  filter-attack 10  filter-decay 80  filter-sustain 60  filter-hold on  filter-release 56
  pitch-mod vibrato  pitch-mod-depth 30  pitch-mod-rate 100
  pan 64  lowpass 110  highpass 4  reverb 28)",
     "C4"},
    {"warm-pad", "synth pad", "a soft, wide pad: broad saw bands, slow swell and slow fade",
     R"(waveform spectral-saw  bandwidth 50  bandwidth-exponent 64  stretch 3  formant 0
  semitone -1  fine -7  unison 2  unison-spread 6
  gain 44  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 96  amp-decay 90  amp-sustain 116  amp-hold on  amp-release 98
  filter-type lowpass  filter-amount 40
  filter-attack 100  filter-decay 100  filter-sustain 80  filter-hold on  filter-release 100
  pan 64  lowpass 70  highpass 1  reverb 56)",
     "C4"},
    {"glass-pad", "synth pad", "a glassy shimmer: wide pure bands an octave up through the phaser",
     R"(waveform spectral-pure  bandwidth 90  bandwidth-exponent 0  stretch 0  formant 0
  semitone -1  fine -7  unison 1  unison-spread 0
  gain 50  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 80  amp-decay 90  amp-sustain 112  amp-hold on  amp-release 96
  filter-type fixed  phaser-rate 16  phaser-mix 60
  pan 64  lowpass 110  highpass 2  reverb 66)",
     "C5"},
    // --- the drum kit: noise and falling sines. The importer plays each on its own channel.
    {"kick", "drums", "a bass drum: a sine that falls two octaves in about 40 ms, a little drive",
     R"(waveform sine  unison 1  unison-spread 0
  gain 64  drive 14  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 46  amp-sustain 96  amp-hold off  amp-sustain-time 66  amp-release 64
  filter-type fixed
  pitch-mod fall  pitch-mod-depth 96  pitch-mod-rate 255  pitch-mod-accel 255
  pan 64  lowpass 127  highpass 0)",
     "F#3"},
    {"snare", "drums", "a snare drum: noise from the random tables, six octaves above the note",
     R"(waveform noise-table  unison 1  unison-spread 0  octave 6
  gain 90  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 66  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 60
  filter-type fixed
  pan 60  lowpass 96  lowpass-damping 30  highpass 3  reverb 40)",
     "D3"},
    {"closed-hat", "drums", "a closed hi-hat: bright noise through a high-pass that sweeps down, a tick",
     R"(waveform noise  unison 1  unison-spread 0
  gain 110  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 46  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 44
  filter-type highpass  filter-amount 104
  filter-attack 0  filter-decay 50  filter-sustain 40  filter-hold off  filter-sustain-time 40  filter-release 50
  pan 76  lowpass 110  highpass 40  reverb 10)",
     "C10"},
    {"open-hat", "drums", "an open hi-hat: the closed hat's noise left to ring for half a second",
     R"(waveform noise  unison 1  unison-spread 0
  gain 100  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 82  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 80
  filter-type fixed
  pan 76  lowpass 116  highpass 60  reverb 20)",
     "C10"},
    {"tom", "drums", "a tom: a sine falling half an octave, tuned by the note",
     R"(waveform sine  unison 1  unison-spread 0
  gain 70  drive 6  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 80  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 70
  filter-type fixed
  pitch-mod fall  pitch-mod-depth 24  pitch-mod-rate 80  pitch-mod-accel 20
  pan 56  lowpass 127  highpass 0  reverb 30)",
     "A3"},
    {"crash", "drums", "a crash cymbal: a wash of high table noise with a two-second fade",
     R"(waveform noise-table  unison 2  unison-mode 0  unison-spread 40  octave 7
  gain 74  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 108  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 104
  filter-type fixed
  pan 44  lowpass 120  highpass 50  reverb 40)",
     "C4"},
    {"ride", "drums", "a ride cymbal: a bright ping of high-passed noise over a long shimmer",
     R"(waveform noise  unison 1  unison-spread 0
  gain 96  gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
  amp-attack 0  amp-decay 94  amp-sustain 0  amp-hold off  amp-sustain-time 0  amp-release 90
  filter-type highpass  filter-amount 60
  filter-attack 0  filter-decay 60  filter-sustain 80  filter-hold on  filter-release 60
  pan 84  lowpass 120  highpass 70  reverb 30)",
     "C10"},
};

}  // namespace

// The whole table is handed out as a read-only span over static constexpr storage. The view and
// every pointer into it therefore stay valid for the whole run and need no freeing. Entries come
// in table order, keys first and drums last, which is the order any caller walking the span will
// see.
std::span<const LibraryInstrument> instrumentLibrary() { return kLibrary; }

// This is a linear search over all thirty-two entries by exact, case-sensitive name, returning a
// pointer into the static table rather than a copy. Because the first match wins, a second entry
// reusing a name would never be found. Example: "tom" matches the thirtieth entry and returns its
// address, while "Tom", " tom" or "" match none and fall through to nullptr. Callers must
// therefore test the result before use.
const LibraryInstrument* findLibraryInstrument(std::string_view name) {
    // The loop walks by reference, so the address taken below points at the table element itself
    // and not at a loop copy that would die with the iteration.
    for (const LibraryInstrument& instrument : kLibrary) {
        // The comparison goes through std::string_view, so it compares characters and not
        // addresses. A name built at run time from user input still matches the stored literal.
        if (name == instrument.name) return &instrument;
    }
    // This is reached only when no entry's name equals the query, including an empty query, since
    // every name in the table is non-empty.
    return nullptr;
}

}  // namespace tessera
