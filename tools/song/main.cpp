// tessera-song: compiles song text into song images, writes images back as text, and
// checks and summarises a song.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/constants.h"
#include "common/patch_layout.h"
#include "engine/engine.h"
#include "song/embedded_song.h"
#include "song/image_codec.h"
#include "song/instrument_library.h"
#include "song/midi_import.h"
#include "song/song_file.h"
#include "song/song_image.h"
#include "song/song_text.h"
#include "tools/common/output_file.h"

using namespace tessera;

namespace {

// readInput gives 1 for an unreadable file and 2 for any other read failure; usageError always
// gives 2.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a file could not be read or written
constexpr int kExitInvalid = 2;  // bad usage, or a song that is not valid

// The keys of the long-only options start at 256, above every char value, so they cannot equal a
// short option letter such as 'o' or 'h' when keys are compared.
enum OptionId : int { kCpp = 256, kAllowEmpty, kStrict, kVersion };

// The options of the commands. Every one that takes a value takes a file name.
constexpr cli::Option kOutputOption{'o', nullptr, "FILE", "write the output to FILE; '-' is standard output"};
constexpr cli::Option kCppOption{
    0, "cpp", nullptr,
    "write C++ source that defines the image as the embedded song, kEmbeddedSong and kEmbeddedSongSize",
    kCpp};
constexpr cli::Option kAllowEmptyOption{
    0, "allow-empty", nullptr,
    "take a file that is empty or holds only blanks and comments as an empty song instead of refusing it",
    kAllowEmpty};
constexpr cli::Option kStrictOption{0, "strict", nullptr, "a warning makes the exit status 2", kStrict};
// helpText describes these options, and for each one names the commands whose own table holds an
// option with the same key.
constexpr cli::Option kCommandOptions[] = {kOutputOption, kCppOption, kAllowEmptyOption, kStrictOption};

// The options of the tool itself, given in place of a command.
constexpr cli::Option kToolOptions[] = {
    {'h', "help", nullptr, "show this text"},
    {0, "version", nullptr, "show the version", kVersion},
};

// What each command takes, in the order its synopsis shows it.
constexpr cli::Option kCompileOptions[] = {kOutputOption.named("IMAGE", true), kCppOption, kAllowEmptyOption};
constexpr cli::Option kDumpOptions[] = {kOutputOption.named("TEXT", false), kAllowEmptyOption};
constexpr cli::Option kCheckOptions[] = {kAllowEmptyOption, kStrictOption};
constexpr cli::Option kImportOptions[] = {kOutputOption.named("SONG", false)};

// A command's arguments as read.
struct CommandArguments {
    // Empty when no operand was given; each command then reports its own usage error.
    std::string input;
    // Empty when no -o was given; if -o appears twice, the last one wins.
    std::string output;
    bool cpp = false;
    bool allowEmpty = false;
    bool strict = false;
};

// One entry of the command table; run looks commands up by name and calls `run` once the arguments
// have been read.
struct Command {
    const char* name;
    const char* operands;  // as the synopsis shows them
    std::span<const cli::Option> options;
    // Also used when a command without options meets a word that looks like an option.
    const char* moreOperands;  // the error for one operand too many, after the command's name
    const char* help;
    int (*run)(const CommandArguments& args);
};

// Declared ahead of their definitions because kCommands points at them.
int compileCommand(const CommandArguments& args);
int dumpCommand(const CommandArguments& args);
int checkCommand(const CommandArguments& args);
int instrumentsCommand(const CommandArguments& args);
int importCommand(const CommandArguments& args);

// The table's order sets the order of the synopsis lines, the order of the help's command list and
// the order of lookup. instruments has no options, so anything that looks like an option is
// refused as an extra operand.
const Command kCommands[] = {
    {"compile", "SONG", kCompileOptions, "takes one song file", "compile song text into a song image",
     compileCommand},
    {"dump", "IMAGE", kDumpOptions, "takes one image file",
     "write a song image as song text, with raw tick times; compiling that text gives back the same image "
     "byte for byte",
     dumpCommand},
    {"check", "SONG|IMAGE", kCheckOptions, "takes one song file",
     "check a song (text or image) and summarise its tracks, events, length, and the channels it plays with "
     "their waveform kinds; warns on standard error about settings that make a channel's filter or echo "
     "unstable, channels that play notes but cannot sound (gain 0, the gate all off, lowpass 0, a spectral "
     "waveform with bandwidth 0), spectral channels left 1.47 semitones sharp, unset channels that build "
     "spectral tables, an empty song, events at tick 0 or before, and a mix that wraps round at 16 bits "
     "(found by rendering the song)",
     checkCommand},
    {"instruments",
     "[NAME]",
     {},
     "takes at most one instrument name",
     "list the instrument library; with a NAME, print that instrument as song text (a song uses one with: "
     "instrument 3 use NAME ... end)",
     instrumentsCommand},
    {"import", "FILE.mid", kImportOptions, "takes one MIDI file",
     "turn a Standard MIDI File (format 0 or 1) into song text, written to standard output or -o SONG; what "
     "it leaves out is said on standard error",
     importCommand},
};

// The help, made from the tables above: a synopsis per command, the commands, and the options
// with the commands that take each.
std::string helpText() {
    // The first synopsis line starts with "usage: " and the later ones with seven spaces, so all
    // command names line up.
    std::string text;
    for (const Command& command : kCommands) {
        text += std::string(text.empty() ? "usage: " : "       ") + "tessera-song " + command.name + " " +
                command.operands;
        for (const cli::Option& option : command.options) text += " " + cli::synopsisWord(option);
        text += "\n";
    }
    text +=
        "\n" + cli::wrap("Song text (see docs/song-format.md) and song images, the form the player plays.");
    std::vector<std::pair<std::string, std::string>> commands;
    for (const Command& command : kCommands) commands.emplace_back(command.name, command.help);
    text += "\nCommands:\n" + cli::describedList(commands);
    std::vector<std::pair<std::string, std::string>> options;
    // Example: --allow-empty appears in the tables of compile, dump and check, so its description
    // ends with "(compile, dump, check)".
    for (const cli::Option& option : kCommandOptions) {
        std::string takers;
        for (const Command& command : kCommands)
            for (const cli::Option& own : command.options)
                if (own.key() == option.key())
                    takers += std::string(takers.empty() ? "" : ", ") + command.name;
        options.emplace_back(cli::optionTerm(option, false), std::string(option.help) + " (" + takers + ")");
    }
    // Tool options are given in place of a command, so no list of takers is added for them.
    for (const cli::Option& option : kToolOptions)
        options.emplace_back(cli::optionTerm(option, false), option.help);
    text += "\nOptions (the commands that take each in brackets):\n" + cli::describedList(options);
    text += "\n" + cli::wrap(
                       "Any command but import takes a song text file, an image file or a Standard MIDI File "
                       "(imported as by import) as its input; '-' reads standard input, and '-o -' writes to "
                       "standard output. A file that is empty or holds only blanks and comments is refused "
                       "as an empty song, unless --allow-empty is given.\n"
                       "\n"
                       "Exit status: 0 success, 1 a file could not be read or written, 2 bad usage or an "
                       "invalid song.");
    return text;
}

// Returns the usage status, so callers can return this call directly.
int usageError(const std::string& message) {
    std::fprintf(stderr, "tessera-song: %s\n(tessera-song --help shows the usage)\n", message.c_str());
    return kExitInvalid;
}

// How messages name an input: "-" is standard input.
std::string inputName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

// Reads the input song; prints the error and gives the exit status when it fails.
int readInput(const std::string& path, std::vector<std::uint8_t>& image, bool allowEmpty,
              SongTextFacts* facts = nullptr) {
    // When the caller wants no facts, a local object receives them, so the warnings are still
    // printed. Warnings are printed even when reading fails, ahead of the error. An empty song
    // passes only with allowEmpty, and the image is then whatever readSong left in it.
    std::string error;
    SongTextFacts ownFacts;
    if (facts == nullptr) facts = &ownFacts;
    const SongFileStatus status = readSong(path, image, error, facts);
    for (const std::string& warning : facts->importWarnings)
        std::fprintf(stderr, "tessera-song: %s: warning: %s\n", inputName(path).c_str(), warning.c_str());
    for (const std::string& warning : facts->warnings)
        std::fprintf(stderr, "tessera-song: %s\n", warning.c_str());
    if (status == SongFileStatus::Ok || (status == SongFileStatus::Empty && allowEmpty)) return kExitOk;
    std::fprintf(stderr, "tessera-song: %s\n", error.c_str());
    return status == SongFileStatus::Unreadable ? kExitFailure : kExitInvalid;
}

// Writes the whole output or nothing; "-" is standard output.
int writeOutput(const std::string& path, const std::string& bytes) {
    std::string error;
    if (writeOutputFile(path, bytes, error)) return kExitOk;
    std::fprintf(stderr, "tessera-song: %s\n", error.c_str());
    return kExitFailure;
}

// Writes the image as decimal bytes, twenty to a line, each followed by a comma. The first byte of
// a line is indented four spaces and the others follow a single space. Example: 45 bytes give
// lines of 20, 20 and 5 values.
std::string cppSource(const std::vector<std::uint8_t>& image, const std::string& songPath) {
    std::string out = "// Generated by tessera-song from " + songPath + "; edit the song, not this file.\n";
    out +=
        "#include \"song/embedded_song.h\"\n\nnamespace tessera {\n\nconst std::uint8_t kEmbeddedSong[] = "
        "{\n";
    // The longest item, "    255," plus its terminator, is 9 bytes, so 16 is enough.
    char buffer[16];
    for (std::size_t i = 0; i < image.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%s%u,", i % 20 == 0 ? "    " : " ", unsigned(image[i]));
        out += buffer;
        if (i % 20 == 19 || i + 1 == image.size()) out += "\n";
    }
    out += "};\nconst std::size_t kEmbeddedSongSize = sizeof(kEmbeddedSong);\n\n}  // namespace tessera\n";
    return out;
}

// -o is required. The image is written as raw bytes, or as C++ source whose header comment names
// the input as messages name it ("<stdin>" for "-").
int compileCommand(const CommandArguments& args) {
    const std::string& input = args.input;
    const std::string& output = args.output;
    const bool cpp = args.cpp, allowEmpty = args.allowEmpty;
    if (input.empty()) return usageError("compile needs a song file");
    if (output.empty()) return usageError("compile needs an output file: -o IMAGE");
    std::vector<std::uint8_t> image;
    if (const int status = readInput(input, image, allowEmpty); status != kExitOk) return status;
    const std::string bytes =
        cpp ? cppSource(image, inputName(input)) : std::string(image.begin(), image.end());
    return writeOutput(output, bytes);
}

int dumpCommand(const CommandArguments& args) {
    const std::string& input = args.input;
    const std::string& output = args.output;
    const bool allowEmpty = args.allowEmpty;
    if (input.empty()) return usageError("dump needs an image file");
    std::vector<std::uint8_t> image;
    if (const int status = readInput(input, image, allowEmpty); status != kExitOk) return status;
    std::string text, error;
    if (!dumpSongText(image.data(), image.size(), text, error)) {
        std::fprintf(stderr, "tessera-song: %s: %s\n", inputName(input).c_str(), error.c_str());
        return kExitInvalid;
    }
    // Without -o the text goes straight to standard output; main reports a failed write there.
    if (!output.empty()) return writeOutput(output, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;  // main checks the writes to standard output
}

// Values that patch::valueName does not name are shown as a bare kind number.
std::string kindText(std::uint8_t kind) {
    if (const char* name = patch::valueName(patch::Waveform, kind)) return name;
    return "kind " + std::to_string(kind) + " (no tables)";
}

// Settings that make a channel's sound grow without bound: the channel falls silent when
// its sound overflows. The list is the renderer's own (Engine::runawaySetting): rendering every
// byte's lowest and highest value on a test channel runs away for these alone.
const char* unstableSetting(int index, int value) { return Engine::runawaySetting(index, value); }

// One warning of check: where it stands in song text (line 0: no place) and what it says.
struct Warning {
    TextPlace place;
    std::string message;
};

void warn(const std::string& input, const Warning& warning) {
    std::string where = inputName(input);
    if (warning.place.line > 0)
        where += ":" + std::to_string(warning.place.line) + ":" + std::to_string(warning.place.column);
    std::fprintf(stderr, "tessera-song: %s: warning: %s\n", where.c_str(), warning.message.c_str());
}

// Spectral tables are laid out for 44100 Hz and played at 48000 Hz: they sound this many
// semitones above the note, 12 log2(48000 / 44100).
constexpr double kSpectralSharpness = 1.4668902;

// The transposition of a patch row in semitones: octave, semitone and fine (1/15) bytes.
double transposition(const std::uint8_t* row) {
    return 12.0 * patch::signedValue(row[patch::Octave]) + patch::signedValue(row[patch::Semitone]) +
           patch::signedValue(row[patch::Fine]) / 15.0;
}

// Numbers in rising order as a list with runs: "0, 1, 4-23".
std::string rangesText(const std::vector<int>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(numbers[i]);
        if (j >= i + 2) text += "-" + std::to_string(numbers[j]);
        if (j == i + 1) text += ", " + std::to_string(numbers[j]);
        i = j + 1;
    }
    return text;
}

// The warnings about how a song sounds: channels that play notes but cannot sound, spectral
// channels left 1.47 semitones sharp, unset channels that build spectral tables, an empty
// song, and events the start of the song skips. `changed` marks the bytes that a channel's
// parameter events change while the song plays; `firstNotes` is the first track that sends
// notes to a channel (-1: none); `early` counts a track's events at tick 0 or before.
std::vector<Warning> soundWarnings(const std::vector<std::uint8_t>& image, const SongTextFacts& facts,
                                   const bool (&changed)[kChannels][kPatchBytes],
                                   const int (&firstNotes)[kChannels], const int (&early)[kTracks],
                                   bool anyEvent) {
    // Channels are visited in order, so the warnings come out by channel and then in the order of
    // the checks below. A channel's warnings are placed at its instrument statement, or at the
    // first track that sends it notes when it has no statement.
    std::vector<Warning> warnings;
    std::vector<int> unset;
    for (int c = 0; c < kChannels; ++c) {
        const std::uint8_t* row = image.data() + std::size_t(c) * kPatchBytes;
        const std::string channel = "channel " + std::to_string(c);
        const TextPlace defined = facts.instruments[c];
        const bool spectral = isSpectral(WaveformKind(row[patch::Waveform]));
        if (firstNotes[c] >= 0) {
            const TextPlace place = defined.line > 0 ? defined : facts.tracks[firstNotes[c]];
            std::string why;
            const auto add = [&why](const std::string& reason) { why += (why.empty() ? "" : ", ") + reason; };
            // A setting counts as silent only when no parameter event changes that byte, because a
            // change while the song plays could make the channel audible.
            if (row[patch::Gain] == 0 && !changed[c][patch::Gain]) add("gain 0 (-40 dB)");
            // The gate is all off only when every step is clear in the row and no event changes
            // any of the Gate1..Gate4 bytes.
            bool gateOff = true;
            for (int step = 0; step < patch::kGateSteps; ++step)
                gateOff = gateOff && !patch::gateStep(row, step);
            for (int b = patch::Gate1; b <= patch::Gate4; ++b) gateOff = gateOff && !changed[c][b];
            if (gateOff) add("the gate all off");
            if (row[patch::Lowpass] == 0 && !changed[c][patch::Lowpass]) add("lowpass 0");
            if (spectral && row[patch::Bandwidth] == 0)
                add(std::string(patch::valueName(patch::Waveform, row[patch::Waveform])) +
                    " with bandwidth 0 (silent tables)");
            if (!why.empty()) warnings.push_back({place, channel + " plays notes but cannot sound: " + why});
            if (spectral) {
                const double offset = transposition(row);
                // remainder takes the offset to the nearest multiple of 12, so a channel that is
                // off by whole octaves still counts as tuned. Example: octave -1, semitone -1,
                // fine -7 give -13.4667 + 1.4669, which is about -12, so the remainder is about 0.
                const double off = std::remainder(offset + kSpectralSharpness, 12.0);
                // A channel whose octave, semitone or fine byte changes while the song plays is
                // not judged, since its tuning then varies.
                const bool tuned = std::fabs(off) < 0.05 || changed[c][patch::Octave] ||
                                   changed[c][patch::Semitone] || changed[c][patch::Fine];
                if (!tuned) {
                    char text[200];
                    std::snprintf(text, sizeof text,
                                  "%s: its %s tables sound %.2f semitones above the notes (transposition "
                                  "%+.2f); semitone -1 fine -7 puts them in tune",
                                  channel.c_str(), patch::valueName(patch::Waveform, row[patch::Waveform]),
                                  kSpectralSharpness + offset, offset);
                    warnings.push_back({place, text});
                }
            }
        }
        // A channel is unset when its whole row is zero and the song text gave it no instrument
        // statement. Such channels are listed whether or not the song plays them.
        bool allZero = true;
        for (int b = 0; b < kPatchBytes; ++b) allZero = allZero && row[b] == 0;
        if (allZero && defined.line == 0) unset.push_back(c);
    }
    if (!unset.empty()) {
        // The advice names the first run of unset channels in the range form.
        std::size_t run = 0;
        while (run + 1 < unset.size() && unset[run + 1] == unset[run] + 1) ++run;
        const std::string channels =
            std::to_string(unset[0]) + (run > 0 ? "-" + std::to_string(unset[run]) : std::string());
        warnings.push_back({{},
                            std::string(unset.size() == 1 ? "unset channel " : "unset channels ") +
                                rangesText(unset) + (unset.size() == 1 ? " builds" : " build") +
                                " spectral tables at load, which slows it; give the ones the song "
                                "does not play 'waveform 8', which builds nothing, like 'instrument " +
                                channels + " waveform 8 end'"});
    }
    if (!anyEvent) warnings.push_back({{}, "an empty song: it holds no events"});
    // Each warning is placed at the earliest event of its track, as the song text facts record it.
    for (int t = 0; t < kTracks; ++t) {
        if (early[t] == 0) continue;
        warnings.push_back(
            {facts.earliestEvents[t], "track " + std::to_string(t) + ": " + std::to_string(early[t]) +
                                          " event" + (early[t] == 1 ? "" : "s") +
                                          " at tick 0 or before, skipped when the song starts"});
    }
    return warnings;
}

// A render of the song to its end (at most a minute past its last event), on every core, to see
// whether its 16-bit output wraps round: the count, the time of the first block that did and
// the loudest channel there. Nothing when it stays in range.
std::optional<Warning> wrapWarning(const std::vector<std::uint8_t>& image) {
    // The render stops one minute of engine frames after the last event, or earlier if the engine
    // reaches its end.
    constexpr std::int64_t kPastLastEvent = 60 * std::int64_t(Engine::kEngineRate);
    constexpr std::size_t kChunk = 4800;
    Engine engine;
    // If setting the thread count throws, the render goes on with the engine as it is.
    try {
        engine.setThreads(0);
    } catch (...) {
    }
    engine.loadImage(image);
    const std::int64_t stop = engine.lastEventFrame() + kPastLastEvent;
    std::vector<std::int16_t> frames(2 * kChunk);
    double first = -1.0;
    // The render runs in chunks of kChunk frames, so the last chunk may pass `stop`. Only the
    // engine's running overload count is examined after each chunk.
    while (!engine.atEnd() && engine.position() < stop) {
        engine.renderS16(frames.data(), kChunk);
        // The time of the first overload is the start of the chunk in which the count first became
        // non-zero: the position after the chunk, less one chunk, in seconds.
        if (first < 0 && engine.overloads() > 0)
            first = double(engine.position() - std::int64_t(kChunk)) / Engine::kEngineRate;
    }
    if (engine.overloads() == 0) return std::nullopt;
    char text[300];
    std::snprintf(text, sizeof text,
                  "the 16-bit output wraps round: %lld samples leave its range, the first within 0.1 s of "
                  "%.1f s (loudest channel %d); lower that channel's gain, or render with --gain or --clip",
                  static_cast<long long>(engine.overloads()), first, engine.overloadChannel());
    return Warning{{}, text};
}

// Shown as "byte N (name) value", with the name taken from patch::kLayout.
std::string settingText(int index, int value) {
    return "byte " + std::to_string(index) + " (" + patch::kLayout[index].name + ") " + std::to_string(value);
}

// The steps run in this order: read the song; warn about negative stored counts; scan every event;
// print the report; gather the stability, sound and wrap warnings; print all warnings after the
// report. With --strict, any warning from check or from the song text's own warnings gives status
// 2.
int checkCommand(const CommandArguments& args) {
    const std::string& input = args.input;
    const bool allowEmpty = args.allowEmpty, strict = args.strict;
    if (input.empty()) return usageError("check takes one song file");
    std::vector<std::uint8_t> image;
    SongTextFacts facts;
    if (const int status = readInput(input, image, allowEmpty, &facts); status != kExitOk) return status;
    std::vector<Warning> warnings;
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            // A negative stored count is read as an empty list, so it gets a warning here instead
            // of failing the read.
            const std::int32_t stored = imageStoredCount(image.data(), list, t);
            if (stored >= 0) continue;
            warnings.push_back({{},
                                "the " + std::string(kEventListNames[list]) + " count of track " +
                                    std::to_string(t) + " is " + std::to_string(stored) +
                                    ", read as an empty list"});
        }
    }
    // Parameter changes that make a channel unstable.
    std::vector<std::string> unstableChanges[kChannels];
    bool changed[kChannels][kPatchBytes] = {};
    int early[kTracks] = {};

    // The span of each track's absolute times, over all three lists.
    const SongEvents events = decodeEvents(image.data());
    // The time of the latest event across all tracks and lists; it stays 0 when the song has no
    // events.
    std::int64_t lastTick = 0;
    bool anyEvent = false;
    std::int32_t first[kTracks], last[kTracks];
    bool has[kTracks] = {};
    for (int t = 0; t < kTracks; ++t) {
        for (int list = 0; list < kEventLists; ++list) {
            for (const TrackEvent& event : events.lists[t][list]) {
                const std::int32_t time = event.time;
                // Events at time 0 or before are counted as early, whichever list holds them.
                if (time <= 0) ++early[t];
                // On a track below kChannels, a parameter event's data0 selects the byte of
                // channel t's row and data1 gives its value. Only bytes inside the row are marked
                // as changed.
                if (list == ParamList && t < kChannels && event.data0 < kPatchBytes)
                    changed[t][event.data0] = true;
                if (list == ParamList && t < kChannels) {
                    if (const char* why = unstableSetting(event.data0, event.data1))
                        unstableChanges[t].push_back("a parameter change at tick " + std::to_string(time) +
                                                     " sets " + settingText(event.data0, event.data1) + ": " +
                                                     why);
                }
                // `has` makes a track's first event set both ends of its span, so no starting
                // value is needed.
                if (!has[t] || time < first[t]) first[t] = time;
                if (!has[t] || time > last[t]) last[t] = time;
                has[t] = true;
                if (!anyEvent || time > lastTick) lastTick = time;
                anyEvent = true;
            }
        }
    }

    std::printf("%s: valid song, %zu bytes\n", inputName(input).c_str(), image.size());
    std::printf("  track  routing      note-on  note-off   param  ticks\n");
    int tracks = 0;
    int totals[kEventLists] = {};
    bool notesOn[kChannels] = {}, paramsOn[kChannels] = {};
    int firstNotes[kChannels];
    std::fill(std::begin(firstNotes), std::end(firstNotes), -1);
    for (int t = 0; t < kTracks; ++t) {
        if (!has[t]) continue;
        ++tracks;
        int counts[kEventLists];
        for (int list = 0; list < kEventLists; ++list) {
            counts[list] = int(events.lists[t][list].size());
            totals[list] += counts[list];
        }
        std::string routing = "-";
        // Each track below kRoutedTracks has three routing bytes at kRoutingOffset + 3t. A byte of
        // 0, or one of kChannels or more, is skipped, and the column shows "none" when all three
        // are skipped. Later tracks show "-".
        if (t < kRoutedTracks) {
            routing.clear();
            for (int e = 0; e < 3; ++e) {
                const int entry = image[image::kRoutingOffset + 3 * t + e];
                if (entry == 0 || entry >= kChannels) continue;
                if (!routing.empty()) routing += ",";
                routing += std::to_string(entry);
                // Tracks are visited in rising order, so firstNotes holds the lowest track with
                // note-ons that routes to the channel.
                if (counts[NoteOnList] > 0 && !notesOn[entry]) {
                    notesOn[entry] = true;
                    firstNotes[entry] = t;
                }
            }
            if (routing.empty()) routing = "none";
        }
        if (counts[ParamList] > 0) paramsOn[t] = true;
        std::printf("  %5d  %-10s %8d %9d %7d  %d..%d\n", t, routing.c_str(), counts[NoteOnList],
                    counts[NoteOffList], counts[ParamList], first[t], last[t]);
    }
    std::printf("  %d track%s with events; %d note-on, %d note-off, %d parameter events\n", tracks,
                tracks == 1 ? "" : "s", totals[NoteOnList], totals[NoteOffList], totals[ParamList]);
    // One tick is 64 samples at 48000 Hz, so there are 750 ticks a second. Example: 1500 ticks
    // print as 2.000 s.
    std::printf("  length: %.3f s (%lld ticks of 64 samples)\n", double(lastTick) / 750.0,
                static_cast<long long>(lastTick));
    std::printf("  channels:\n");
    bool anyChannel = false;
    for (int c = 0; c < kChannels; ++c) {
        if (!notesOn[c] && !paramsOn[c]) continue;
        anyChannel = true;
        const std::uint8_t kind = image[std::size_t(c) * kPatchBytes + patch::Waveform];
        std::printf(
            "    %2d  %-16s %s\n", c, kindText(kind).c_str(),
            notesOn[c] ? (paramsOn[c] ? "notes, parameter changes" : "notes") : "parameter changes only");
    }
    if (!anyChannel) std::printf("    none\n");

    // Only channels that get notes can sound.
    for (int c = 0; c < kChannels; ++c) {
        if (!notesOn[c]) continue;
        const std::uint8_t* row = image.data() + std::size_t(c) * kPatchBytes;
        for (int index = 0; index < kPatchBytes; ++index) {
            if (const char* why = unstableSetting(index, row[index]))
                warnings.push_back({facts.instruments[c], "channel " + std::to_string(c) + ": " +
                                                              settingText(index, row[index]) + ": " + why +
                                                              "; it falls silent when its sound overflows"});
        }
        for (const std::string& change : unstableChanges[c])
            warnings.push_back({facts.tracks[c], "channel " + std::to_string(c) + ": " + change +
                                                     "; it falls silent when its sound overflows"});
    }
    for (Warning& warning : soundWarnings(image, facts, changed, firstNotes, early, anyEvent))
        warnings.push_back(std::move(warning));
    // The wrap render runs only when the song has at least one event.
    if (anyEvent) {
        if (std::optional<Warning> wraps = wrapWarning(image)) warnings.push_back(std::move(*wraps));
    }
    std::fflush(stdout);  // the report first, then the warnings after it
    for (const Warning& warning : warnings) warn(input, warning);
    return strict && (!warnings.empty() || !facts.warnings.empty()) ? kExitInvalid : kExitOk;
}

