// Sidechain ducking: one gain update per block from the detector's mean absolute level.
#include "dsp/ducker.h"

#include <cmath>

#include "common/constants.h"

namespace tessera {

// The detector compares level x gain, the level the input would have after ducking, with
// the threshold: the gain falls by attackStep per block while that is above it and
// otherwise climbs back by releaseStep, clamped to 0..1. The curve runs linearly from the
// old gain towards the new one, which it reaches at the first sample of the next block.
void Ducker::process(const float* input, float* curve) {
    const float g = gain;

    double sum = 0.0;
    for (int i = 0; i < kBlockSize; ++i) sum += std::fabs(double(input[i]));
    const double level = sum * kInvBlockSize;

    if (level * g > threshold) {
        const double lowered = double(g) - attackStep;
        gain = lowered <= 0.0 ? 0.0f : float(lowered);
    } else if (g < 1.0f) {
        const double raised = double(g) + releaseStep;
        gain = raised >= 1.0 ? 1.0f : float(raised);
    }

    const double delta = double(gain) - g;
    for (int i = 0; i < kBlockSize; ++i) curve[i] = float(double(g) + delta * i / 64);
}

}  // namespace tessera
