// The player: an engine, the 16-bit hand-out of its blocks and the audio output that
// streams them, wired together. The engine knows nothing of the device; this is the one
// place where the two meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_output.h"
#include "engine/pcm_frames.h"
#include "engine/synth.h"

namespace tessera {

class Player {
public:
    // Builds the engine and binds the output to its frames; opens no device.
    Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Opens the default ALSA device; on failure false and one line in error.
    bool openDefaultDevice(std::string& error) { return output_.open(error); }
    // Uses the given device instead (tests, other backends).
    void openDevice(std::unique_ptr<AudioDevice> device) { output_.open(std::move(device)); }

    // Prepares the engine to play the song (prepareToPlay). Before start.
    void load(const std::uint8_t* image, std::size_t size);
    // Clears the device buffer and starts the streaming thread, which renders the song
    // from its first tick. Once.
    void start() { output_.startStreaming(); }
    // Stops the song and silences every voice, between two passes of the streaming thread.
    void stop();

    Synth& engine() { return *engine_; }
    AudioOutput& output() { return output_; }

private:
    std::unique_ptr<Synth> engine_;
    PcmFrames frames_;
    AudioOutput output_;
};

}  // namespace tessera
