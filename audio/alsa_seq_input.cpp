// Live MIDI from the ALSA sequencer: the port, the reading thread and the decoding of events.
#include "audio/alsa_seq_input.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace tessera {

// Built once on first call, from the library's own sequencer functions; the reference stays valid.
const SeqCalls& alsaSeqCalls() {
    static const SeqCalls calls = {snd_seq_open,
                                   snd_seq_set_client_name,
                                   snd_seq_create_simple_port,
                                   snd_seq_client_id,
                                   snd_seq_poll_descriptors_count,
                                   snd_seq_poll_descriptors,
                                   snd_seq_event_input,
                                   snd_seq_close};
    return calls;
}

bool liveMidiOf(const snd_seq_event_t& event, LiveMidi& message) {
    // Controller, program change and pitch bend events share this channel field; notes read their
    // own.
    const int channel = event.data.control.channel & 0x0F;
    auto note = [&](int status) {
        message = {std::uint8_t(status | (event.data.note.channel & 0x0F)),
                   std::uint8_t(event.data.note.note & 0x7F), std::uint8_t(event.data.note.velocity & 0x7F)};
        return true;
    };
    switch (event.type) {
    case SND_SEQ_EVENT_NOTEON: return note(0x90);
    case SND_SEQ_EVENT_NOTEOFF: return note(0x80);
    case SND_SEQ_EVENT_CONTROLLER:
        message = {std::uint8_t(0xB0 | channel), std::uint8_t(event.data.control.param & 0x7F),
                   std::uint8_t(event.data.control.value & 0x7F)};
        return true;
    case SND_SEQ_EVENT_PGMCHANGE:
        // A program change has one data byte, so the third byte is 0.
        message = {std::uint8_t(0xC0 | channel), std::uint8_t(event.data.control.value & 0x7F), 0};
        return true;
    case SND_SEQ_EVENT_PITCHBEND: {
        // Example: -8192 gives bytes 0 and 0, and 0 gives 8192, which is LSB 0 and MSB 64;
        // out-of-range values are clamped.
        const int bend = event.data.control.value + 8192;  // -8192..8191 as 0..16383
        const int clamped = bend < 0 ? 0 : bend > 16383 ? 16383 : bend;
        message = {std::uint8_t(0xE0 | channel), std::uint8_t(clamped & 0x7F), std::uint8_t(clamped >> 7)};
        return true;
    }
    default: return false;
    }
}

// The reading thread uses seq_, so it is joined before the handle closes.
AlsaSeqInput::~AlsaSeqInput() {
    stop();
    if (seq_ != nullptr) calls_.close(seq_);
}

bool AlsaSeqInput::open(const std::string& name, std::string& error) {
    // Input only and non-blocking, so eventInput returns -EAGAIN when nothing is queued instead of
    // waiting; readLoop relies on this.
    const int opened = calls_.open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
    if (opened < 0 || seq_ == nullptr) {
        seq_ = nullptr;
        error = std::string("cannot open the ALSA sequencer: ") + snd_strerror(opened);
        return false;
    }
    calls_.setClientName(seq_, name.c_str());
    port_ = calls_.createSimplePort(seq_, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // On failure the handle is closed and seq_ nulled, so start and the destructor see no
    // sequencer.
    if (port_ < 0) {
        error = std::string("cannot create the sequencer port: ") + snd_strerror(port_);
        calls_.close(seq_);
        seq_ = nullptr;
        return false;
    }
    client_ = calls_.clientId(seq_);
    return true;
}

void AlsaSeqInput::start(LiveMidiQueue& queue) {
    // Does nothing when there is no sequencer or a thread already runs. running_ is set before the
    // thread starts, so its loop does not end at once.
    if (seq_ == nullptr || thread_.joinable()) return;
    running_.store(true);
    // The queue is captured by reference, so it must outlive the thread until stop().
    thread_ = std::thread([this, &queue] { readLoop(queue); });
}

void AlsaSeqInput::stop() {
    // Both loops check running_, so the thread ends within one poll wait; calling stop with no
    // thread running does nothing.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

// Waits up to 50 ms at a time for events, so that stop() is seen soon; reads every event
// that is there, hands on the channel messages and drops the rest.
void AlsaSeqInput::readLoop(LiveMidiQueue& queue) {
    // The descriptors are fetched once and reused; their revents are cleared before each poll.
    const int count = calls_.pollDescriptorsCount(seq_, POLLIN);
    std::vector<pollfd> fds(std::size_t(count > 0 ? count : 0));
    if (!fds.empty()) calls_.pollDescriptors(seq_, fds.data(), unsigned(fds.size()), POLLIN);
    while (running_.load()) {
        if (!fds.empty()) {
            for (pollfd& fd : fds) fd.revents = 0;
            ::poll(fds.data(), fds.size(), 50);
        }
        bool any = false;
        // Drains every queued event before waiting again.
        while (running_.load()) {
            snd_seq_event_t* event = nullptr;
            const int result = calls_.eventInput(seq_, &event);
            if (result == -EAGAIN || result == -ENOSPC) {
                if (result == -ENOSPC) continue;  // the input overran: events were lost, go on
                break;
            }
            // Other errors also end the draining; reading resumes after the next wait.
            if (result < 0 || event == nullptr) break;
            any = true;
            LiveMidi message;
            if (liveMidiOf(*event, message)) {
                // Counts only the events that decoded into channel messages.
                received_.fetch_add(1);
                queue.push(message);
            }
        }
        // With no descriptors and nothing read, waits 5 ms so that the loop does not spin.
        if (fds.empty() && !any) ::poll(nullptr, 0, 5);  // a stand-in without descriptors
    }
}

}  // namespace tessera
