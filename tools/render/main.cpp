// tessera-render: renders a song offline, exactly as the player would hand it to the device,
// into a sound file written as it renders; or, with options, from a place in the song, with
// channels muted, at another level, rate or sample depth, and one file per channel.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/song_place.h"
#include "common/patch_layout.h"
#include "engine/engine.h"
#include "song/embedded_song.h"
#include "song/image_codec.h"
#include "song/midi_import.h"
#include "song/song_file.h"
#include "tools/common/output_file.h"
#include "tools/render/sound_file.h"
#include "tools/render/stem_names.h"

using namespace tessera;

namespace {

enum LongOnly : int {
    kRaw = 256,
    kChunk,
    kImage,
    kAllowEmpty,
    kStart,
    kSolo,
    kMute,
    kStems,
    kGain,
    kNormalize,
    kRate,
    kBits,
    kClip,
};

// The level --normalize brings the loudest sample to, in dB below the 16-bit full scale.
constexpr double kDefaultNormalizeDbfs = -1.0;

// The options, as read and as the help lists them.
constexpr cli::Option kOptions[] = {
    {'o', "output", "OUT", "output file; '-' writes to standard output (give --format)", 0, true},
    {'f', "format", "FMT",
     "wav, flac, ogg (Vorbis), opus or raw; without it the extension of OUT chooses (.wav, .flac, "
     ".ogg/.oga, .opus, .raw/.pcm)"},
    {0, "raw", nullptr, "the same as --format raw: headerless little-endian samples, interleaved, left first",
     kRaw},
    {'s', "seconds", "S", "render S seconds"},
    {'n', "frames", "N",
     "render N frames (default for both: until the last event has passed and 2 s of silence follow)"},
    {0, "start", "TIME",
     "start at TIME: seconds (45, 12.5s), or for a song text or MIDI file a bar (b9) or a bar and beat "
     "(9:3)",
     kStart},
    {0, "mute", "CH,...", "leave these channels (0..23) out of the mix", kMute},
    {0, "solo", "CH,...", "mix these channels only", kSolo},
    {0, "stems", "DIR",
     "also write one file per channel that plays notes into DIR, named after its instrument "
     "(ch03-warm-pad.wav, or ch03.wav); the stems add up to the mix",
     kStems},
    {0, "gain", "DB", "change the level by DB decibels (-60 to 60) before every output", kGain},
    {0, "normalize", "DBFS",
     "bring the loudest sample to DBFS (default -1, at most 0) below the full scale; renders twice: "
     "once to measure, once to write",
     kNormalize, false, true},
    {0, "rate", "HZ", "sample rate of the output, 8000 to 192000 (default 48000, the engine's own)", kRate},
    {0, "bits", "B",
     "16 (default), 24 or 32f (float): 24 and 32f hold the mix at a finer step and do not wrap round", kBits},
    {0, "clip", nullptr, "16-bit samples beyond the range saturate instead of wrapping round", kClip},
    {0, "chunk", "N", "frames per request to the engine (default 960)", kChunk},
    {'j', "threads", "N",
     "threads that render, 1 to 256 (default: up to one per core, one while more would not render "
     "faster); every count gives the same frames"},
    {0, "image", "FILE", "the song to render, as SONG", kImage},
    {0, "allow-empty", nullptr, "render a song file that is empty or holds only blanks and comments",
     kAllowEmpty},
    {'h', "help", nullptr, "show this help"},
    {'V', "version", nullptr, "show the version"},
};

std::string helpText() {
    return cli::helpText(
        "tessera-render", kOptions, "[SONG]",
        "Renders SONG (song text, a song image or a Standard MIDI File, imported as by tessera-song "
        "import; the built-in song without one) to 48 kHz 16-bit stereo, exactly the values the player "
        "sends to the device; the options below choose another place, channels, level, rate or depth. "
        "With --stems, -o may be left out.",
        "WAV, FLAC and raw hold the exact 16-bit values; Ogg Vorbis and Opus are lossy. WAV into a pipe "
        "gets a header of unknown length and no tags; FLAC needs a file, not a pipe. The title of a song "
        "text goes into the file's tags. "
        "Samples that leave their range (a 16-bit output wraps round unless --clip) are reported on "
        "standard error with the loudest channel. On a terminal a progress line shows the position, the "
        "length and the time left. Options and the song may come in any order; '--' ends the options.\n"
        "\n"
        "Exit status: 0 success, 1 a file could not be read or written, 2 bad usage or an invalid song.");
}

struct Options {
    std::string output;
    std::string song;  // empty: the built-in song
    std::string format;
    bool allowEmpty = false;
    long long frames = -1;  // -1: until silence; else output frames
    double seconds = -1;    // --seconds, turned into frames once the rate is known
    std::optional<cli::StartPosition> start;
    std::bitset<kChannels> muted;  // --mute, or all but --solo
    std::string stems;             // the stems' folder; empty: none
    double gainDb = 0.0;
    std::optional<double> normalize;  // the peak level asked for, in dBFS
    int rate = Engine::kEngineRate;
    SampleDepth depth = SampleDepth::S16;
    bool clip = false;
    int chunk = 960;
    int threads = 0;  // up to one per core, one while more would not render faster
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "tessera-render: %s\nusage: %s  (--help shows the options)\n", message.c_str(),
                 cli::synopsis("tessera-render", kOptions, "[SONG]").c_str());
    return 2;
}

bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(value);
}

std::string formatNames() {
    int count = 0;
    const SoundFormatInfo* formats = soundFormats(count);
    std::string names;
    for (int k = 0; k < count; ++k) names += std::string(k ? ", " : "") + formats[k].name;
    return names;
}

// Options and the song in any order (see cli::ArgumentReader). Returns -1 when the options are
// fine, else the exit status.
int parseOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> songs, operands;
    std::bitset<kChannels> muted, solo;
    bool soloGiven = false, gainGiven = false;
    cli::ArgumentReader reader(kOptions, argc, argv);
    for (cli::Argument argument = reader.next(); argument.kind != cli::Argument::Kind::End;
         argument = reader.next()) {
        using Kind = cli::Argument::Kind;
        switch (argument.kind) {
        case Kind::Operand: operands.push_back(argument.value); continue;
        case Kind::MissingValue: return usageError("option '" + argument.word + "' needs a value");
        case Kind::UnknownOption:
        case Kind::UnexpectedValue: return usageError("unknown option '" + argument.word + "'");
        default: break;
        }
        const char* value = argument.value.c_str();
        double number = 0;
        switch (const int key = argument.key()) {
        case 'h': std::fputs(helpText().c_str(), stdout); return 0;
        case 'V': std::printf("tessera-render %s\n", TESSERA_VERSION); return 0;
        case 'o': options.output = value; break;
        case 'f': options.format = value; break;
        case kRaw: options.format = "raw"; break;
        case kImage: songs.push_back(value); break;
        case kAllowEmpty: options.allowEmpty = true; break;
        case 's':
            if (!parseNumber(value, number) || number < 0 || number > 1e6)
                return usageError("--seconds needs a number of seconds (0 or more)");
            options.seconds = number;
            options.frames = -1;
            break;
        case 'n':
            if (!parseNumber(value, number) || number < 0 || number > 1e11 || number != std::floor(number))
                return usageError("--frames needs a whole number of frames (0 or more)");
            options.frames = (long long)(number);
            options.seconds = -1;
            break;
        case kStart: {
            cli::StartPosition start;
            if (!cli::parseStartPosition(value, start))
                return usageError(std::string("--start needs ") + cli::kStartForms + ", not '" + value + "'");
            options.start = start;
            break;
        }
        case kMute:
        case kSolo:
            if (!cli::parseChannelList(value, key == kMute ? muted : solo))
                return usageError(std::string(key == kMute ? "--mute" : "--solo") +
                                  " needs channel numbers 0..23 separated by commas, not '" + value + "'");
            soloGiven = soloGiven || key == kSolo;
            break;
        case kStems:
            if (argument.value.empty()) return usageError("--stems needs a folder");
            options.stems = value;
            break;
        case kGain:
            if (!parseNumber(value, number) || number < -60 || number > 60)
                return usageError("--gain needs a number of decibels from -60 to 60");
            options.gainDb = number;
            gainGiven = true;
            break;
        case kNormalize:
            number = kDefaultNormalizeDbfs;
            if (!argument.value.empty() && (!parseNumber(value, number) || number < -60 || number > 0))
                return usageError("--normalize needs a level from -60 to 0 dBFS (--normalize=-3)");
            options.normalize = number;
            break;
        case kRate:
            if (!parseNumber(value, number) || number < Engine::kMinRate || number > Engine::kMaxRate ||
                number != std::floor(number))
                return usageError("--rate needs a whole number of Hz from 8000 to 192000");
            options.rate = int(number);
            break;
        case kBits:
            if (const std::optional<SampleDepth> depth = sampleDepthByName(argument.value))
                options.depth = *depth;
            else
                return usageError("--bits needs 16, 24 or 32f, not '" + argument.value + "'");
            break;
        case kClip: options.clip = true; break;
        case kChunk:
            if (!parseNumber(value, number) || number < 1 || number > 1000000 || number != std::floor(number))
                return usageError("--chunk needs a whole number of frames from 1 to 1000000");
            options.chunk = int(number);
            break;
        case 'j':
            if (!parseNumber(value, number) || number < 1 || number > kMaxRenderThreads ||
                number != std::floor(number))
                return usageError("--threads needs a whole number from 1 to " +
                                  std::to_string(kMaxRenderThreads));
            options.threads = int(number);
            break;
        }
    }
    // Songs given as --image first, then the others.
    songs.insert(songs.end(), operands.begin(), operands.end());
    if (songs.size() > 1)
        return usageError("one song at a time (got '" + songs[0] + "' and '" + songs[1] + "')");
    if (!songs.empty()) options.song = songs[0];
    if (options.output.empty() && options.stems.empty())
        return usageError("no output file given (-o OUT, or --stems DIR)");
    if (gainGiven && options.normalize)
        return usageError("--gain and --normalize both set the level; give one");
    options.muted = muted;
    if (soloGiven) options.muted |= ~solo;
    if (options.seconds >= 0) options.frames = std::llround(options.seconds * options.rate);
    return -1;
}

