// A unison oscillator and its two block renderers: the wavetable reader and the linear
// noise. Both add into the block and ramp their amplitude across it (unison.h renders a
// voice's oscillators together).
#pragma once

namespace tessera {

class Random;
struct WaveTable;
struct WaveTableBank;

struct UnisonOsc {
    float phase = 0.0f;       // read position in the table, in samples
    float amp = 0.0f;         // amplitude reached at the end of the last block
    float noisePos = 0.0f;    // position in the current noise segment, 0..1
    float noiseStart = 0.0f;  // noise line value at noisePos 0
    float noiseSlope = 0.0f;  // noise line change over a whole segment
    const WaveTableBank* bank = nullptr;
    const WaveTable* table = nullptr;
};

// Adds 64 samples of osc's table read at frequency Hz; amp ramps to target.
void renderWavetable(UnisonOsc& osc, float* block, float target, float frequency, float gain);
// Adds 64 samples of random line segments, frequency segments per second; amp ramps to target.
// Each segment end draws one number from random.
void renderNoise(UnisonOsc& osc, float* block, float target, float frequency, float gain, Random& random);
// How many numbers the next renderNoise of osc at frequency draws (its segment ends in the
// block); the draws depend only on the position and the rate, not on the numbers drawn.
int noiseDraws(const UnisonOsc& osc, float frequency);

}  // namespace tessera
