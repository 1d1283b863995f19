// Live MIDI through JACK against a real server: a private jackd with the dummy driver (48 kHz,
// 256 frames a cycle), started and stopped here under a server name of this test's own, and
// `tessera --jack --live` playing a song of organs (connected to the dummy playback ports, so
// that the player reports their latency). A client of the test's own sends notes into
// tessera:midi_in, another records tessera:out_left and out_right on the server's frame clock:
// each note sounds at its pitch, within the cycle its event arrives in, and within the playback
// latency the player reports. Skipped when jackd is missing or cannot run here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;

// A child process started from an argument list, its output into a file, ended by the test.
struct Child {
    pid_t pid = -1;
    int stdinWrite = -1;  // the write end of its standard input, when kept open

    bool start(const std::vector<std::string>& args, const fs::path& log, bool holdStdin) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (holdStdin) {
            if (pipe(pipeFds) != 0) return false;
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
            posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        }
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (holdStdin) {
            close(pipeFds[0]);
            stdinWrite = pipeFds[1];
        }
        if (failed != 0) pid = -1;
        return failed == 0;
    }
    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // Closes its standard input (the player quits), then asks it to end, then makes it.
    int finish() {
        if (stdinWrite >= 0) close(stdinWrite);
        stdinWrite = -1;
        if (pid <= 0) return -1;
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return pid = -1, status;
            std::this_thread::sleep_for(100ms);
        }
        kill(pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return pid = -1, -1;
            std::this_thread::sleep_for(100ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~Child() { finish(); }
};

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// Sends what it is given at the start of its next cycle, noting that cycle's first frame.
struct Sender {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::atomic<int> pending{0};  // bytes waiting: 3, or 0
    unsigned char message[3] = {};
    std::atomic<std::int64_t> sentAt{-1};

    static int process(jack_nframes_t frames, void* self) {
        Sender& s = *static_cast<Sender*>(self);
        void* buffer = jack_port_get_buffer(s.port, frames);
        jack_midi_clear_buffer(buffer);
        if (s.pending.load(std::memory_order_acquire) == 3) {
            jack_midi_event_write(buffer, 0, s.message, 3);
            s.sentAt.store(std::int64_t(jack_last_frame_time(s.client)));
            s.pending.store(0, std::memory_order_release);
        }
        return 0;
    }
    // Hands a message to the next cycle and waits until it went out; its frame.
    std::int64_t send(unsigned char status, unsigned char data1, unsigned char data2) {
        while (pending.load() != 0) std::this_thread::sleep_for(1ms);
        message[0] = status;
        message[1] = data1;
        message[2] = data2;
        sentAt.store(-1);
        pending.store(3, std::memory_order_release);
        for (int i = 0; i < 2000 && sentAt.load() < 0; ++i) std::this_thread::sleep_for(1ms);
        return sentAt.load();
    }
};

// Records the left port from the moment it is armed, with the frame of its first sample.
struct Recorder {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    std::vector<float> left = std::vector<float>(6 * kRate);
    std::atomic<std::size_t> filled{0};
    std::atomic<bool> armed{false};
    std::atomic<std::int64_t> firstFrame{-1};

    static int process(jack_nframes_t frames, void* self) {
        Recorder& r = *static_cast<Recorder*>(self);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(r.ports[0], frames));
        jack_port_get_buffer(r.ports[1], frames);
        if (!r.armed.load(std::memory_order_acquire)) return 0;
        std::size_t at = r.filled.load(std::memory_order_relaxed);
        if (at == 0) r.firstFrame.store(std::int64_t(jack_last_frame_time(r.client)));
        for (jack_nframes_t i = 0; i < frames && at < r.left.size(); ++i) r.left[at++] = in[i];
        r.filled.store(at, std::memory_order_release);
        return 0;
    }
};