// Reads the raw bytes rather than going through readSong. A file that cannot be read gives status
// 1 and a MIDI file that cannot be converted gives 2. Without -o the song text goes to standard
// output.
int importCommand(const CommandArguments& args) {
    const std::string& input = args.input;
    const std::string& output = args.output;
    if (input.empty()) return usageError("import needs a MIDI file");
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!readFileBytes(input, bytes, error)) {
        std::fprintf(stderr, "tessera-song: %s\n", error.c_str());
        return kExitFailure;
    }
    MidiImport imported;
    if (!importMidi(bytes.data(), bytes.size(), inputName(input), imported, error)) {
        std::fprintf(stderr, "tessera-song: %s\n", error.c_str());
        return kExitInvalid;
    }
    for (const std::string& warning : imported.warnings)
        std::fprintf(stderr, "tessera-song: %s: warning: %s\n", inputName(input).c_str(), warning.c_str());
    return writeOutput(output.empty() ? "-" : output, imported.text);
}

// Without an operand it lists the library. With a NAME it prints that instrument as song text on
// channel 1, under a comment line that gives its family and the note it suits best. An unknown
// name is a usage error.
int instrumentsCommand(const CommandArguments& args) {
    if (args.input.empty()) {
        std::printf("The instrument library (use one with: instrument C use NAME ... end):\n\n");
        for (const LibraryInstrument& instrument : instrumentLibrary())
            std::printf("  %-17s %-11s %s\n", instrument.name, instrument.family, instrument.comment);
        return kExitOk;
    }
    const LibraryInstrument* instrument = findLibraryInstrument(args.input);
    if (!instrument)
        return usageError("no instrument named '" + args.input + "' (tessera-song instruments lists them)");
    std::printf("// %s (%s): %s; sounds best around %s\ninstrument 1 \"%s\"\n  %s\nend\n", instrument->name,
                instrument->family, instrument->comment, instrument->note, instrument->name,
                instrument->body);
    return kExitOk;
}

