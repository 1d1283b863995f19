// JACK output: the process callback that turns the stream's 16-bit frames into the ports'
// floats, and the supervisor that reports xruns and reconnects to a server that went away.
#include "audio/jack_output.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tessera {

namespace {

constexpr double kUnit = 1.0 / 32768.0;  // a 16-bit value as a float: exact for every value
constexpr const char* kNoServer = "no JACK server is running (jackd, or PipeWire's JACK)";

}  // namespace

JackOutput::JackOutput() = default;

JackOutput::~JackOutput() {
    stop();
    if (shutdownSeen_.load())
        abandonClient();
    else
        closeClient();
}

std::string JackOutput::portName(int side) const {
    jack_port_t* port = side == 2 ? midiPort_ : ports_[side];
    return client_ != nullptr && port != nullptr ? jack_port_name(port) : std::string();
}

bool JackOutput::open(const Settings& settings, std::string& error) {
    settings_ = settings;
    return openClient(error);
}

bool JackOutput::openClient(std::string& error) {
    jack_status_t status{};
    client_ = jack_client_open(settings_.clientName.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
        error = (status & JackServerFailed) != 0
                    ? kNoServer
                    : "the JACK server refused a client (status " + std::to_string(int(status)) + ")";
        return false;
    }
    const char* names[2] = {"out_left", "out_right"};
    for (int side = 0; side < 2; ++side) {
        ports_[side] = jack_port_register(client_, names[side], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (ports_[side] == nullptr) {
            error = std::string("JACK would not register the port ") + names[side];
            closeClient();
            return false;
        }
    }
    if (settings_.midiInput) {
        midiPort_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (midiPort_ == nullptr) {
            error = "JACK would not register the port midi_in";
            closeClient();
            return false;
        }
    }
    jack_set_process_callback(client_, process, this);
    jack_set_xrun_callback(client_, xrun, this);
    jack_set_buffer_size_callback(client_, bufferSize, this);
    jack_on_info_shutdown(client_, shutdown, this);
    bufferFrames_.store(int(jack_get_buffer_size(client_)));
    // The stream renders at the server's rate; one that came back at another is told before
    // the new client's first cycle.
    const int rate = int(jack_get_sample_rate(client_));
    const int before = rate_.exchange(rate);
    if (before != 0 && before != rate && rateChanged_ != nullptr) rateChanged_(rateContext_, rate);
    return true;
}

bool JackOutput::activate(std::string& error) {
    if (jack_activate(client_) != 0) {
        error = "the JACK server would not start the client";
        return false;
    }
    if (!settings_.connect) return true;
    const char** playback =
        jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (playback == nullptr || playback[0] == nullptr) {
        if (playback != nullptr) jack_free(playback);
        notice("the JACK server has no playback ports; connect tessera:out_left and out_right yourself");
        return true;
    }
    for (int side = 0; side < 2; ++side) {
        const char* target = side == 1 && playback[1] != nullptr ? playback[1] : playback[0];
        jack_connect(client_, jack_port_name(ports_[side]), target);
    }
    jack_free(playback);
    return true;
}

bool JackOutput::start(std::string& error) {
    if (client_ == nullptr) {
        error = "no JACK client";
        return false;
    }
    if (!activate(error)) return false;
    running_.store(true);
    supervisor_ = std::thread([this] { supervise(); });
    return true;
}

void JackOutput::stop() {
    if (supervisor_.joinable()) {
        running_.store(false);
        wakeSignal_.notify_all();
        supervisor_.join();
    }
    if (client_ != nullptr && !lost_.load() && !shutdownSeen_.load()) jack_deactivate(client_);
}

// A client whose server died is let go without jack_client_close: libjack's close of such a
// client can wait for ever on a lock of its own (seen with jackd2 restarted under the player),
// and a supervisor stuck there never reconnects. What the handle holds stays allocated: a
// little memory each time the server goes away, kept in a list for the life of the process so
// that it is never taken for a leak.
void JackOutput::abandonClient() {
    if (client_ != nullptr) {
        static std::mutex listLock;
        static auto* abandoned = new std::vector<jack_client_t*>();
        const std::lock_guard<std::mutex> guard(listLock);
        abandoned->push_back(client_);
    }
    client_ = nullptr;
    ports_[0] = ports_[1] = nullptr;
    midiPort_ = nullptr;
}

void JackOutput::closeClient() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
    ports_[0] = ports_[1] = nullptr;
    midiPort_ = nullptr;
}