// "1:02.5": minutes, seconds and tenths.
std::string clockText(double seconds) {
    const long long tenths = (long long)(seconds * 10.0);
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// The progress line on a terminal: what is being written, position / total, the share done
// and an estimate of the time left from the speed so far. A total marked approximate is the
// shortest the render can be (the song's end is found on the way).
class Progress {
public:
    Progress(std::string label, long long total, bool approximate, int rate)
        : label_(std::move(label)),
          total_(total),
          approximate_(approximate),
          rate_(rate),
          enabled_(isatty(STDERR_FILENO)),
          begun_(Clock::now()) {}

    void update(long long done, bool last = false) {
        done_ = done;
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (!last && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
        shown_ = true;
        last_ = now;
        const long long total = last ? done : std::max(total_, done);
        const double elapsed = std::chrono::duration<double>(now - begun_).count();
        std::string line = "\r" + label_ + "  " + clockText(double(done) / rate_) + " / " +
                           (approximate_ && !last ? "~" : "") + clockText(double(total) / rate_);
        if (total > 0) {
            char tail[64];
            std::snprintf(tail, sizeof tail, "  %3d%%", int(done * 100 / total));
            line += tail;
            if (last)
                line += "  in " + clockText(elapsed);
            else if (done > 0 && elapsed > 0.5)
                line += "  " + clockText(elapsed * double(total - done) / double(done)) + " left";
        }
        const std::size_t width = line.size();
        if (width < widest_) line.append(widest_ - width, ' ');
        widest_ = std::max(widest_, width);
        std::fputs(line.c_str(), stderr);
    }
    // The final line: what was written, and how long it took.
    void finish() {
        if (!enabled_) return;
        update(done_, true);
        std::fputc('\n', stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    long long total_;
    bool approximate_;
    int rate_;
    bool enabled_;
    bool shown_ = false;
    long long done_ = 0;
    Clock::time_point begun_, last_;
    std::size_t widest_ = 0;
};

// The format asked for, the output name's, or WAV for stems alone; prints the error (status 2)
// when there is none.
std::optional<SoundFormat> chooseFormat(const Options& options) {
    std::optional<SoundFormat> format;
    if (!options.format.empty()) {
        format = soundFormatByName(options.format);
        if (!format) usageError("unknown format '" + options.format + "' (formats: " + formatNames() + ")");
    } else if (options.output.empty()) {
        format = SoundFormat::Wav;
    } else if (options.output == "-") {
        usageError("'-o -' needs --format (" + formatNames() + ")");
    } else {
        format = soundFormatByExtension(options.output);
        if (!format)
            usageError("cannot tell the format from the name '" + options.output + "'; give --format (" +
                       formatNames() + ")");
    }
    if (format && !depthAllowed(*format, options.depth)) {
        usageError(std::string(soundFormatInfo(*format).name) + " cannot hold --bits " +
                   sampleDepthName(options.depth) + " (wav and raw take 16, 24 and 32f; flac 16 and 24)");
        return std::nullopt;
    }
    if (format && !soundFormatAvailable(*format)) {
        std::fprintf(stderr, "tessera-render: this build's libsndfile cannot write %s\n",
                     soundFormatInfo(*format).name);
        return std::nullopt;
    }
    return format;
}

std::string duration(long long frames, int rate) {
    const long long seconds = frames / rate;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// The channels that get notes: a routed track with note-on events sends them there.
std::bitset<kChannels> channelsWithNotes(const std::vector<std::uint8_t>& image) {
    std::bitset<kChannels> channels;
    if (image.empty()) return channels;
    const SongEvents events = decodeEvents(image.data());
    for (int t = 0; t < kRoutedTracks; ++t) {
        if (events.lists[t][NoteOnList].empty()) continue;
        for (int e = 0; e < 3; ++e) {
            const int entry = image[image::kRoutingOffset + std::size_t(3 * t + e)];
            if (entry > 0 && entry < kChannels) channels.set(std::size_t(entry));
        }
    }
    return channels;
}

// One render of the song into one writer (or none, to measure): the engine stands at the
// start; length is a number of output frames, or -1 for the song's end. What it found.
struct Rendered {
    long long frames = 0;         // written
    float peak = 0.0f;            // the largest magnitude at unit scale (measured in float renders only)
    std::int64_t overloads = 0;   // samples that left the 16-bit range in this render
    double firstOverload = -1.0;  // seconds into the render of the first block that overflowed
    bool ended = false;           // the song's end was reached
};

class Renderer {
public:
    Renderer(Engine& engine, const Options& options) : engine_(engine), options_(options) {
        s16_.resize(std::size_t(options.chunk) * 2);
        unit_.resize(std::size_t(options.chunk) * 2);
    }

    // Renders `length` frames (or to the song's end, at most `limit`) into writer (nullptr:
    // nowhere, measuring the peak). False after a failed write, with error set.
    bool run(SoundFileWriter* writer, long long length, long long limit, Progress& progress, Rendered& result,
             std::string& error) {
        const bool toEnd = length < 0;
        const long long stop = toEnd ? limit : length;
        const bool unit = writer == nullptr || options_.depth != SampleDepth::S16;
        // The engine saturates its own 48 kHz values; resampled ones are saturated here, from
        // the float mix by the same rule (times 12000, truncated toward zero).
        const bool clipHere = !unit && options_.clip && options_.rate != Engine::kEngineRate;
        result = Rendered{};
        const std::int64_t before = engine_.overloads();  // a seek forward counts what it skips
        while (result.frames < stop) {
            const int n = int(std::min<long long>(options_.chunk, stop - result.frames));
            if (unit) {
                engine_.renderUnit(unit_.data(), std::size_t(n));
            } else if (clipHere) {
                engine_.renderFloat(unit_.data(), std::size_t(n));
                for (std::size_t i = 0; i < std::size_t(2 * n); ++i) {
                    const double scaled = std::trunc(double(unit_[i]) * 12000.0);
                    s16_[i] = std::int16_t(std::clamp(scaled, -32768.0, 32767.0));
                }
            } else {
                engine_.renderS16(s16_.data(), std::size_t(n));
            }
            if (result.firstOverload < 0 && engine_.overloads() > before)
                result.firstOverload = double(result.frames) / options_.rate;
            const bool ended = toEnd && engine_.atEnd();
            const long long keep =
                ended ? std::max<long long>(0, n - (engine_.position() - engine_.endFrame())) : n;
            if (writer == nullptr) {
                for (long long i = 0; i < 2 * keep; ++i)
                    result.peak = std::max(result.peak, std::fabs(unit_[std::size_t(i)]));
            } else if (!(unit ? writer->writeUnit(unit_.data(), long(keep), error)
                              : writer->write(s16_.data(), long(keep), error))) {
                return false;
            }
            result.frames += keep;
            progress.update(result.frames);
            result.overloads = engine_.overloads() - before;
            if (ended) {
                result.ended = true;
                break;
            }
        }
        return true;
    }

private:
    Engine& engine_;
    const Options& options_;
    std::vector<std::int16_t> s16_;
    std::vector<float> unit_;
};

// Says on standard error, once per channel, which channels ran away and were silenced while
// the others played on, with the patch byte most likely responsible.
void reportContained(const Engine& engine, const std::string& what) {
    const std::uint32_t contained = engine.containedChannels();
    for (int c = 0; c < kChannels; ++c) {
        if (!(contained >> c & 1u)) continue;
        const int index = engine.runawayByte(c);
        std::string cause = "no known setting";
        if (index >= 0 && engine.image().size() >= std::size_t(kChannels) * kPatchBytes)
            cause = "byte " + std::to_string(index) + " (" + patch::kLayout[index].name + ") " +
                    std::to_string(engine.image()[std::size_t(c) * kPatchBytes + std::size_t(index)]);
        std::fprintf(stderr,
                     "tessera-render: %s: channel %d ran away and was silenced, the other channels played on "
                     "(likely cause: %s)\n",
                     what.c_str(), c, cause.c_str());
    }
}

// Says once, on standard error, that a render left the range of its samples.
void reportOverload(const Engine& engine, const SoundFileWriter& writer, const Options& options,
                    const std::string& what, const Rendered& rendered) {
    const std::int64_t count = rendered.overloads;
    if (count == 0 && writer.clipped() == 0) return;
    const std::string channel = engine.overloadChannel() >= 0
                                    ? "loudest channel " + std::to_string(engine.overloadChannel()) + ", "
                                    : std::string();
    const std::string where = "first at " + clockText(std::max(0.0, rendered.firstOverload));
    const char* levelHint = "--gain with a negative level or --normalize keeps it in range";
    switch (options.depth) {
    case SampleDepth::S16:
        std::fprintf(stderr, "tessera-render: %s: %lld samples left the 16-bit range and %s (%s%s); %s%s\n",
                     what.c_str(), (long long)count, options.clip ? "were clipped" : "wrapped round",
                     channel.c_str(), where.c_str(), options.clip ? "" : "--clip saturates them instead; ",
                     levelHint);
        break;
    case SampleDepth::S24:
        std::fprintf(stderr,
                     "tessera-render: %s: %lld samples went past full scale and were clipped (%s%s); %s\n",
                     what.c_str(), (long long)writer.clipped(), channel.c_str(), where.c_str(), levelHint);
        break;
    case SampleDepth::F32:
        std::fprintf(stderr,
                     "tessera-render: %s: samples go past full scale (%lld at 48 kHz, %s%s), kept as floats; "
                     "%s\n",
                     what.c_str(), (long long)count, channel.c_str(), where.c_str(), levelHint);
        break;
    }
}

// The song and what its text says, read the way every host reads it.
struct Song {
    std::vector<std::uint8_t> image;
    SongTextFacts facts;
    std::string text;  // the song text (a MIDI file's import), for the stems' names
};

int readSongFile(const Options& options, Song& song) {
    song.image.assign(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    if (options.song.empty()) return -1;
    std::string error;
    std::vector<std::uint8_t> bytes;
    if (!readFileBytes(options.song, bytes, error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return 1;
    }
    const std::string name = options.song == "-" ? "<stdin>" : options.song;
    if (!options.stems.empty()) {
        MidiImport imported;
        std::string ignored;
        if (!looksLikeMidi(bytes.data(), bytes.size()))
            song.text.assign(bytes.begin(), bytes.end());
        else if (importMidi(bytes.data(), bytes.size(), name, imported, ignored))
            song.text = std::move(imported.text);
    }
    const SongFileStatus read = songFromBytes(std::move(bytes), name, song.image, error, &song.facts);
    if (read != SongFileStatus::Ok && !(read == SongFileStatus::Empty && options.allowEmpty)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& warning : song.facts.importWarnings)
        std::fprintf(stderr, "tessera-render: %s: warning: %s\n", options.song.c_str(), warning.c_str());
    for (const std::string& warning : song.facts.warnings)
        std::fprintf(stderr, "tessera-render: %s\n", warning.c_str());
    return -1;
}

// Opens one output and its writer; prints the error.
bool openOutput(const std::string& path, SoundFormat format, const Options& options, const std::string& title,
                OutputFile& out, SoundFileWriter& writer) {
    std::string error;
    if (!out.open(path, error) || !writer.open(out, format, options.rate, options.depth, title, error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool closeOutput(OutputFile& out, SoundFileWriter& writer) {
    std::string error;
    if (!writer.close(error) || !out.commit(error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options); status >= 0) {
        // The help and the version: they count only if they reached standard output.
        if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
            std::fprintf(stderr, "tessera-render: cannot write to standard output: %s\n",
                         std::strerror(errno));
            return 1;
        }
        return status;
    }
    const std::optional<SoundFormat> format = chooseFormat(options);
    if (!format) return 2;
    const SoundFormatInfo& info = soundFormatInfo(*format);

    Song song;
    if (const int status = readSongFile(options, song); status >= 0) return status;

    // The first frame, at the output rate.
    std::int64_t start = 0;
    if (options.start) {
        std::string error;
        const std::optional<std::int64_t> frame = cli::startFrame(*options.start, song.facts, error);
        if (!frame) return usageError("--start: " + error);
        start = (*frame * options.rate + Engine::kEngineRate / 2) / Engine::kEngineRate;
    }

    // Prepared exactly as the player prepares it. A fixed length takes the engine's frames
    // as they come; the default one stops at the song's end, which the engine finds.
    Engine engine;
    try {
        engine.setThreads(options.threads);
    } catch (...) {
        std::fprintf(stderr, "tessera-render: cannot start the render threads; rendering on one\n");
    }
    engine.loadImage(std::move(song.image));
    if (options.rate != Engine::kEngineRate) engine.setSampleRate(options.rate);
    engine.setClip(options.clip);
    engine.setGain(options.gainDb);
    for (int c = 0; c < kChannels; ++c) engine.setChannelMuted(c, options.muted[std::size_t(c)]);
    // Where the engine renders from, with its place in the song and the mutes: every pass starts here.
    const auto begin = [&](bool silentAfterEnd) {
        engine.setSilentAfterEnd(silentAfterEnd);
        engine.seek(start);
    };

    // The length, checked against what the format can hold before anything is written.
    const long long endSilence = Engine::kEndSilenceFrames * options.rate / Engine::kEngineRate;
    const long long lastEvent = engine.lastEventFrame();
    const long long shortest =
        options.frames >= 0 ? options.frames : std::max<long long>(0, lastEvent + endSilence - start);
    const long long most = maxFrames(*format, options.depth);
    if (shortest > most) {
        int count = 0;
        const SoundFormatInfo* formats = soundFormats(count);
        std::string larger;
        for (int k = 0; k < count; ++k)
            if (maxFrames(formats[k].format, options.depth) >= shortest &&
                depthAllowed(formats[k].format, options.depth))
                larger += std::string(larger.empty() ? "" : ", ") + formats[k].name;
        return usageError(std::string(info.name) + " holds at most " + duration(most, options.rate) + " (" +
                          std::to_string(most) + " frames); this render needs " +
                          (options.frames >= 0 ? "" : "at least ") + duration(shortest, options.rate) +
                          "; use " + larger);
    }
    const long long limit = std::min<long long>(
        std::max<long long>(0,
                            lastEvent + Engine::kEndLimitFrames * options.rate / Engine::kEngineRate - start),
        most);

    std::string error;
    long long length = options.frames;  // -1 until a render has found the song's end
    bool cutOff = false;
    const auto noteEnd = [&](const Rendered& rendered) {
        if (length >= 0) return;
        length = rendered.frames;
        cutOff = engine.endCutOff() || !rendered.ended;
    };
    Renderer renderer(engine, options);
    // Renders into an open output and closes it, with what the render met said on standard
    // error; false (the reason said) when it fails.
    const auto renderInto = [&](OutputFile& file, SoundFileWriter& fileWriter, Progress& progress) {
        Rendered rendered;
        const bool written = renderer.run(&fileWriter, length, limit, progress, rendered, error);
        progress.finish();
        if (!written) {
            std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
            return false;
        }
        noteEnd(rendered);
        reportOverload(engine, fileWriter, options, file.name(), rendered);
        reportContained(engine, file.name());
        return closeOutput(file, fileWriter);
    };

    // The output is opened first, so that a name that cannot be written fails before any render.
    OutputFile out;
    SoundFileWriter writer;
    if (!options.output.empty() &&
        !openOutput(options.output, *format, options, song.facts.title, out, writer))
        return 1;

    // --normalize: a first pass measures the loudest sample at 0 dB (and finds the end).
    if (options.normalize) {
        begin(options.frames < 0);
        Progress progress("measuring", length >= 0 ? length : shortest, length < 0, options.rate);
        Rendered measured;
        renderer.run(nullptr, length, limit, progress, measured, error);
        progress.finish();
        noteEnd(measured);
        if (measured.peak > 0.0f) {
            // At 16 bits the full scale itself would wrap round: the loudest value stays at 32767.
            const double most =
                options.depth == SampleDepth::S16 ? 20.0 * std::log10(32767.0 / 32768.0) : 0.0;
            const double gain = std::min(*options.normalize, most) - 20.0 * std::log10(double(measured.peak));
            engine.setGain(gain);
            std::fprintf(stderr, "tessera-render: peak %.2f dBFS, gain %+.2f dB\n",
                         20.0 * std::log10(double(measured.peak)), gain);
        } else {
            std::fprintf(stderr, "tessera-render: the render is silent; nothing to normalize\n");
        }
    }

    if (!options.output.empty()) {
        begin(length < 0);
        Progress progress(options.stems.empty() ? "rendering" : "mix", length >= 0 ? length : shortest,
                          length < 0, options.rate);
        if (!renderInto(out, writer, progress)) return 1;
    }

    if (!options.stems.empty()) {
        if (mkdir(options.stems.c_str(), 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "tessera-render: %s: cannot create: %s\n", options.stems.c_str(),
                         std::strerror(errno));
            return 1;
        }
        if (length < 0) {  // the mix's length, for stems that add up to it
            begin(true);
            Progress progress("measuring", shortest, true, options.rate);
            Rendered measured;
            renderer.run(nullptr, -1, limit, progress, measured, error);
            progress.finish();
            noteEnd(measured);
        }
        const std::bitset<kChannels> stems = channelsWithNotes(engine.image()) & ~options.muted;
        const std::string extension = std::string(".") + info.name;
        for (int c = 0; c < kChannels; ++c) {
            if (!stems[std::size_t(c)]) continue;
            const std::string name =
                stemFileName(c, instrumentName(song.text, song.facts.instruments[c])) + extension;
            const std::string path = options.stems + "/" + name;
            for (int other = 0; other < kChannels; ++other) engine.setChannelMuted(other, other != c);
            OutputFile out;
            SoundFileWriter writer;
            const std::string title =
                song.facts.title.empty()
                    ? name
                    : song.facts.title + " (" + name.substr(0, name.size() - extension.size()) + ")";
            if (!openOutput(path, *format, options, title, out, writer)) return 1;
            // Every stem is as long as the mix, its tail included.
            begin(false);
            Progress progress(name, length, false, options.rate);
            if (!renderInto(out, writer, progress)) return 1;
        }
    }

    if (options.frames < 0 && length == 0 && start > 0)
        std::fprintf(stderr, "tessera-render: the song ends at %s, before --start; nothing to render\n",
                     clockText(double(engine.endFrame()) / options.rate).c_str());
    if (options.frames < 0 && cutOff)
        std::fprintf(stderr, "tessera-render: the song did not fall silent; stopped after %s\n",
                     duration(length, options.rate).c_str());
    return 0;
}
