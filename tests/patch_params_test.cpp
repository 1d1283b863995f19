// Patch parameters: the byte-to-setting table, the pitch and gate bytes read back from the
// stored row, the delay lengths, and the effects of the index order at load.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/synth.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

// Every fixture test reads and writes only this channel; RowAppliedInIndexOrder uses channel 3 of
// its own loaded engine instead.
constexpr int kChannel = 5;

// An engine with no song loaded; parameters are applied to it one by one.
class PatchParams : public ::testing::Test {
protected:
    // Each test gets a fresh engine, so settings applied in one test never carry into the next.
    void SetUp() override { synth = createSynth(); }

    Patch& patch() { return synth->channels[kChannel].patch; }
    // Writes only the sequencer's stored row, applying nothing; the pitch and gate tests depend on
    // applyPatchParam reading these stored bytes rather than its own value argument.
    void storeRow(int index, std::uint8_t v) { synth->sequencer.patchBytes[kChannel][index] = v; }
    // The index is narrowed to uint8_t, so the loop up to 255 in IndicesFrom62DoNothing reaches
    // every index a byte can hold.
    void apply(int index, std::uint8_t v) { synth->applyPatchParam(kChannel, std::uint8_t(index), v); }

    std::unique_ptr<Synth> synth;
};

// One table row: the byte index and value to apply, and a reader that pulls the resulting setting
// out of the engine or the channel's patch as a double.
struct SettingCase {
    const char* what;
    int index;
    std::uint8_t value;
    std::function<double(Synth&, Patch&)> read;
    // Exact cases widen the float first, so expected is written as double(1.07f) and not 1.07,
    // which differs from the float in its low bits.
    double expected;
    double tolerance;  // 0: the float must equal expected exactly
};

