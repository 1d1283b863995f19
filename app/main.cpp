// The player: tessera [OPTIONS] [SONG]. Loads the song (the built-in one without SONG),
// streams it to an ALSA device and stops when Enter is pressed, at the end of standard input,
// or 2 s into the final silence of a song file. On a terminal its keys drive the transport
// (pause, seek, volume, mutes, loop, quit).
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/player.h"
#include "app/player_options.h"
#include "app/status_line.h"
#include "app/terminal.h"
#include "app/transport_keys.h"
#include "audio/alsa_device.h"
#include "common/patch_layout.h"
#include "engine/engine.h"
#include "song/embedded_song.h"
#include "song/song_file.h"

using namespace tessera;

namespace {

using Clock = std::chrono::steady_clock;

// The player lives until the process ends: the streaming thread renders from it to the last
// moment, so it is deliberately never destroyed (and stays reachable from here).
Player* player = nullptr;

// The streaming thread's lines: a lost device, its return, underruns.
void printNotice(void*, const char* line) { std::fprintf(stderr, "tessera: %s\n", line); }
void printJackNotice(void*, const char* line) { std::fprintf(stderr, "tessera: JACK: %s\n", line); }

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

// Whether someone is still writing the watched file: it was modified and not yet closed, as a
// program writing it in parts keeps it open. Told by inotify on the file's folder; where that is
// not to be had, nobody ever seems to be writing, and the stamp's stillness alone decides.
class WriteWatch {
public:
    explicit WriteWatch(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 &&
            ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WriteWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool writing() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0 || name_ != event->name) continue;
                if (event->mask & IN_MODIFY) writing_ = true;
                if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) writing_ = false;
            }
        }
        return writing_;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool writing_ = false;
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

// The devices that can play as `aplay -L` shows them: each name, then its description
// indented.
void listDevices() {
    for (const AlsaDeviceName& device : alsaPlaybackDevices()) {
        std::printf("%s\n", device.name.c_str());
        std::size_t from = 0;
        while (from < device.description.size()) {
            const std::size_t end = std::min(device.description.find('\n', from), device.description.size());
            std::printf("    %s\n", device.description.substr(from, end - from).c_str());
            from = end + 1;
        }
    }
}

// The names of the devices that can play, for an error line.
std::string deviceNames() {
    std::string names;
    for (const AlsaDeviceName& device : alsaPlaybackDevices())
        names += (names.empty() ? "" : ", ") + device.name;
    if (names.empty()) return "ALSA lists no device that can play";
    return "devices that can play: " + names + " (tessera --list-devices describes them)";
}

// Volume steps stay within these (dB).
constexpr double kMinGainDb = -60.0, kMaxGainDb = 24.0;
constexpr std::uint32_t kAllChannels = (1u << kChannels) - 1;

// A program started with descriptor 0 closed would hand that number to the first file or pipe
// it opens (the audio library's, say) and then read it as its input. /dev/null takes the place
// instead; true when standard input was closed, which counts as no input at all.
bool claimClosedStandardInput() {
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) return false;
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd > STDIN_FILENO) ::close(fd);
    return true;
}

// The status to exit with once standard output has been flushed: 1 when anything written to
// it was lost (a full disk, a closed descriptor), told on standard error.
int finishStandardOutput(int status) {
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!failed) return status;
    const int error = errno;
    std::fprintf(stderr, "tessera: cannot write to standard output%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return status == 0 ? 1 : status;
}

long millisecondsSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
    const bool noInput = claimClosedStandardInput();
    PlayerOptions options;
    if (const auto problem = parsePlayerOptions(argc, argv, options)) {
        std::fprintf(stderr, "tessera: %s\nTry 'tessera --help' for more information.\n", problem->c_str());
        return 2;
    }
    if (options.help) {
        say(playerHelp().c_str());
        return finishStandardOutput(0);
    }
    if (options.version) {
        std::printf("tessera %s\n", TESSERA_VERSION);
        return finishStandardOutput(0);
    }
    if (options.listDevices) {
        listDevices();
        return finishStandardOutput(0);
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
        for (const std::string& warning : beats.warnings)
            std::fprintf(stderr, "tessera: %s\n", warning.c_str());
    }
    StreamSettings settings;
    settings.stopAtEnd = songFile && !options.live;  // live, the player waits for notes
    settings.loop = options.loop;
    settings.muted = options.muted;
    settings.threads = options.threads;
    // JACK's process callback renders on its own thread: a block spread over the worker pool
    // would have the real-time thread wait (spin, then sleep on a futex) for helpers that run
    // without real-time priority.
    if (options.jack) settings.threads = 1;
    settings.clip = options.clip;
    settings.loopFrame = loopFrameOf(beats, long(Engine::lastEventFrameOf(image)));
    // A song of length zero has nothing to go back to: looped, it would start over at every
    // pass. Under --loop it stands in its silence instead, until a save gives it a length.
    bool wantLoop = options.loop;
    bool loopable = Engine::lastEventFrameOf(image) > 0;
    settings.loop = wantLoop && loopable;
    if (wantLoop && !loopable) settings.stopAtEnd = false;
    if (options.startGiven) {
        const auto frame = startFrame(options.start, beats, error);
        if (!frame) {
            std::fprintf(stderr, "tessera: --start: %s\n", error.c_str());
            return 2;
        }
        const long last = long(Engine::lastEventFrameOf(image));
        if (*frame > last) {
            std::fprintf(stderr, "tessera: --start: the song's last event is at %s\n",
                         clockText(last).c_str());
            return 2;
        }
        settings.startFrame = *frame;
    }

    say("Initialising synth..");
    player = new Player();
    if (options.jack) {
        JackOutput::Settings jack;
        jack.connect = !options.noConnect;
        jack.midiInput = options.live;
        if (!player->openJack(jack, error)) {
            say("\n");
            std::fprintf(stderr, "tessera: JACK: %s\n", error.c_str());
            return 1;
        }
    } else if (!player->openDevice(options.device.empty() ? "default" : options.device, error)) {
        say("\n");
        // One line still: the reason, then the names -d takes.
        std::fprintf(stderr, "tessera: %s; %s\n", error.c_str(), deviceNames().c_str());
        return 1;
    }

    if (options.live) {
        player->setLiveSongEvents(options.livePlay);
        if (player->openLiveInput("Tessera", options.livePlay, error)) {
            // Notes take effect at the engine's next 64-frame block: up to 1.3 ms on top of the
            // output's latency.
            const int client = player->liveInput()->client(), port = player->liveInput()->port();
            std::fprintf(
                stderr,
                "tessera: live MIDI: ALSA sequencer port %d:%d \"Tessera\" (aconnect KEYBOARD %d:%d); "
                "MIDI channel n plays song channel n from the next block\n",
                client, port, client, port);
        } else if (player->liveJackMidi()) {
            // JACK's MIDI port is enough: the sequencer is missing on machines without its device.
            std::fprintf(stderr, "tessera: --live: %s; JACK MIDI only\n", error.c_str());
        } else {
            say("\n");
            std::fprintf(stderr, "tessera: --live: %s\n", error.c_str());
            return 1;
        }
        if (player->liveJackMidi())
            std::fprintf(
                stderr,
                "tessera: live MIDI: JACK port %s; MIDI channel n plays song channel n from the next block\n",
                player->jack()->portName(2).c_str());
    }
    say("ready\nLoading song...");
    player->load(settings, image);
    say("loaded\n");

    player->output().setNotices(nullptr, printNotice);
    if (JackOutput* jack = player->jack()) {
        jack->setNotices(nullptr, printJackNotice);
        if (!player->start(error)) {
            std::fprintf(stderr, "tessera: JACK: %s\n", error.c_str());
            return 1;
        }
        // What JACK adds to the time from the engine's block to the speaker.
        std::fprintf(stderr,
                     "tessera: JACK: %s and %s at %d Hz, %d frames a cycle, %d frames of playback latency\n",
                     jack->portName(0).c_str(), jack->portName(1).c_str(), jack->sampleRate(),
                     jack->bufferFrames(), jack->playbackLatencyFrames());
    } else {
        player->start();
    }
    say("Playing.  Press Enter to quit");

    SongStream& stream = player->stream();
    const bool statusShown = ::isatty(STDOUT_FILENO) == 1;
    const bool keys = enterRawTerminal(STDIN_FILENO);
    FileStamp stamp = options.watch ? FileStamp::of(options.song) : FileStamp{};
    // A save is taken once nobody writes the file and its stamp stood still between two looks.
    FileStamp lastLook = stamp;
    std::unique_ptr<WriteWatch> writeWatch;
    if (options.watch) writeWatch = std::make_unique<WriteWatch>(options.song);
    auto nextStatus = Clock::now(), nextWatch = Clock::now();
    const auto started = Clock::now();
    KeyDecoder decoder;
    TransportKeys transport;
    double gainDb = 0.0;
    std::uint32_t muted = 0;
    bool overloadTold = false, realtimeTold = false;
    std::uint32_t containedTold = 0;  // the channels whose runaway was told
    // Rows of error lines above the status line since the last good reload (cleared by it).
    int errorRows = 0;
    auto drawStatus = [&] {
        PlayerStatus status;
        status.position = stream.position();
        status.length = stream.lengthFrames();
        status.beats = &beats;
        stream.takePeaks(status.peakLeft, status.peakRight);
        status.reloading = stream.reloading();
        status.paused = stream.paused();
        status.looping = stream.looping();
        status.gainDb = gainDb;
        status.muted = muted;
        status.overloads = stream.overloads();
        status.prompt = transport.prompt();
        std::printf("\r%s\033[K", statusLine(status, terminalColumns(STDOUT_FILENO)).c_str());
        std::fflush(stdout);
    };
    // A line above the status line (on standard error); returns the terminal rows it took.
    auto tell = [&](const std::string& line) {
        if (statusShown) say("\r\033[K");
        std::fprintf(stderr, "tessera: %s\n", line.c_str());
        const int columns = terminalColumns(STDOUT_FILENO);
        const int length = int(line.size()) + 9;
        return columns > 0 ? (length + columns - 1) / columns : 1;
    };
    auto act = [&](const TransportAction& action) {
        using Kind = TransportAction::Kind;
        switch (action.kind) {
        case Kind::None: return true;
        case Kind::Quit: return false;
        case Kind::TogglePause: stream.setPaused(!stream.paused()); break;
        case Kind::Seek: stream.seekBy(long(action.amount) * kSampleRate); break;
        case Kind::Volume:
            gainDb = std::clamp(gainDb + action.amount, kMinGainDb, kMaxGainDb);
            stream.setGain(gainDb);
            break;
        case Kind::Mute:
            muted ^= 1u << action.amount;
            stream.setMutedChannels(muted);
            break;
        case Kind::Solo: {
            const std::uint32_t others = kAllChannels & ~(1u << action.amount);
            muted = muted == others ? 0 : others;
            stream.setMutedChannels(muted);
            break;
        }
        case Kind::Loop:
            wantLoop = !wantLoop;
            stream.setLoop(wantLoop && loopable);
            break;
        }
        nextStatus = Clock::now();  // show the change at once
        return true;
    };
    // Keys, or without a terminal a line or the end of standard input; false to quit.
    auto readInput = [&] {
        if (noInput) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
        }
        if (!keys) return !enterPressed(50);
        std::vector<KeyPress> pressed;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 50);
        if (ready > 0) {
            unsigned char buffer[64];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;  // the terminal is gone
            for (ssize_t i = 0; i < n; ++i) decoder.feed(buffer[i], pressed);
        } else if (ready == 0) {
            decoder.idle(pressed);
        }
        const long now = millisecondsSince(started);
        for (const KeyPress& key : pressed)
            if (!act(transport.press(key, now))) return false;
        return act(transport.tick(now));
    };
    if (statusShown) say("\n");

    bool quit = false;
    while (!quit) {
        quit = !readInput();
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
        for (std::uint32_t fresh = stream.containedChannels() & ~containedTold; fresh != 0;
             fresh &= fresh - 1) {
            const int c = std::countr_zero(fresh);
            const int setting = stream.runawaySetting(c);
            containedTold |= 1u << c;
            errorRows = 0;
            tell("channel " + std::to_string(c) +
                 " ran away and was silenced, the other channels play on (likely cause: " +
                 (setting < 0
                      ? std::string("no known setting")
                      : "byte " + std::to_string(setting / 256) + " (" + patch::kLayout[setting / 256].name +
                            ") " + std::to_string(setting % 256)) +
                 ")");
        }
        if (!realtimeTold && player->jack() == nullptr && player->output().realtimeRefused()) {
            realtimeTold = true;
            errorRows += tell(AudioOutput::realtimeAdvice());
        }
        if (!overloadTold && stream.overloads() > 0) {
            overloadTold = true;
            errorRows = 0;
            tell("the mix is too loud for 16 bits: " + std::to_string(stream.overloads()) + " values " +
                 (options.clip ? "clipped" : "wrapped round (crackle; --clip saturates them instead)") +
                 ", the loudest channel " + std::to_string(stream.overloadChannel()));
        }
        const auto now = Clock::now();
        if (options.watch && now >= nextWatch) {
            nextWatch = now + std::chrono::milliseconds(150);
            const FileStamp seen = FileStamp::of(options.song);
            const bool still = seen == lastLook;
            lastLook = seen;
            const bool writing = writeWatch->writing();
            if (seen.exists && !(seen == stamp) && still && !writing) {
                stamp = seen;
                std::vector<std::uint8_t> next;
                SongTextFacts nextBeats;
                if (readSong(options.song, next, error, &nextBeats) == SongFileStatus::Ok) {
                    beats = std::move(nextBeats);
                    const long loopFrame = loopFrameOf(beats, long(Engine::lastEventFrameOf(next)));
                    loopable = Engine::lastEventFrameOf(next) > 0;
                    stream.reload(std::move(next), loopFrame);
                    stream.setLoop(wantLoop && loopable);
                    // The error lines of the versions before are out of date.
                    if (statusShown && errorRows > 0 && ::isatty(STDERR_FILENO) == 1) {
                        say("\r\033[K");
                        for (; errorRows > 0; --errorRows) say("\033[A\033[K");
                        nextStatus = now;
                    }
                    errorRows = 0;
                } else {
                    errorRows += tell(error);
                }
            }
        }
        if (statusShown && now >= nextStatus) {
            nextStatus = now + std::chrono::milliseconds(200);
            drawStatus();
        }
    }

    player->stop();
    if (keys && statusShown && quit) say("\n");
    restoreTerminal();
    // 1 when the device was lost and never came back.
    if (player->jack() != nullptr) return finishStandardOutput(player->jack()->serverLost() ? 1 : 0);
    return finishStandardOutput(player->output().deviceLost() ? 1 : 0);
}
