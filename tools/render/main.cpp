// tessera-render: renders a song offline, exactly as the player would hand it to the device.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/random.h"
#include "engine/song_end.h"
#include "engine/synth.h"
#include "song/embedded_song.h"
#include "song/song_file.h"
#include "tools/common/output_file.h"

using namespace tessera;

namespace {

constexpr const char* kUsage =
    "usage: tessera-render [options] -o FILE\n"
    "Renders the song to 48 kHz 16-bit stereo, as the player sends it to the device.\n"
    "\n"
    "  -o FILE        output file (WAV unless --raw); with --raw, '-' writes to standard output\n"
    "  --raw          headerless little-endian samples, interleaved, left first\n"
    "  --seconds S    render S seconds\n"
    "  --frames N     render N frames\n"
    "                 (default: until the last event has passed and 2 s of silence follow)\n"
    "  --chunk N      frames per request to the engine (default 960)\n"
    "  --image FILE   render this song (an image or a song text file) instead of the built-in one\n"
    "  --allow-empty  render a song file that is empty or holds only blanks and comments\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n";

struct Options {
    std::string output;
    std::string image;
    bool raw = false;
    bool allowEmpty = false;
    long frames = -1;  // -1: until silence
    int chunk = 960;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "tessera-render: %s\n%s", message.c_str(), kUsage);
    return 2;
}

bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(value);
}

// Returns -1 when the options are fine, else the exit status.
int parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        double number = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tessera-render %s\n", TESSERA_VERSION);
            return 0;
        } else if (arg == "--raw") {
            options.raw = true;
        } else if (arg == "--allow-empty") {
            options.allowEmpty = true;
        } else if (arg == "-o") {
            if (!value(v)) return usageError("-o needs a file name");
            options.output = v;
        } else if (arg == "--image") {
            if (!value(v)) return usageError("--image needs a file name");
            options.image = v;
        } else if (arg == "--seconds") {
            if (!value(v) || !parseNumber(v, number) || number < 0 || number > 1e6)
                return usageError("--seconds needs a number of seconds (0 or more)");
            options.frames = std::lround(number * kSampleRate);
        } else if (arg == "--frames") {
            if (!value(v) || !parseNumber(v, number) || number < 0 || number > 1e11 ||
                number != std::floor(number))
                return usageError("--frames needs a whole number of frames (0 or more)");
            options.frames = long(number);
        } else if (arg == "--chunk") {
            if (!value(v) || !parseNumber(v, number) || number < 1 || number > 1000000 ||
                number != std::floor(number))
                return usageError("--chunk needs a whole number of frames from 1 to 1000000");
            options.chunk = int(number);
        } else {
            return usageError("unknown option '" + arg + "'");
        }
    }
    if (options.output.empty()) return usageError("no output file given (-o FILE)");
    if (options.output == "-" && !options.raw) return usageError("'-o -' needs --raw");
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

void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(std::uint8_t(value >> (8 * b)));
}

std::vector<std::uint8_t> wavHeader(std::size_t dataBytes) {
    std::vector<std::uint8_t> h;
    const char* riff = "RIFF";
    h.insert(h.end(), riff, riff + 4);
    putLe(h, std::uint32_t(36 + dataBytes), 4);
    const char* wave = "WAVEfmt ";
    h.insert(h.end(), wave, wave + 8);
    putLe(h, 16, 4);               // format chunk size
    putLe(h, 1, 2);                // PCM
    putLe(h, 2, 2);                // channels
    putLe(h, kSampleRate, 4);      // frames per second
    putLe(h, kSampleRate * 4, 4);  // bytes per second
    putLe(h, 4, 2);                // bytes per frame
    putLe(h, 16, 2);               // bits per sample
    const char* data = "data";
    h.insert(h.end(), data, data + 4);
    putLe(h, std::uint32_t(dataBytes), 4);
    return h;
}

std::vector<std::uint8_t> littleEndianBytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = std::uint16_t(samples[i]);
        bytes[2 * i] = std::uint8_t(v & 0xFF);
        bytes[2 * i + 1] = std::uint8_t(v >> 8);
    }
    return bytes;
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

    std::vector<std::uint8_t> image(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    if (!options.image.empty()) {
        std::string error;
        const SongFileStatus status = readSong(options.image, image, error);
        if (status != SongFileStatus::Ok && !(status == SongFileStatus::Empty && options.allowEmpty)) {
            std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
            return status == SongFileStatus::Unreadable ? 1 : 2;
        }
    }

    // Built, loaded and rewound exactly as the player does at the start of playback.
    resetRandomSeed();
    auto synth = createSynth();
    synth->loadSong(image.data(), image.size());
    synth->sequencer.rewind();

    SongEnd end(synth->sequencer);
    const long limit = options.frames >= 0 ? options.frames : long(end.limit());
    Progress progress(options.frames >= 0 ? options.frames : 0);

    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> chunk(std::size_t(options.chunk) * 2);
    long done = 0;
    while (done < limit) {
        const int n = int(std::min<long>(options.chunk, limit - done));
        synth->fillFrames(chunk.data(), n * 2);
        const long keep = options.frames >= 0 ? n : long(end.take(chunk.data(), n));
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + keep * 2);
        done += keep;
        progress.update(done);
        if (end.ended()) break;
    }
    progress.finish();
    if (end.cutOff())
        std::fprintf(stderr, "tessera-render: the song did not fall silent; stopped after %ld s\n",
                     done / kSampleRate);

    const std::vector<std::uint8_t> body = littleEndianBytes(samples);
    const std::vector<std::uint8_t> header =
        options.raw ? std::vector<std::uint8_t>() : wavHeader(body.size());
    std::string error;
    tessera::OutputFile out;
    if (!out.open(options.output, error) || !out.write(header.data(), header.size(), error) ||
        !out.write(body.data(), body.size(), error) || !out.commit(error)) {
        std::fprintf(stderr, "tessera-render: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
