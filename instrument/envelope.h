// Six-stage envelope (delay, attack, decay, sustain, release, idle), stepped once per block.
#pragma once

#include <cstdint>

namespace tessera {

struct EnvelopeSettings;

struct Envelope {
    enum Stage : std::int32_t { Delay = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4, Idle = 5 };

    const EnvelopeSettings* settings = nullptr;  // bound once when the voice is initialised
    std::int32_t stage = Idle;
    bool holding = false;     // sustain holds until release
    float startLevel = 0.0f;  // level at the beginning of the stage
    float span = 0.0f;        // level change over the whole stage
    float progress = 0.0f;    // 0 at the stage start; the stage ends at 1
    float rate = 0.0f;        // progress per step
    float level = 0.0f;       // current output level

    void reset();
    void trigger();
    void release();
    // Advances one block and returns the level.
    float step();
    bool isActive() const { return stage != Idle; }
    void enterStage(std::int32_t s);
};

}  // namespace tessera
