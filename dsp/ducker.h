// Sidechain gain follower: measures a detector block and produces a gain curve for the
// channels that are ducked.
#pragma once

namespace tessera {

struct Ducker {
    float threshold = 1.0f;      // detector level above which the gain falls
    float attackStep = 0.01f;    // gain decrease per block while above the threshold
    float releaseStep = 0.001f;  // gain increase per block otherwise, up to 1
    float gain = 1.0f;           // current gain, 0..1

    // Updates the gain once from the 64 detector samples and writes the 64-sample curve
    // from the old gain toward the new one.
    void process(const float* input, float* curve);
};

}  // namespace tessera