// Reads a command's arguments (argv[0] is the command's name): its options and one operand, the
// input, in any order.
int readArguments(const Command& command, int argc, char** argv, CommandArguments& args) {
    const std::string name = command.name;
    bool inputGiven = false;
    cli::ArgumentReader reader(command.options, argc, argv);
    for (cli::Argument argument = reader.next(); argument.kind != cli::Argument::Kind::End;
         argument = reader.next()) {
        using Kind = cli::Argument::Kind;
        switch (argument.kind) {
        case Kind::Operand:
            if (inputGiven) return usageError(name + " " + command.moreOperands);
            args.input = argument.value;
            inputGiven = true;
            break;
        case Kind::MissingValue: return usageError(argument.word + " needs a file name");
        case Kind::UnexpectedValue: return usageError(name + ": " + argument.word + " takes no value");
        case Kind::UnknownOption:
            // A command without options takes nothing that looks like one.
            if (command.options.empty()) return usageError(name + " " + command.moreOperands);
            return usageError(name + ": unknown option " + argument.word);
        case Kind::Option:
            switch (argument.key()) {
            case 'o': args.output = argument.value; break;
            case kCpp: args.cpp = true; break;
            case kAllowEmpty: args.allowEmpty = true; break;
            case kStrict: args.strict = true; break;
            }
            break;
        case Kind::End: break;
        }
    }
    return kExitOk;
}