TEST_F(PatchParams, BytesGiveTheirSettings) {
    // pan(true) reads the channel's left gain and pan(false) its right; both are engine arrays, so
    // the Patch argument goes unused.
    const auto pan = [](bool left) {
        return [left](Synth& s, Patch&) { return double(left ? s.panLeft[kChannel] : s.panRight[kChannel]); };
    };
    // Indices 10 and 20 appear several times; each case overwrites what the one before it set for
    // that byte.
    const std::vector<SettingCase> cases = {
        {"shortest stage time", 3, 0, [](Synth&, Patch& p) { return double(p.ampEnv.delayTime); },
         double(1.07f), 0},
        {"time byte 127, 7.7 s", 5, 127, [](Synth&, Patch& p) { return double(p.ampEnv.decayTime); }, 5769.0,
         1.0},
        {"time byte 255", 15, 255, [](Synth&, Patch& p) { return double(p.filterEnv.releaseTime); }, 33.3e6,
         0.1e6},
        {"sustain level", 16, 96, [](Synth&, Patch& p) { return double(p.filterEnv.sustainLevel); }, 0.75, 0},
        {"gain at 0", 10, 0, [](Synth&, Patch& p) { return double(p.gain); }, 0.00999999, 1e-7},
        {"gain at 63", 10, 63, [](Synth&, Patch& p) { return double(p.gain); }, 0.8905, 1e-4},
        {"gain at 127", 10, 127, [](Synth&, Patch& p) { return double(p.gain); }, 2.574, 1e-3},
        {"high-pass at 0", 38, 0, [](Synth&, Patch& p) { return double(p.fx.highpassCutoff); }, 1.0, 0},
        {"low-pass at 0", 40, 0, [](Synth&, Patch& p) { return double(p.fx.lowpassCutoff); }, 0.0, 0},
        {"low-pass at 127", 40, 127, [](Synth&, Patch& p) { return double(p.fx.lowpassCutoff); }, 23740.77,
         0.01},
        {"high-pass damping at 0", 39, 0, [](Synth&, Patch& p) { return double(p.fx.highpassDamping); },
         double(1.4132135f), 0},
        {"low-pass damping at 128", 41, 128, [](Synth&, Patch& p) { return double(p.fx.lowpassDamping); },
         0.0, 0},
        {"glide time at 0", 32, 0, [](Synth&, Patch& p) { return double(p.glideTime); }, 5.0, 0},
        {"glide time at 255", 32, 255, [](Synth&, Patch& p) { return double(p.glideTime); }, 1280.0, 0},
        {"pan centre, left", 20, 64, pan(true), 0.5, 0},
        {"pan centre, right", 20, 64, pan(false), 0.5, 0},
        {"pan hard left, left", 20, 0, pan(true), 1.0, 0},
        {"pan hard left, right", 20, 0, pan(false), 0.0, 0},
        {"vibrato depth", 22, 64, [](Synth&, Patch& p) { return double(p.pitchMod.depth); }, 16.0, 0},
        {"vibrato rate, one block", 23, 128, [](Synth&, Patch& p) { return double(p.pitchMod.rate); },
         double(0.0013333333f), 0},
        {"unison spread", 30, 32, [](Synth&, Patch& p) { return double(p.unisonSpread); }, 0.5, 0},
        {"drive bypass", 35, 0, [](Synth&, Patch& p) { return double(p.fx.drive); }, 1.0, 0},
        {"drive full", 35, 128, [](Synth&, Patch& p) { return double(p.fx.drive); }, 11.0, 0},
        {"phaser rate", 36, 128, [](Synth&, Patch& p) { return double(p.fx.phaserRate); }, double(1.2271846f),
         0},
        {"unison count keeps the byte", 28, 200, [](Synth&, Patch& p) { return double(p.unisonCount); }, 200,
         0},
        {"filter type", 19, 7, [](Synth&, Patch& p) { return double(byteOf(p.filterType)); }, 7, 0},
        {"reverb send", 42, 32, [](Synth& s, Patch&) { return double(s.reverbSend[kChannel]); }, 0.25, 0},
        {"duck target", 44, 3, [](Synth& s, Patch&) { return double(s.duckTarget[kChannel]); }, 3, 0},
        {"delay feedback", 48, 64, [](Synth& s, Patch&) { return double(s.delayRight[kChannel].feedback); },
         0.5, 0},
        {"sustain hold", 9, 2, [](Synth&, Patch& p) { return double(p.ampEnv.sustainHold); }, 1, 0},
        {"glide off", 31, 0, [](Synth&, Patch& p) { return double(p.glide); }, 0, 0},
    };
    // All cases run on one engine with no reset between them, in table order.
    for (const SettingCase& c : cases) {
        apply(c.index, c.value);
        const double got = c.read(*synth, patch());
        // A tolerance of exactly 0 picks EXPECT_EQ; "gain at 63", for example, takes the
        // EXPECT_NEAR branch, checking 0.8905 within 1e-4.
        if (c.tolerance == 0)
            EXPECT_EQ(got, c.expected) << c.what;
        else
            EXPECT_NEAR(got, c.expected, c.tolerance) << c.what;
    }
}

// patchPitch is called as a free function, so this checks only the byte arithmetic, with no stored
// row involved.
TEST_F(PatchParams, PitchOffsetFromSignedBytes) {
    struct Case {
        std::uint8_t octave, semitone, fine;
        float expected;
    };
    // Traced: {2, 3, 1} gives 2 * 12 + 3 + 1/15 = 27.066667, one fine step being 1/15 semitone as
    // {0, 0, 15} shows; {1, 255, 0} gives 12 - 1 = 11.
    const Case cases[] = {
        {255, 0, 0, -12.0f},                          // 255 counts as -1
        {127, 0, 0, -1548.0f},                        // 127 counts as -129, not 127
        {128, 0, 0, -1536.0f},     {0, 0, 15, 1.0f},  // fifteen fine steps are exactly one semitone
        {0, 0, 255, -0.06666667f}, {1, 255, 0, 11.0f}, {2, 3, 1, 27.066667f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patchPitch(c.octave, c.semitone, c.fine), c.expected)
            << int(c.octave) << " " << int(c.semitone) << " " << int(c.fine);
    }
}

// A change of one pitch byte combines with the other two as stored in the row, never
// with values earlier changes gave them.
TEST_F(PatchParams, PitchChangesReadTheStoredRow) {
    // The stored row holds octave 1, semitone 0 and fine 0 in bytes 25, 26 and 27.
    storeRow(25, 1);
    storeRow(26, 0);
    storeRow(27, 0);
    // Semitone 2 combines with the stored octave 1: 12 + 2 = 14.
    apply(26, 2);
    EXPECT_EQ(patch().pitchOffset, 14.0f);
    apply(27, 15);  // the stored semitone byte is still 0
    // Fine 15 is one semitone, added to stored octave 1 and stored semitone 0: 12 + 1 = 13, so the
    // 2 applied before is gone.
    EXPECT_EQ(patch().pitchOffset, 13.0f);
    // Octave 255 counts as -1 and the stored semitone and fine are both 0, so -12; the fine 15
    // applied earlier is gone too.
    apply(25, 255);
    EXPECT_EQ(patch().pitchOffset, -12.0f);
}

