// The player's wiring: the output's frame callback pulls the song stream's 16-bit frames, and a
// stop waits for the lock that each streaming pass holds.
#include "app/player.h"

#include <mutex>

#include "audio/alsa_device.h"

namespace tessera {

bool Player::openDevice(const std::string& name, std::string& error) {
    auto device = openAlsaDevice(name, error);
    if (!device) return false;
    output_.open(std::move(device));
    return true;
}

void Player::load(const StreamSettings& settings, std::vector<std::uint8_t> image) {
    stream_ = std::make_unique<SongStream>(settings, std::move(image));
    output_.bind(stream_.get(), SongStream::fill, nullptr);
}

void Player::start() { output_.startStreaming(); }

void Player::stop() {
    std::lock_guard<std::mutex> guard(output_.lock);
    stream_->stop();
}

}  // namespace tessera
