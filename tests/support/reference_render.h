// The plain forms of the voice and channel renders, oscillator after oscillator and voice
// after voice: the references that the lockstep renders must match bit for bit.
#pragma once

namespace tessera {

struct BlockContext;
struct Channel;
struct Voice;

namespace testing_support {

// Voice::renderVoice with every oscillator through renderWavetable / renderNoise in turn.
void renderVoiceReference(Voice& voice, float* block, const BlockContext& context);

// Channel::renderChannel with the sounding voices rendered one by one through
// renderVoiceReference; returns the new active flag.
bool renderChannelReference(Channel& channel, float* block, const BlockContext& context);

}  // namespace testing_support

}  // namespace tessera
