// The player's wiring: the output's frame callback pulls the engine's 16-bit frames, and a
// stop waits for the lock that each streaming pass holds.
#include "app/player.h"

#include <mutex>

#include "engine/playback.h"

namespace tessera {

namespace {

void fillFromEngine(void* frames, std::int16_t* dest, int n) {
    static_cast<PcmFrames*>(frames)->fill(dest, n);
}

}  // namespace

Player::Player() : engine_(createSynth()), frames_(*engine_) {
    output_.bind(&frames_, fillFromEngine, nullptr);
}

void Player::load(const std::uint8_t* image, std::size_t size) { prepareToPlay(*engine_, image, size); }

void Player::stop() {
    std::lock_guard<std::mutex> guard(output_.lock);
    engine_->stopAll();
}

}  // namespace tessera