// Bytes 50 to 53 hold 32 step bits, read most significant bit first: 0x80 in byte 50 is step 0,
// 0x01 there step 7, 0x10 in byte 52 step 16 + 3 = 19.
TEST_F(PatchParams, GateStepsComeFromTheStoredBytes) {
    struct Case {
        std::uint8_t b50, b51, b52, b53;
        std::vector<int> onSteps;
    };
    const Case cases[] = {
        {255, 255, 255, 255, {}},  // empty list: all 32 steps on
        {128, 0, 0, 0, {0}},
        {0x01, 0x80, 0x00, 0x01, {7, 8, 31}},
        {0, 0, 0x10, 0, {19}},
    };
    for (const Case& c : cases) {
        storeRow(50, c.b50);
        storeRow(51, c.b51);
        storeRow(52, c.b52);
        storeRow(53, c.b53);
        // Applying index 52 recomputes all 32 steps from the four stored bytes; the 0xAA passed in
        // would otherwise turn on steps 16, 18, 20 and so on.
        apply(52, 0xAA);  // the event's value is not used
        for (int k = 0; k < 32; ++k) {
            // An empty onSteps list means every step is on, matching the all-255 row; otherwise a
            // step is on only when listed.
            bool on = c.onSteps.empty();
            for (int s : c.onSteps) on = on || s == k;
            EXPECT_EQ(patch().gateSteps[k], on ? 1.0f : 0.0f) << "step " << k << " of " << int(c.b50);
        }
    }
}

TEST_F(PatchParams, DelayLengths) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        bool sync;
        float step;
        int index;
        std::uint8_t v;
        std::int32_t expected;
    };
    // Traced: unsynced byte 10 gives 10000; synced byte 3 times a 2400.5-sample step is 7201.5,
    // truncated to 7201; synced byte 10 at 3000 gives 30000.
    const Case cases[] = {
        {"thousands of samples", false, 3000, 45, 10, 10000},
        {"beyond the line, clamped", false, 0, 46, 241, kDelayCapacity},
        {"synced, no tempo", true, 0, 45, 10, 0},
        {"synced steps", true, 3000, 46, 10, 30000},
        {"synced, truncated", true, 2400.5f, 45, 3, 7201},
        {"synced, clamped", true, 3000, 45, 81, kDelayCapacity},
        {"synced, negative step", true, -100, 46, 5, 0},
        {"synced, undefined step", true, nan, 45, 5, 0},
    };
    for (const Case& c : cases) {
        // Sync and the step length are set before the length byte because the length is computed
        // when that byte is applied.
        apply(49, c.sync ? 1 : 0);
        synth->stepSamples = c.step;
        apply(c.index, c.v);
        // Index 45 sets the left line's length, 46 the right's.
        const DelayLine& line = c.index == 45 ? synth->delayLeft[kChannel] : synth->delayRight[kChannel];
        EXPECT_EQ(line.length, c.expected) << c.what;
    }
}

// Byte 11 sets the filter envelope's delay and byte 4 the amp attack; applying byte 4 also zeroes
// that delay until byte 11 is applied again.
TEST_F(PatchParams, ByteFourClearsTheFilterDelayUntilByteEleven) {
    apply(11, 20);
    // An ASSERT, since without a nonzero delay here the clearing check after it would prove
    // nothing.
    ASSERT_GT(patch().filterEnv.delayTime, 1.0f);
    apply(4, 20);
    EXPECT_EQ(patch().filterEnv.delayTime, 0.0f);
    EXPECT_NEAR(patch().ampEnv.attackTime, 4.1406, 1e-4);  // blocks
    apply(11, 0);
    // Byte 11 at 0 gives the shortest stage time, the same 1.07 as the table's delay case.
    EXPECT_EQ(patch().filterEnv.delayTime, 1.07f);
}