int JackOutput::playbackLatencyFrames() {
    if (client_ == nullptr || ports_[0] == nullptr) return 0;
    jack_latency_range_t range{};
    jack_port_get_latency_range(ports_[0], JackPlaybackLatency, &range);
    return int(range.max);
}

// ---- JACK's threads ----------------------------------------------------------------------

void JackOutput::fillStaging(int frames) {
    if (fill_ != nullptr) {
        fill_(context_, staging_, 2 * frames);
    } else {
        std::memset(staging_, 0, sizeof(std::int16_t) * 2 * std::size_t(frames));
    }
}

int JackOutput::process(jack_nframes_t frames, void* self) {
    JackOutput& out = *static_cast<JackOutput*>(self);
    if (out.midiPort_ != nullptr) {
        // The cycle's MIDI first: the frames rendered next already hear it.
        void* buffer = jack_port_get_buffer(out.midiPort_, frames);
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            if (out.midi_ != nullptr) out.midi_(out.midiContext_, event.buffer, event.size);
            out.midiReceived_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    auto* left = static_cast<float*>(jack_port_get_buffer(out.ports_[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(out.ports_[1], frames));
    std::uint32_t done = 0;
    while (done < frames) {
        const int n = int(std::min<std::uint32_t>(frames - done, kChunkFrames));
        out.fillStaging(n);
        for (int i = 0; i < n; ++i) {
            left[done + i] = float(out.staging_[2 * i] * kUnit);
            right[done + i] = float(out.staging_[2 * i + 1] * kUnit);
        }
        done += std::uint32_t(n);
    }
    return 0;
}

int JackOutput::xrun(void* self) {
    static_cast<JackOutput*>(self)->xruns_.fetch_add(1);
    return 0;
}

int JackOutput::bufferSize(jack_nframes_t frames, void* self) {
    static_cast<JackOutput*>(self)->bufferFrames_.store(int(frames));
    return 0;
}

void JackOutput::shutdown(jack_status_t, const char* reason, void* self) {
    JackOutput& out = *static_cast<JackOutput*>(self);
    std::strncpy(out.shutdownReason_, reason != nullptr ? reason : "", sizeof out.shutdownReason_ - 1);
    out.shutdownSeen_.store(true);
    out.wakeSignal_.notify_all();
}

// ---- The supervisor --------------------------------------------------------------------------

void JackOutput::notice(const std::string& line) {
    if (notice_ != nullptr) notice_(noticeContext_, line.c_str());
}

void JackOutput::supervise() {
    using Clock = std::chrono::steady_clock;
    std::uint64_t xrunsTold = 0;
    Clock::time_point xrunsToldAt{}, nextTry{};
    std::string failureTold;  // the last reason a reconnection failed, told once
    while (running_.load()) {
        {
            std::unique_lock<std::mutex> guard(wakeMutex_);
            wakeSignal_.wait_for(guard, std::chrono::milliseconds(100));
        }
        if (!running_.load()) break;
        const auto now = Clock::now();
        if (shutdownSeen_.exchange(false)) {
            lost_.store(true);
            const std::string reason = shutdownReason_;
            notice("the JACK server went away" + (reason.empty() ? std::string() : " (" + reason + ")") +
                   "; waiting for it to come back");
            abandonClient();
            nextTry = now + reopenPeriod;
        }
        if (lost_.load() && now >= nextTry) {
            std::string error;
            if (openClient(error)) {
                if (activate(error)) {
                    lost_.store(false);
                    reconnects_.fetch_add(1);
                    failureTold.clear();
                    notice("the JACK server is back (" + std::to_string(rate_.load()) + " Hz); playing on");
                } else {
                    closeClient();
                }
            }
            // While no server runs, the tries fail quietly; any other reason is told once.
            if (lost_.load() && !error.empty() && error != kNoServer && error != failureTold) {
                notice("cannot reconnect yet: " + error);
                failureTold = error;
            }
            nextTry = now + reopenPeriod;
        }
        const std::uint64_t count = xruns_.load();
        if (count > xrunsTold && now - xrunsToldAt >= kNoticeGap) {
            notice(std::to_string(count) + (count == 1 ? " xrun" : " xruns") + " (late JACK cycles) so far");
            xrunsTold = count;
            xrunsToldAt = now;
        }
    }
}

}  // namespace tessera