// The strongest frequency in the samples, to 0.5 Hz, between 100 and 2000 Hz (a plain DFT).
double strongestFrequency(const float* samples, int n) {
    double best = 0.0, bestPower = -1.0;
    for (double hz = 100.0; hz <= 2000.0; hz += 0.5) {
        double re = 0.0, im = 0.0;
        const double step = 2.0 * std::numbers::pi * hz / kRate;
        for (int i = 0; i < n; ++i) {
            // A Hann window keeps the neighbouring bins from smearing the peak.
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
            re += w * double(samples[i]) * std::cos(step * i);
            im -= w * double(samples[i]) * std::sin(step * i);
        }
        const double power = re * re + im * im;
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

class JackMidi : public testing::Test {
protected:
    void SetUp() override {
        if (!onPath("jackd")) GTEST_SKIP() << "jackd is not installed (jackd2)";
        char pattern[] = "/tmp/tessera-jack-midi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_ = pattern;
        server_ = "tessera-midi-test-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ASSERT_TRUE(
            jackd_.start({"jackd", "--no-realtime", "--sync", "-d", "dummy", "-r", "48000", "-p", "256"},
                         work_ / "jackd.log", false));
        for (int i = 0; i < 100 && probe_ == nullptr; ++i) {
            if (!jackd_.running()) break;
            probe_ = jack_client_open("probe", JackNoStartServer, nullptr);
            if (probe_ == nullptr) std::this_thread::sleep_for(100ms);
        }
        if (probe_ == nullptr) GTEST_SKIP() << "jackd cannot run here: " << readText(work_ / "jackd.log");
    }
    void TearDown() override {
        for (jack_client_t* client : {sender_.client, recorder_.client, probe_})
            if (client != nullptr) jack_client_close(client);
        player_.finish();
        jackd_.finish();
        std::error_code ignored;
        if (!work_.empty()) fs::remove_all(work_, ignored);
    }

    fs::path work_;
    std::string server_;
    Child jackd_, player_;
    jack_client_t* probe_ = nullptr;
    Sender sender_;
    Recorder recorder_;
};

TEST_F(JackMidi, NotesSoundAtTheirPitchWithinTheReportedLatency) {
    // An organ (sine harmonics) on the first two channels, without reverb, so that each note
    // starts in silence; no notes of the song's own.
    std::ofstream(work_ / "organ.song")
        << "instrument 1 use organ reverb 0 end\ninstrument 2 use organ reverb 0 end\n";
    const std::string player = std::string(TESSERA_BINARY_DIR) + "/app/tessera";
    ASSERT_TRUE(player_.start({player, "--jack", "--live", (work_ / "organ.song").string()},
                              work_ / "player.log", true));
    int latency = -1;
    for (int i = 0; i < 100 && latency < 0; ++i) {
        const std::string log = readText(work_ / "player.log");
        const auto at = log.find(" frames of playback latency");
        if (at != std::string::npos) {
            const auto from = log.rfind(", ", at);
            latency = std::atoi(log.c_str() + from + 2);
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_GE(latency, 0) << "the player did not start on JACK: " << readText(work_ / "player.log");
    EXPECT_NE(readText(work_ / "player.log").find("tessera:midi_in"), std::string::npos);

    // The sender feeds tessera, which feeds the recorder: one cycle of the graph, in that order.
    sender_.client = jack_client_open("midi_sender", JackNoStartServer, nullptr);
    recorder_.client = jack_client_open("recorder", JackNoStartServer, nullptr);
    ASSERT_TRUE(sender_.client != nullptr && recorder_.client != nullptr);
    sender_.port = jack_port_register(sender_.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    recorder_.ports[0] =
        jack_port_register(recorder_.client, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    recorder_.ports[1] =
        jack_port_register(recorder_.client, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(sender_.client, Sender::process, &sender_);
    jack_set_process_callback(recorder_.client, Recorder::process, &recorder_);
    ASSERT_EQ(jack_activate(sender_.client), 0);
    ASSERT_EQ(jack_activate(recorder_.client), 0);
    ASSERT_EQ(jack_connect(sender_.client, "midi_sender:out", "tessera:midi_in"), 0);
    ASSERT_EQ(jack_connect(recorder_.client, "tessera:out_left", "recorder:in_left"), 0);
    ASSERT_EQ(jack_connect(recorder_.client, "tessera:out_right", "recorder:in_right"), 0);
    std::this_thread::sleep_for(300ms);
    recorder_.armed.store(true);
    std::this_thread::sleep_for(200ms);

    // A4 on MIDI channel 1, then E5 on MIDI channel 2 bent up by the most of the default two
    // semitones (8191/8192 of them), each for a second, a second apart.
    struct Note {
        unsigned char channel, note;
        double hz;
        std::int64_t frame;
    };
    Note notes[] = {{0, 69, 440.0, -1},
                    {1, 76, 440.0 * std::pow(2.0, (7.0 + 2.0 * 8191.0 / 8192.0) / 12.0), -1}};
    ASSERT_GE(sender_.send(0xE1, 0x7F, 0x7F), 0);
    for (Note& note : notes) {
        note.frame = sender_.send(0x90 | note.channel, note.note, 110);
        ASSERT_GE(note.frame, 0) << "the sender's cycle did not run";
        std::this_thread::sleep_for(1000ms);
        sender_.send(0x80 | note.channel, note.note, 0);
        std::this_thread::sleep_for(1000ms);
    }
    recorder_.armed.store(false);
    std::this_thread::sleep_for(50ms);
    const std::size_t filled = recorder_.filled.load();
    const std::int64_t first = recorder_.firstFrame.load();

    for (const Note& note : notes) {
        const std::int64_t from = note.frame - first;
        ASSERT_GE(from, 0);
        ASSERT_LT(std::size_t(from) + kRate, filled);
        // Silence before the note (the previous one has died away), then its first sound.
        std::int64_t onset = -1;
        for (std::int64_t i = from - 256; i < from + kRate / 2 && onset < 0; ++i)
            if (std::abs(recorder_.left[std::size_t(i)]) > 0.0f) onset = i;
        ASSERT_GE(onset, from) << "sound before the note was sent (MIDI note " << int(note.note) << ")";
        const std::int64_t delay = onset - from;
        std::printf(
            "MIDI note %d: sound %lld frames after the start of the event's cycle, then %d frames of "
            "playback latency: %.1f ms from MIDI in to sound out\n",
            int(note.note), static_cast<long long>(delay), latency, 1000.0 * double(delay + latency) / kRate);
        // The event takes effect at the next block of the cycle it arrives in.
        EXPECT_LT(delay, jack_get_buffer_size(probe_)) << "MIDI note " << int(note.note);
        EXPECT_LE(delay, latency) << "MIDI note " << int(note.note);
        const double hz = strongestFrequency(&recorder_.left[std::size_t(onset + 2400)], 9600);
        EXPECT_NEAR(hz, note.hz, 2.0) << "MIDI note " << int(note.note);
    }
    EXPECT_EQ(player_.finish(), 0) << readText(work_ / "player.log");
}

}  // namespace
