// The player: the song stream and the audio output that plays it, wired together. The engine
// knows nothing of the device; this is the one place where the two meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/live_tables.h"
#include "app/song_stream.h"
#include "audio/alsa_seq_input.h"
#include "audio/audio_output.h"
#include "audio/jack_output.h"
#include "audio/live_midi.h"

namespace tessera {

class Player {
public:
    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Opens the ALSA device of that name; on failure false and one line in error.
    bool openDevice(const std::string& name, std::string& error);
    // Uses the given device instead (tests, other backends).
    void openDevice(std::unique_ptr<AudioDevice> device) { output_.open(std::move(device)); }
    // Plays through a JACK client instead of ALSA; on failure false and one line in error.
    bool openJack(const JackOutput::Settings& settings, std::string& error);
    // The JACK output, or nullptr when playing through ALSA.
    JackOutput* jack() { return jack_.get(); }
    // Live MIDI from an ALSA sequencer port of that name: MIDI channel n plays song channel n
    // from the next block on; with songEvents false the song's own events stop when playback
    // starts. The sequencer calls may be a stand-in (tests). On failure false and one line in
    // error. Before start.
    bool openLiveInput(const std::string& name, bool songEvents, std::string& error,
                       const SeqCalls& calls = alsaSeqCalls());
    AlsaSeqInput* liveInput() { return live_.get(); }
    // Live MIDI from the JACK client's MIDI port as well (the output must be JACK, opened with
    // Settings::midiInput): read in the process callback, in effect from the next block.
    bool liveJackMidi() const { return jack_ && jack_->hasMidiInput(); }
    // With songEvents false the song's own events stop when live playing starts (as
    // openLiveInput says); for JACK MIDI without the sequencer. Before start.
    void setLiveSongEvents(bool songEvents) { stopSongEvents_ = !songEvents; }

    // What live MIDI hands the engine: the notes, controllers and program changes of MidiNotes
    // (live_midi.h). Exposed for tests.
    MidiNotes& liveNotes() { return liveNotes_; }
    // The builder of the wavetables program changes ask for (nullptr without live input).
    LiveTables* liveTables() { return liveTables_.get(); }

    // The outputs' frame callback (context: the player): the live notes that arrived, then n
    // 16-bit values of the stream. Streaming thread (or a test in its place).
    static void fill(void* context, std::int16_t* dest, int n);
    // The JACK output's MIDI callback (context: the player): one message for the live notes.
    // Process thread, before that cycle's frames.
    static void jackMidi(void* context, const std::uint8_t* message, std::size_t size);
    // The JACK output's rate callback (context: the stream): a server that came back at
    // another rate. Supervisor thread, before the new client runs.
    static void jackRate(void* context, int rate);

    // Prepares the song's engine as the settings ask (see SongStream). Before start.
    void load(const StreamSettings& settings, std::vector<std::uint8_t> image);
    // Clears the device buffer and starts the streaming thread, which hands out the song from
    // the start position (with JACK: activates the client). Once, after load. False, with one
    // line in error, when the JACK client cannot be activated.
    bool start(std::string& error);
    void start() {
        std::string error;
        start(error);
    }
    // Stops the song and silences every voice, between two passes of the streaming thread
    // (with JACK: after the client's last process cycle, so the callback never waits on a lock).
    void stop();

    SongStream& stream() { return *stream_; }
    AudioOutput& output() { return output_; }

private:
    std::unique_ptr<SongStream> stream_;
    AudioOutput output_;
    std::unique_ptr<JackOutput> jack_;
    std::unique_ptr<AlsaSeqInput> live_;
    // Before the first live message: stops the song's own events unless they play on.
    void beginLive(Engine& engine);
    // Live MIDI's target: the engine, with wavetables built by liveTables_.
    struct LiveTarget;

    LiveMidiQueue liveQueue_;
    std::unique_ptr<ProgramRows> programs_;  // the General MIDI rows program changes select
    MidiNotes liveNotes_;                    // streaming thread
    std::unique_ptr<LiveTables> liveTables_;
    bool stopSongEvents_ = false;  // streaming thread, at its first pass
};

}  // namespace tessera