// Only argv[1] is read against the tool's options. A word starting with '-' that is not -h or
// --version falls through to the command lookup and ends as an unknown command. A command's reader
// receives argv + 1, so its first word is the command's name.
int run(int argc, char** argv) {
    if (argc < 2) return usageError("no command given");
    const std::string word = argv[1];
    if (word == "help") {
        std::fputs(helpText().c_str(), stdout);
        return kExitOk;
    }
    if (word.size() > 1 && word[0] == '-') {
        cli::ArgumentReader reader(kToolOptions, 2, argv);
        const cli::Argument argument = reader.next();
        if (argument.kind == cli::Argument::Kind::Option && argument.key() == 'h') {
            std::fputs(helpText().c_str(), stdout);
            return kExitOk;
        }
        if (argument.kind == cli::Argument::Kind::Option && argument.key() == kVersion) {
            std::printf("tessera-song %s\n", TESSERA_VERSION);
            return kExitOk;
        }
    }
    for (const Command& command : kCommands) {
        if (word != command.name) continue;
        CommandArguments args;
        if (const int status = readArguments(command, argc - 1, argv + 1, args); status != kExitOk)
            return status;
        return command.run(args);
    }
    return usageError("unknown command '" + word + "'");
}

}  // namespace

// Runs a command; its output to standard output counts only if every write and the final
// flush succeeded (a full disk, a closed descriptor): otherwise one line and status 1.
int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // errno is cleared so that the reason printed comes only from the flush or an earlier stream
    // error. When errno stays 0, the message gives no reason.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int error = errno;
    std::fprintf(stderr, "tessera-song: cannot write to standard output%s%s\n", error ? ": " : "",
                 error ? std::strerror(error) : "");
    return kExitFailure;
}
