// The player's wiring: the output's frame callback pulls the song stream's 16-bit frames, and a
// stop waits for the lock that each streaming pass holds.
#include "app/player.h"

#include <mutex>

#include "audio/alsa_device.h"
#include "song/general_midi_rows.h"
#include "song/image_codec.h"

namespace tessera {

bool Player::openDevice(const std::string& name, std::string& error) {
    auto device = openAlsaDevice(name, error);
    if (!device) return false;
    output_.open(std::move(device));
    return true;
}

bool Player::openJack(const JackOutput::Settings& settings, std::string& error) {
    auto jack = std::make_unique<JackOutput>();
    if (!jack->open(settings, error)) return false;
    jack_ = std::move(jack);
    return true;
}

bool Player::openLiveInput(const std::string& name, bool songEvents, std::string& error,
                           const SeqCalls& calls) {
    auto live = std::make_unique<AlsaSeqInput>(calls);
    if (!live->open(name, error)) return false;
    live_ = std::move(live);
    stopSongEvents_ = !songEvents;
    return true;
}

void Player::load(const StreamSettings& settings, std::vector<std::uint8_t> image) {
    // Live tables and program rows are made only when some live source exists, so this must follow
    // openJack and openLiveInput; jackMidi dereferences liveTables_ without a check and relies on
    // a JACK MIDI port having made it here.
    if (live_ || liveJackMidi()) {
        // Live MIDI channel c starts from song channel c + 1's row; program changes pick the
        // rows built here, off the audio thread.
        for (int c = 0; c < MidiNotes::kMidiChannels; ++c) {
            // MIDI channel c takes the row after song channel c's: with c = 0 that is kPatchOffset
            // + kPatchBytes; a row reaching past the image's end is skipped.
            const std::size_t at = image::kPatchOffset + std::size_t(c + 1) * kPatchBytes;
            if (image.size() >= at + kPatchBytes) liveNotes_.setChannelRow(c, image.data() + at);
        }
        auto programs = std::make_unique<ProgramRows>();
        // When the General MIDI rows cannot be made, programs_ stays empty and the notes get
        // nullptr.
        if (generalMidiRows(*programs)) programs_ = std::move(programs);
        liveNotes_.setPrograms(programs_.get());
        liveTables_ = std::make_unique<LiveTables>();
    }
    // JACK plays at the server's rate: the engines render at it (ALSA's device runs at 48 kHz).
    StreamSettings streamSettings = settings;
    if (jack_) streamSettings.rate = jack_->sampleRate();
    stream_ = std::make_unique<SongStream>(streamSettings, std::move(image));
    // The ALSA output is bound even under JACK; both call the same fill with the player as
    // context.
    output_.bind(this, fill, nullptr);
    if (jack_) {
        jack_->bind(this, fill);
        // The rate callback's context is the stream, not the player, as jackRate expects.
        jack_->bindRate(stream_.get(), jackRate);
        if (jack_->hasMidiInput()) jack_->bindMidi(this, jackMidi);
    }
}

// Forwards every call straight to the engine except setTables, which only orders a build; a
// refused order is dropped and the channel keeps its tables.
struct Player::LiveTarget {
    Engine& engine;
    LiveTables& tables;

    void noteOn(int channel, int note, int velocity) { engine.noteOn(channel, note, velocity); }
    void noteOff(int channel, int note) { engine.noteOff(channel, note); }
    void setParam(int channel, int index, int value) { engine.setParam(channel, index, value); }
    void setPitchBend(int channel, double semitones) { engine.setPitchBend(channel, semitones); }
    void setTables(int channel, const std::uint8_t* row) { tables.order(engine, channel, row); }
};

// Runs on every callback, but the flag makes the engine stop at most once.
void Player::beginLive(Engine& engine) {
    if (stopSongEvents_) {
        engine.stop();
        stopSongEvents_ = false;
    }
}

void Player::fill(void* context, std::int16_t* dest, int n) {
    Player& player = *static_cast<Player*>(context);
    Engine& engine = player.stream_->engine();
    player.beginLive(engine);
    // Ready tables go in before the queued messages, so sets ordered in earlier passes take effect
    // before this pass's notes.
    if (player.liveTables_) {
        player.liveTables_->install(engine);
        LiveTarget target{engine, *player.liveTables_};
        LiveMidi message;
        while (player.liveQueue_.pop(message)) player.liveNotes_.handle(target, message);
    }
    SongStream::fill(player.stream_.get(), dest, n);
}

void Player::jackRate(void* context, int rate) { static_cast<SongStream*>(context)->setRate(rate); }

void Player::jackMidi(void* context, const std::uint8_t* message, std::size_t size) {
    Player& player = *static_cast<Player*>(context);
    Engine& engine = player.stream_->engine();
    player.beginLive(engine);
    LiveTarget target{engine, *player.liveTables_};
    player.liveNotes_.handle(target, message, size);
}

bool Player::start(std::string& error) {
    // The sequencer starts filling liveQueue_ before the output begins draining it.
    if (live_) live_->start(liveQueue_);
    if (jack_) return jack_->start(error);
    output_.startStreaming();
    return true;
}

void Player::stop() {
    if (live_) live_->stop();
    // JACK is stopped first, so no process cycle renders while the stream stops, and no lock is
    // needed.
    if (jack_) {
        jack_->stop();
        stream_->stop();
        return;
    }
    // The lock each streaming pass holds makes the stop fall between two passes.
    std::lock_guard<std::mutex> guard(output_.lock);
    stream_->stop();
}

}  // namespace tessera
