// Start of playback: the streaming output takes over and the song rewinds.
#include "engine/synth.h"

namespace tessera {

void Synth::start() { output.startStreaming(); }

}  // namespace tessera
