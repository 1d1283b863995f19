// An instrument channel: round-robin voice allocation, the note-to-voice table, legato
// glides, and the block render of its voices through the effect chain.
#include "instrument/channel.h"

#include "dsp/biquad_lockstep.h"

namespace tessera {

Channel::Channel() {
    patch = Patch{};
    patch.unisonSpread = 0.2f;
    patch.unisonMode = 0;
    patch.glideTime = 50.0f;
    patch.glide = true;
    patch.unisonCount = 1;
    patch.fx.drive = 1.0f;
    // The bank is unwritten (zero), so the table for any frequency is its first, which the
    // voices are given without reading the bank: its pages stay untouched.
    for (Voice& v : voices) v.initVoice(patch, bank, bank.tables[0]);
    nextVoice = 0;
    for (std::int32_t& entry : noteVoice) entry = -1;
    active = false;
}

void Channel::useBank(const WaveTableBank& tables) {
    for (Voice& v : voices) v.useBank(tables);
}

void Channel::noteOn(std::int32_t note, float velocity, Random& random) {
    // Legato: the most recent voice, held at its sustain, glides to the new note.
    Voice& last = voices[nextVoice];
    if (patch.glide && last.ampEnv.holding) {
        noteVoice[last.note] = -1;
        last.setNote(note);
        noteVoice[note] = nextVoice;
        return;
    }

    if (noteVoice[note] != -1) voices[noteVoice[note]].release();

    // The first idle voice after the most recent one; if all 16 sound, the search comes
    // back round and the most recent voice is taken again.
    for (int tries = 0; tries < kVoices; ++tries) {
        nextVoice = (nextVoice + 1) % kVoices;
        if (!voices[nextVoice].ampEnv.isActive()) break;
    }
    Voice& v = voices[nextVoice];
    v.setNote(note);
    v.noteStart(velocity, random);
    noteVoice[note] = nextVoice;
    active = true;
}

void Channel::noteOff(std::int32_t note) {
    if (noteVoice[note] == -1) return;
    voices[noteVoice[note]].release();
    noteVoice[note] = -1;
}

// The sounding voices' oscillators render first, each into a block of its own, in voice
// order (so the noise oscillators draw their random values in the order of a voice-by-voice
// render); then their filters run together in lockstep, and the filtered blocks are added
// into the channel's block in voice order.
bool Channel::renderChannel(float* block, const BlockContext& context) {
    prepareBlock(context.stepSamples);
    return renderPrepared(block, context.random);
}

void Channel::prepareBlock(float stepSamples) {
    sounding = 0;
    for (int v = 0; v < kVoices; ++v) {
        if (!voices[v].ampEnv.isActive()) continue;
        soundingVoices[sounding] = v;
        soundingTargets[sounding] = voices[v].stepControls(stepSamples);
        ++sounding;  // counts even if the envelope ends during this block
    }
}

int Channel::noiseDraws() const {
    int draws = 0;
    for (int k = 0; k < sounding; ++k) draws += voices[soundingVoices[k]].noiseDraws();
    return draws;
}

bool Channel::renderPrepared(float* block, Random& random) {
    if (renderVoices(block, random)) fx.process(block, patch.fx);
    return active;
}

bool Channel::renderVoices(float* block, Random& random) {
    for (int i = 0; i < kBlockSize; ++i) block[i] = 0.0f;
    float voiceBlocks[kVoices][kBlockSize];
    float* rows[kVoices];
    Biquad* filters[kVoices];
    for (int k = 0; k < sounding; ++k) {
        Voice& v = voices[soundingVoices[k]];
        rows[k] = voiceBlocks[k];
        filters[k] = &v.filter;
        v.renderOscillators(rows[k], soundingTargets[k], random);
    }
    processLockstep(filters, rows, sounding);
    for (int v = 0; v < sounding; ++v) {
        for (int i = 0; i < kBlockSize; ++i) block[i] = float(double(block[i]) + rows[v][i]);
    }
    active = sounding > 0;
    return active;
}

void Channel::killAll() {
    for (Voice& v : voices) v.kill();
}

void Channel::silenceAfterFault() {
    for (Voice& v : voices) {
        v.kill();
        v.filter.clearHistory();
    }
    fx.clearHistory();
    active = false;
}

}  // namespace tessera
