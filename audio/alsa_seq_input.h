// Live MIDI from the ALSA sequencer: a port "Tessera" that aconnect and desktop tools can
// connect keyboards and sequencers to, read on a thread of its own into a LiveMidiQueue. The
// sequencer is reached through a table of calls, so a test drives the input with a fake on a
// machine without the sequencer device.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "audio/live_midi.h"

namespace tessera {

// The sequencer calls the input makes, as ALSA declares them.
struct SeqCalls {
    int (*open)(snd_seq_t** handle, const char* name, int streams, int mode);
    int (*setClientName)(snd_seq_t* handle, const char* name);
    int (*createSimplePort)(snd_seq_t* handle, const char* name, unsigned int caps, unsigned int type);
    int (*clientId)(snd_seq_t* handle);
    int (*pollDescriptorsCount)(snd_seq_t* handle, short events);
    int (*pollDescriptors)(snd_seq_t* handle, struct pollfd* fds, unsigned int space, short events);
    int (*eventInput)(snd_seq_t* handle, snd_seq_event_t** event);
    int (*close)(snd_seq_t* handle);
};

// ALSA's own.
const SeqCalls& alsaSeqCalls();

// The channel message a sequencer event stands for; false for every other event (clock,
// SysEx, connections, ...). Pitch bend keeps its 14 bits in data1 (low 7) and data2.
bool liveMidiOf(const snd_seq_event_t& event, LiveMidi& message);

class AlsaSeqInput {
public:
    explicit AlsaSeqInput(const SeqCalls& calls = alsaSeqCalls()) : calls_(calls) {}
    ~AlsaSeqInput();
    AlsaSeqInput(const AlsaSeqInput&) = delete;
    AlsaSeqInput& operator=(const AlsaSeqInput&) = delete;

    // Opens the sequencer (client and port named `name`, writable by others) without blocking.
    // False, with one line in error, when it cannot be opened. Main thread.
    bool open(const std::string& name, std::string& error);
    // Starts the thread that reads events into the queue until stop. Main thread, after open.
    void start(LiveMidiQueue& queue);
    void stop();
    // The client and port numbers others connect to (aconnect CLIENT:PORT), once open.
    int client() const { return client_; }
    int port() const { return port_; }
    // Events read and handed on; events the queue had no room for are counted by the queue.
    std::uint64_t received() const { return received_.load(); }

private:
    void readLoop(LiveMidiQueue& queue);

    const SeqCalls& calls_;
    snd_seq_t* seq_ = nullptr;
    int client_ = -1, port_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> received_{0};
};

}  // namespace tessera
