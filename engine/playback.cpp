// The recipe that prepares an engine to play a song.
#include "engine/playback.h"

#include "engine/synth.h"

namespace tessera {

void prepareToPlay(Synth& synth, const std::uint8_t* image, std::size_t size) {
    synth.random.setSeed(1);
    synth.loadSong(image, size);
    synth.sequencer.rewind();
}

}  // namespace tessera
