// tessera-render: renders a song offline, exactly as the player would hand it to the device,
// into a sound file written as it renders.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/pcm_frames.h"
#include "engine/playback.h"
#include "engine/song_end.h"
#include "engine/synth.h"
#include "song/embedded_song.h"
#include "song/song_file.h"
#include "tools/common/output_file.h"
#include "tools/render/sound_file.h"

using namespace tessera;

namespace {

constexpr const char* kUsage =
    "usage: tessera-render [OPTIONS] [SONG] -o OUT\n"
    "Renders SONG (song text, a song image or a Standard MIDI File, imported as by tessera-song\n"
    "import; the built-in song without one) to 48 kHz 16-bit stereo, exactly the values the\n"
    "player sends to the device.\n"
    "\n"
    "  -o, --output OUT   output file; '-' writes to standard output (give --format)\n"
    "  -f, --format FMT   wav, flac, ogg (Vorbis), opus or raw; without it the extension of OUT\n"
    "                     chooses (.wav, .flac, .ogg/.oga, .opus, .raw/.pcm)\n"
    "      --raw          the same as --format raw: headerless little-endian samples,\n"
    "                     interleaved, left first\n"
    "  -s, --seconds S    render S seconds\n"
    "  -n, --frames N     render N frames\n"
    "                     (default: until the last event has passed and 2 s of silence follow)\n"
    "      --chunk N      frames per request to the engine (default 960)\n"
    "  -j, --threads N    threads that render, 1 to 256 (default: the number of cores); every\n"
    "                     count gives the same frames\n"
    "      --image FILE   the song to render, as SONG\n"
    "      --allow-empty  render a song file that is empty or holds only blanks and comments\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "WAV, FLAC and raw hold the exact 16-bit values; Ogg Vorbis and Opus are lossy. A pipe takes\n"
    "every format but WAV, whose header is completed at the end. The title of a song text goes\n"
    "into the file's tags. Options and the song may come in any order; '--' ends the options.\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be read or written, 2 bad usage or an invalid song.\n";

struct Options {
    std::string output;
    std::string song;  // empty: the built-in song
    std::string format;
    bool allowEmpty = false;
    long frames = -1;  // -1: until silence
    int chunk = 960;
    int threads = coreCount();
};

int usageError(const std::string& message) {
    std::fprintf(stderr,
                 "tessera-render: %s\nusage: tessera-render [OPTIONS] [SONG] -o OUT  (--help shows the "
                 "options)\n",
                 message.c_str());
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

// The option getopt_long just stopped at, as written (a long one without its "=value").
std::string optionWord(char** argv) {
    const std::string word = argv[optind - 1];
    if (word.starts_with("--") || optopt <= 0 || optopt > 127) return word.substr(0, word.find('='));
    return std::string("-") + char(optopt);
}

// GNU-style: long options with "=value" or the next word, short ones bundled or with the value
// attached ("-ofile"), the song anywhere, "--" ends the options. Returns -1 when the options
// are fine, else the exit status.
int parseOptions(int argc, char** argv, Options& options) {
    enum { kRaw = 256, kChunk, kImage, kAllowEmpty };
    static const option kLong[] = {
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, 'f'},
        {"raw", no_argument, nullptr, kRaw},
        {"seconds", required_argument, nullptr, 's'},
        {"frames", required_argument, nullptr, 'n'},
        {"chunk", required_argument, nullptr, kChunk},
        {"threads", required_argument, nullptr, 'j'},
        {"image", required_argument, nullptr, kImage},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"allow-empty", no_argument, nullptr, kAllowEmpty},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    std::vector<std::string> songs;
    for (;;) {
        const int c = getopt_long(argc, argv, ":o:f:s:n:j:hV", kLong, nullptr);
        if (c == -1) break;
        double number = 0;
        switch (c) {
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("tessera-render %s\n", TESSERA_VERSION); return 0;
        case 'o': options.output = optarg; break;
        case 'f': options.format = optarg; break;
        case kRaw: options.format = "raw"; break;
        case kImage: songs.push_back(optarg); break;
        case kAllowEmpty: options.allowEmpty = true; break;
        case 's':
            if (!parseNumber(optarg, number) || number < 0 || number > 1e6)
                return usageError("--seconds needs a number of seconds (0 or more)");
            options.frames = std::lround(number * kSampleRate);
            break;
        case 'n':
            if (!parseNumber(optarg, number) || number < 0 || number > 1e11 || number != std::floor(number))
                return usageError("--frames needs a whole number of frames (0 or more)");
            options.frames = long(number);
            break;
        case kChunk:
            if (!parseNumber(optarg, number) || number < 1 || number > 1000000 ||
                number != std::floor(number))
                return usageError("--chunk needs a whole number of frames from 1 to 1000000");
            options.chunk = int(number);
            break;
        case 'j':
            if (!parseNumber(optarg, number) || number < 1 || number > kMaxRenderThreads ||
                number != std::floor(number))
                return usageError("--threads needs a whole number from 1 to " +
                                  std::to_string(kMaxRenderThreads));
            options.threads = int(number);
            break;
        case ':': return usageError("option '" + optionWord(argv) + "' needs a value");
        default: return usageError("unknown option '" + optionWord(argv) + "'");
        }
    }
    for (int i = optind; i < argc; ++i) songs.push_back(argv[i]);
    if (songs.size() > 1)
        return usageError("one song at a time (got '" + songs[0] + "' and '" + songs[1] + "')");
    if (!songs.empty()) options.song = songs[0];
    if (options.output.empty()) return usageError("no output file given (-o OUT)");
    return -1;
}

class Progress {
public:
    explicit Progress(long total) : total_(total), enabled_(isatty(STDERR_FILENO)) {}
    void update(long done) {
        if (!enabled_) return;
        const int percent = total_ > 0 ? int(std::min(100L, done * 100 / total_)) : -1;
        if (percent == shown_ && percent >= 0) return;
        shown_ = percent;
        if (percent >= 0) {
            const int bar = percent / 4;
            std::fprintf(stderr, "\r[%-25s] %3d%%  %6.1f s", std::string(std::size_t(bar), '#').c_str(),
                         percent, double(done) / kSampleRate);
        } else {
            std::fprintf(stderr, "\rrendering  %6.1f s", double(done) / kSampleRate);
        }
    }
    void finish() {
        if (enabled_) std::fputc('\n', stderr);
    }

private:
    long total_;
    bool enabled_;
    int shown_ = -2;
};

// The format asked for, or the output name's; prints the error (status 2) when there is none.
std::optional<SoundFormat> chooseFormat(const Options& options) {
    std::optional<SoundFormat> format;
    if (!options.format.empty()) {
        format = soundFormatByName(options.format);
        if (!format) usageError("unknown format '" + options.format + "' (formats: " + formatNames() + ")");
    } else if (options.output == "-") {
        usageError("'-o -' needs --format (" + formatNames() + ")");
    } else {
        format = soundFormatByExtension(options.output);
        if (!format)
            usageError("cannot tell the format from the name '" + options.output + "'; give --format (" +
                       formatNames() + ")");
    }
    if (format && !soundFormatAvailable(*format)) {
        std::fprintf(stderr, "tessera-render: this build's libsndfile cannot write %s\n",
                     soundFormatInfo(*format).name);
        return std::nullopt;
    }
    return format;
}

std::string duration(long long frames) {
    const long long seconds = frames / kSampleRate;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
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

    std::vector<std::uint8_t> image(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    SongTextFacts facts;
    if (!options.song.empty()) {
        std::string error;
        const SongFileStatus read = readSong(options.song, image, error, &facts);
        if (read != SongFileStatus::Ok && !(read == SongFileStatus::Empty && options.allowEmpty)) {
            std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
            return read == SongFileStatus::Unreadable ? 1 : 2;
        }
        for (const std::string& warning : facts.importWarnings)
            std::fprintf(stderr, "tessera-render: %s: warning: %s\n", options.song.c_str(), warning.c_str());
    }

    // Prepared exactly as the player prepares it.
    auto synth = createSynth();
    synth->setThreads(options.threads);
    prepareToPlay(*synth, image.data(), image.size());
    PcmFrames frames(*synth);

    // The length, checked against what the format can hold before anything is written.
    SongEnd end(synth->sequencer);
    const long long shortest =
        options.frames >= 0 ? options.frames : end.limit() - SongEnd::kLimitFrames + SongEnd::kSilenceFrames;
    if (shortest > info.maxFrames) {
        int count = 0;
        const SoundFormatInfo* formats = soundFormats(count);
        std::string larger;
        for (int k = 0; k < count; ++k)
            if (formats[k].maxFrames >= shortest)
                larger += std::string(larger.empty() ? "" : ", ") + formats[k].name;
        return usageError(std::string(info.name) + " holds at most " + duration(info.maxFrames) + " (" +
                          std::to_string(info.maxFrames) + " frames); this render needs " +
                          (options.frames >= 0 ? "" : "at least ") + duration(shortest) + "; use " + larger);
    }
    const long limit =
        long(options.frames >= 0 ? options.frames : std::min<long long>(end.limit(), info.maxFrames));

    std::string error;
    OutputFile out;
    if (!out.open(options.output, error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return 1;
    }
    if (info.needsSeek && !out.seekable()) {
        return usageError(out.name() + ": " + info.name +
                          " needs an output it can seek in (its header is completed at the end); a pipe "
                          "takes the other formats");
    }
    SoundFileWriter writer;
    if (!writer.open(out, *format, facts.title, error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return 1;
    }

    Progress progress(options.frames >= 0 ? options.frames : 0);
    std::vector<std::int16_t> chunk(std::size_t(options.chunk) * 2);
    long done = 0;
    while (done < limit) {
        const int n = int(std::min<long>(options.chunk, limit - done));
        frames.fill(chunk.data(), n * 2);
        const long keep = options.frames >= 0 ? n : long(end.take(chunk.data(), n));
        if (!writer.write(chunk.data(), keep, error)) {
            progress.finish();
            std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
            return 1;
        }
        done += keep;
        progress.update(done);
        if (end.ended()) break;
    }
    progress.finish();
    if (options.frames < 0 && (end.cutOff() || !end.ended()))
        std::fprintf(stderr, "tessera-render: the song did not fall silent; stopped after %s\n",
                     duration(done).c_str());

    if (!writer.close(error) || !out.commit(error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
