// JACK output: the player's 16-bit frames, at the server's rate, played by a JACK client ("tessera", ports
// out_left and out_right) from its process callback, and on request a MIDI input port
// (midi_in) whose messages the callback hands on before each cycle's frames. Knows nothing of
// the engine but the same frame callback as the ALSA output.
//
// Threads: the process callback (JACK's real-time thread) renders; it neither allocates nor
// locks nor prints. A supervisor thread of its own tells of xruns, notices a server that went
// away and opens a new client when it comes back. Everything else is the main thread's.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessera {

class JackOutput {
public:
    // Fills n 16-bit values (n/2 frames, left first) at the server's rate (sampleRate(), told
    // through the RateFn when a server comes back at another). Process thread.
    using FillFn = void (*)(void* context, std::int16_t* dest, int n);
    // Takes the rate of a server that came back at another rate than the one before, from the
    // supervisor thread before the new client's first cycle.
    using RateFn = void (*)(void* context, int rate);
    // Takes one line for the user (no line end), from the supervisor thread.
    using NoticeFn = void (*)(void* context, const char* line);
    // Takes one MIDI message from the MIDI input port (complete, with its status byte).
    // Process thread, before the cycle's frames are asked for.
    using MidiFn = void (*)(void* context, const std::uint8_t* message, std::size_t size);

    static constexpr int kChunkFrames = 1024;                     // frames asked of the callback at a time
    static constexpr std::chrono::milliseconds kNoticeGap{1000};  // between two xrun lines

    struct Settings {
        std::string clientName = "tessera";
        bool connect = true;     // to the server's physical playback ports
        bool midiInput = false;  // a MIDI input port "midi_in" as well
    };

    JackOutput();
    // Closes the client (the process callback has run for the last time when it returns) and
    // stops the supervisor.
    ~JackOutput();
    JackOutput(const JackOutput&) = delete;
    JackOutput& operator=(const JackOutput&) = delete;

    void bind(void* context, FillFn fill) {
        context_ = context;
        fill_ = fill;
    }
    void bindRate(void* context, RateFn rate) {
        rateContext_ = context;
        rateChanged_ = rate;
    }
    // The MIDI port's messages of each cycle go to midi before the cycle's frames are rendered,
    // so they take effect at the next block. Before start.
    void bindMidi(void* context, MidiFn midi) {
        midiContext_ = context;
        midi_ = midi;
    }
    bool hasMidiInput() const { return settings_.midiInput; }
    void setNotices(void* context, NoticeFn notice) {
        noticeContext_ = context;
        notice_ = notice;
    }
    // Time between two attempts to reach a server that went away.
    std::chrono::milliseconds reopenPeriod{500};

    // Opens the client and registers its ports; the callback does not run yet. Never starts a
    // server. On failure false and one line in error. Main thread, once.
    bool open(const Settings& settings, std::string& error);
    // Activates the client (the callback starts pulling frames), connects the ports unless
    // told not to, and starts the supervisor. Main thread, once, after open.
    bool start(std::string& error);
    // Deactivates the client: when it returns the callback runs no more, so the main thread
    // may change what the callback reads. The supervisor stops trying to reconnect.
    void stop();

    // The server's rate, that of the frames the FillFn hands over. Any thread.
    int sampleRate() const { return rate_.load(); }
    // Frames per process cycle. Any thread.
    int bufferFrames() const { return bufferFrames_.load(); }
    // The playback latency of our ports as the server reports it (frames from our buffer to
    // the ports we feed), 0 before start. Main thread.
    int playbackLatencyFrames();
    // Cycles the server reported late (xruns), over every client session. Any thread.
    std::uint64_t xruns() const { return xruns_.load(); }
    // The server went away and no new client could be opened yet. Any thread.
    bool serverLost() const { return lost_.load(); }
    // Times a lost server was reached again. Any thread.
    int reconnects() const { return reconnects_.load(); }
    // The full names of our ports ("tessera:out_left"; side 2: "tessera:midi_in"), once open.
    std::string portName(int side) const;
    // MIDI messages the callback handed on. Any thread.
    std::uint64_t midiReceived() const { return midiReceived_.load(std::memory_order_relaxed); }

private:
    static int process(jack_nframes_t frames, void* self);
    static int xrun(void* self);
    static int bufferSize(jack_nframes_t frames, void* self);
    static void shutdown(jack_status_t code, const char* reason, void* self);

    // A client with its ports and callbacks, not yet active.
    bool openClient(std::string& error);
    bool activate(std::string& error);
    void closeClient();
    void abandonClient();
    void supervise();
    void notice(const std::string& line);
    // Renders n frames of the stream into the staging area.
    void fillStaging(int frames);

    void* context_ = nullptr;
    FillFn fill_ = nullptr;
    void* rateContext_ = nullptr;
    RateFn rateChanged_ = nullptr;
    void* noticeContext_ = nullptr;
    NoticeFn notice_ = nullptr;

    Settings settings_;
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    jack_port_t* midiPort_ = nullptr;
    void* midiContext_ = nullptr;
    MidiFn midi_ = nullptr;
    std::atomic<std::uint64_t> midiReceived_{0};
    std::atomic<int> rate_{0};
    std::atomic<int> bufferFrames_{0};

    // Frames from the callback (interleaved).
    std::int16_t staging_[2 * kChunkFrames] = {};

    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<bool> lost_{false};
    std::atomic<bool> shutdownSeen_{false};  // set by JACK's shutdown callback
    std::atomic<int> reconnects_{0};
    char shutdownReason_[256] = {};

    std::thread supervisor_;
    std::atomic<bool> running_{false};
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
};

}  // namespace tessera