// Indices 62 and above change nothing: neither the patch nor any per-channel engine setting.
TEST_F(PatchParams, IndicesFrom62DoNothing) {
    // Every index below kPatchBytes is applied first with varied values (37 * k + 11, wrapping in
    // uint8_t), so the snapshot does not hold bare defaults.
    for (int k = 0; k < kPatchBytes; ++k) apply(k, std::uint8_t(37 * k + 11));
    // A raw byte copy of the Patch and the per-channel engine fields, so padding and NaN fields
    // also compare byte for byte.
    const auto snapshot = [this] {
        std::vector<unsigned char> bytes;
        const auto add = [&bytes](const void* p, std::size_t n) {
            const auto* b = static_cast<const unsigned char*>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        add(&patch(), sizeof(Patch));
        add(&synth->panLeft[kChannel], sizeof(float));
        add(&synth->panRight[kChannel], sizeof(float));
        add(&synth->reverbSend[kChannel], sizeof(float));
        add(&synth->duckSend[kChannel], sizeof(float));
        add(&synth->duckTarget[kChannel], sizeof(std::int32_t));
        add(&synth->delaySync[kChannel], 1);
        // Only each delay line's length and feedback enter the snapshot.
        for (const DelayLine* line : {&synth->delayLeft[kChannel], &synth->delayRight[kChannel]}) {
            add(&line->length, sizeof(line->length));
            add(&line->feedback, sizeof(line->feedback));
        }
        return bytes;
    };
    const auto before = snapshot();
    // 194 indices times four values: 776 applies, none of which may change a byte.
    for (int index = 62; index <= 255; ++index)
        for (std::uint8_t v : {0, 1, 127, 255}) apply(index, v);
    EXPECT_EQ(snapshot(), before);
}

// A song row is applied in index order: bytes 45 and 46 come before the sync flag of
// byte 49, byte 11 after the clearing of byte 4, and the pitch bytes end up combined.
TEST(PatchLoad, RowAppliedInIndexOrder) {
    // Every channel's waveform byte is set to noise so that loading needs no tables.
    auto image = testing_support::emptyImage();
    for (int c = 0; c < kChannels; ++c)
        image[c * kPatchBytes + patch::Waveform] = byteOf(WaveformKind::Noise);  // no tables
    // Channel 3's row starts at 3 * kPatchBytes in the image.
    std::uint8_t* row = image.data() + 3 * kPatchBytes;
    // Bytes 45 and 46 come before sync byte 49, so they count unsynced: 10 gives 10000 samples, 2
    // gives 2000.
    row[45] = 10;
    row[46] = 2;
    row[49] = 1;
    // Byte 4 clears the filter delay, then byte 11 sets it, so the delay ends up 16.0227 blocks,
    // not 0.
    row[4] = 30;
    row[11] = 40;
    // Octave 1, semitone 255 counting as -1 and fine 15 as +1: 12 - 1 + 1 = 12.
    row[25] = 1;
    row[26] = 255;
    row[27] = 15;
    // 0xF0 with bytes 51 to 53 left zero turns on steps 0 to 3 only.
    row[50] = 0xF0;
    // Zero bytes for unison count, spread and glide show that the load replaces the constructor's
    // defaults.
    row[28] = 0;
    row[30] = 0;
    row[31] = 0;

    auto synth = testing_support::loadedEngine(image);
    const Patch& p = synth->channels[3].patch;
    EXPECT_EQ(synth->delayLeft[3].length, 10000);
    EXPECT_EQ(synth->delayRight[3].length, 2000);
    EXPECT_EQ(synth->delaySync[3], 1);
    EXPECT_NEAR(p.filterEnv.delayTime, 16.0227, 1e-4);  // blocks
    EXPECT_EQ(p.pitchOffset, 12.0f);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(p.gateSteps[k], k < 4 ? 1.0f : 0.0f) << k;
    // Every constructor default is overwritten by the row.
    EXPECT_EQ(p.unisonCount, 0);
    EXPECT_EQ(p.unisonSpread, 0.0f);
    EXPECT_FALSE(p.glide);

    // From now on the flag counts: a change of byte 45 is in sequencer steps, and with
    // no tempo set a step is 0 samples.
    synth->applyPatchParam(3, 45, 10);
    // Ten steps of 0 samples give 0, where the same byte gave 10000 at load.
    EXPECT_EQ(synth->delayLeft[3].length, 0);
}

}  // namespace
