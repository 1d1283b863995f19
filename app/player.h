// The player: the song stream and the audio output that plays it, wired together. The engine
// knows nothing of the device; this is the one place where the two meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/song_stream.h"
#include "audio/audio_output.h"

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

    // Prepares the song's engine as the settings ask (see SongStream). Before start.
    void load(const StreamSettings& settings, std::vector<std::uint8_t> image);
    // Clears the device buffer and starts the streaming thread, which hands out the song from
    // the start position. Once, after load.
    void start();
    // Stops the song and silences every voice, between two passes of the streaming thread.
    void stop();

    SongStream& stream() { return *stream_; }
    AudioOutput& output() { return output_; }

private:
    std::unique_ptr<SongStream> stream_;
    AudioOutput output_;
};

}  // namespace tessera
