// The six-stage block-rate envelope: each stage a straight line covered in a given number
// of blocks.
#include "instrument/envelope.h"

#include <cmath>
#include <limits>

#include "instrument/patch.h"

namespace tessera {

namespace {

// Progress per step for a stage of the given length in blocks. A length of 0 gives an
// infinite rate, so the stage ends at its first step.
float rateFor(float time) {
    if (time == 0.0f) return std::numeric_limits<float>::infinity();
    return float(1.0 / double(time));
}

}  // namespace

void Envelope::reset() {
    level = 0.0f;
    holding = false;
    enterStage(Idle);
}

void Envelope::trigger() {
    level = 0.0f;
    holding = settings->sustainHold;
    enterStage(Delay);
}

void Envelope::release() {
    holding = false;
    enterStage(Release);
}

// Stage times and the sustain level are read here, at the stage entry, so a patch change
// reaches a running envelope at its next stage.
void Envelope::enterStage(std::int32_t s) {
    stage = s;
    progress = 0.0f;
    switch (s) {
    case Delay:
        startLevel = 0.0f;
        span = 0.0f;
        rate = rateFor(settings->delayTime);
        break;
    case Attack:
        // The one limited rate: an attack of a block or less completes in one step.
        startLevel = 0.0f;
        span = 1.0f;
        rate = settings->attackTime > 1.0f ? rateFor(settings->attackTime) : 1.0f;
        level = 0.0f;
        break;
    case Decay:
        startLevel = 1.0f;
        span = float(double(settings->sustainLevel) - 1.0);
        rate = rateFor(settings->decayTime);
        level = 1.0f;
        break;
    case Sustain:
        startLevel = settings->sustainLevel;
        span = 0.0f;
        rate = rateFor(settings->sustainTime);
        level = settings->sustainLevel;
        break;
    case Release:
        // From wherever the level stands, down to 0.
        startLevel = level;
        span = -level;
        rate = rateFor(settings->releaseTime);
        break;
    default:
        startLevel = 0.0f;
        span = 0.0f;
        rate = 0.0f;
        level = 0.0f;
        break;
    }
}

// progress accumulates in single precision; a stage ends at the first step on which it
// reaches 1, and that step already returns the next stage's start level.
float Envelope::step() {
    if (stage == Idle) return 0.0f;

    progress = float(double(progress) + rate);
    if (progress >= 1.0f) {
        if (holding && stage == Sustain) {
            rate = 0.0f;
            // A held sustain of length 0 would leave progress infinite and make
            // span x progress = 0 x inf; any finite value at or above 1 gives the same level.
            if (std::isinf(progress)) progress = 1.0f;
        } else {
            enterStage(stage + 1);
        }
    }
    level = float(double(span) * progress + startLevel);
    return level;
}

}  // namespace tessera
