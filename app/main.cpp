// The player: tessera [OPTIONS] [SONG]. Loads the song (the built-in one without SONG),
// streams it to an ALSA device and stops when Enter is pressed, at the end of standard input,
// or 2 s into the final silence of a song file.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/player.h"
#include "app/player_options.h"
#include "app/status_line.h"
#include "engine/song_end.h"
#include "song/embedded_song.h"
#include "song/sequencer.h"
#include "song/song_file.h"

using namespace tessera;

namespace {

using Clock = std::chrono::steady_clock;

// The player lives until the process ends: the streaming thread renders from it to the last
// moment, so it is deliberately never destroyed (and stays reachable from here).
Player* player = nullptr;

// The streaming thread's lines: a lost device, its return, underruns.
void printNotice(void*, const char* line) { std::fprintf(stderr, "tessera: %s\n", line); }

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// What identifies a saved version of a file: a save rewrites it or renames a new one over it.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long seconds = 0, nanoseconds = 0;

    static FileStamp of(const std::string& path) {
        struct stat info {};
        FileStamp stamp;
        if (::stat(path.c_str(), &info) != 0) return stamp;
        stamp = {true,
                 info.st_dev,
                 info.st_ino,
                 info.st_size,
                 long(info.st_mtim.tv_sec),
                 long(info.st_mtim.tv_nsec)};
        return stamp;
    }
    bool operator==(const FileStamp&) const = default;
};

// Waits up to timeout for standard input; true when a line ended or the input did.
bool enterPressed(int timeoutMs) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, timeoutMs) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return n == 0 || (errno != EINTR && errno != EAGAIN);
    for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] == '\n') return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    PlayerOptions options;
    if (const auto problem = parsePlayerOptions(argc, argv, options)) {
        std::fprintf(stderr, "tessera: %s\nTry 'tessera --help' for more information.\n", problem->c_str());
        return 2;
    }
    if (options.help) {
        say(kPlayerUsage);
        return 0;
    }
    if (options.version) {
        std::printf("tessera %s\n", TESSERA_VERSION);
        return 0;
    }

    std::vector<std::uint8_t> image(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
    SongTextFacts beats;
    const bool songFile = !options.song.empty();
    std::string error;
    if (songFile) {
        const SongFileStatus status = readSong(options.song, image, error, &beats);
        if (status != SongFileStatus::Ok) {
            std::fprintf(stderr, "tessera: %s\n", error.c_str());
            return status == SongFileStatus::Unreadable ? 1 : 2;
        }
        for (const std::string& warning : beats.importWarnings)
            std::fprintf(stderr, "tessera: %s: warning: %s\n", options.song.c_str(), warning.c_str());
    }
    StreamSettings settings;
    settings.stopAtEnd = songFile;
    settings.loop = options.loop;
    settings.muted = options.muted;
    settings.threads = options.threads;
    if (options.startGiven) {
        const auto frame = startFrame(options.start, beats, error);
        if (!frame) {
            std::fprintf(stderr, "tessera: --start: %s\n", error.c_str());
            return 2;
        }
        auto sequencer = std::make_unique<Sequencer>();
        sequencer->load(image.data(), image.size());
        const long last = long(SongEnd(*sequencer).lastEventFrame());
        if (*frame > last) {
            std::fprintf(stderr, "tessera: --start: the song's last event is at %s\n",
                         clockText(last).c_str());
            return 2;
        }
        settings.startFrame = *frame;
    }

    say("Initialising synth..");
    player = new Player();
    if (!player->openDevice(options.device.empty() ? "default" : options.device, error)) {
        say("\n");
        std::fprintf(stderr, "tessera: %s\n", error.c_str());
        return 1;
    }

    say("ready\nLoading song...");
    player->load(settings, image);
    say("loaded\n");

    player->output().setNotices(nullptr, printNotice);
    player->start();
    say("Playing.  Press Enter to quit");

    SongStream& stream = player->stream();
    const bool statusShown = ::isatty(STDOUT_FILENO) == 1;
    FileStamp stamp = options.watch ? FileStamp::of(options.song) : FileStamp{};
    auto nextStatus = Clock::now(), nextWatch = Clock::now();
    auto drawStatus = [&] {
        PlayerStatus status;
        status.position = stream.position();
        status.length = stream.lengthFrames();
        status.beats = &beats;
        stream.takePeaks(status.peakLeft, status.peakRight);
        status.reloading = stream.reloading();
        std::printf("\r%s\033[K", statusLine(status).c_str());
        std::fflush(stdout);
    };
    if (statusShown) say("\n");

    while (!enterPressed(50)) {
        stream.poll();
        if (stream.finished()) {
            // Let the device play what it holds of the song's end.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(1000 * kDeviceBufferFrames / kSampleRate + 50));
            if (statusShown) {
                drawStatus();
                say("\n");
            }
            break;
        }
        const auto now = Clock::now();
        if (options.watch && now >= nextWatch) {
            nextWatch = now + std::chrono::milliseconds(200);
            const FileStamp seen = FileStamp::of(options.song);
            if (seen.exists && !(seen == stamp)) {
                stamp = seen;
                std::vector<std::uint8_t> next;
                SongTextFacts nextBeats;
                if (readSong(options.song, next, error, &nextBeats) == SongFileStatus::Ok) {
                    beats = std::move(nextBeats);
                    stream.reload(std::move(next));
                } else {
                    if (statusShown) say("\r\033[K");
                    std::fprintf(stderr, "tessera: %s\n", error.c_str());
                }
            }
        }
        if (statusShown && now >= nextStatus) {
            nextStatus = now + std::chrono::milliseconds(200);
            drawStatus();
        }
    }

    player->stop();
    // 1 when the device was lost and never came back.
    return player->output().deviceLost() ? 1 : 0;
}
