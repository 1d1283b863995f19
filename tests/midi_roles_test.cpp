// Parts of imported MIDI files by role: where a part is folded when a file has more parts than
// a song has tracks, and attacks fitted to a part's notes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "song/midi_import.h"
#include "song/midi_roles.h"
#include "support/midi_file_writer.h"

namespace tessera {
namespace {

// --- folding rules, part against part

struct FoldCase {
    const char* name;
    FoldPart from;
    std::vector<FoldPart> others;
    const char* expected;  // instrument of the part it joins
    int expectedPitch;     // and its register, where two share an instrument
};

FoldPart piece(const char* name, std::size_t notes = 10) { return {name, "drums", 30, notes}; }
FoldPart melodic(const char* name, const char* family, int pitch, std::size_t notes = 10) {
    return {name, family, pitch, notes};
}

const FoldCase kFoldCases[] = {
    {"crash_joins_the_ride_not_the_busier_snare",
     piece("crash", 1),
     {piece("snare", 500), piece("ride"), piece("tom")},
     "ride",
     30},
    {"crash_without_a_ride_joins_another_cymbal",
     piece("crash", 1),
     {piece("snare", 500), piece("kick", 400), piece("closed-hat", 3)},
     "closed-hat",
     30},
    {"open_hat_joins_the_closed_hat_before_the_ride",
     piece("open-hat", 1),
     {piece("ride", 500), piece("closed-hat", 2)},
     "closed-hat",
     30},
    {"tom_joins_the_snare_before_the_kick",
     piece("tom", 1),
     {piece("kick", 500), piece("snare", 2), piece("crash", 900)},
     "snare",
     30},
    {"kick_joins_the_tom_before_the_snare",
     piece("kick", 1),
     {piece("snare", 500), piece("tom", 2)},
     "tom",
     30},
    {"a_cymbal_joins_a_drum_before_any_melodic_part",
     piece("ride", 1),
     {melodic("glass-pad", "synth pad", 60, 900), piece("kick", 2)},
     "kick",
     30},
    {"reverse_cymbal_program_joins_the_kits_crash_not_a_pad",
     melodic("crash", "drums", 60, 1),
     {melodic("warm-pad", "synth pad", 60, 900), piece("crash", 2), piece("snare", 800)},
     "crash",
     30},
    {"melodic_part_joins_the_nearest_family",
     melodic("strings", "strings", 60, 1),
     {melodic("grand-piano", "keys", 60, 900), melodic("choir", "choir", 60, 2),
      melodic("brass", "brass", 60, 900), piece("snare", 900)},
     "choir",
     60},
    {"melodic_part_joins_the_nearest_register_within_a_family",
     melodic("strings", "strings", 70, 1),
     {melodic("strings", "strings", 40, 900), melodic("strings", "strings", 72, 2)},
     "strings",
     72},
    {"of_two_equally_near_the_busier",
     piece("open-hat", 1),
     {piece("closed-hat", 5), piece("closed-hat", 50), piece("closed-hat", 7)},
     "closed-hat",
     30},
};

class FoldRule : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldRule, JoinsTheNearestPartOfItsKind) {
    const FoldCase& c = GetParam();
    std::vector<FoldPart> parts = c.others;
    parts.push_back(c.from);
    const std::size_t target = foldTarget(parts.size() - 1, parts.data(), parts.size());
    ASSERT_LT(target, parts.size() - 1);
    EXPECT_EQ(parts[target].instrument, c.expected);
    EXPECT_EQ(parts[target].pitch, c.expectedPitch);
    if (std::string(c.name) == "of_two_equally_near_the_busier") {
        EXPECT_EQ(parts[target].notes, 50u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldRule, ::testing::ValuesIn(kFoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FoldRule, ALonePartHasNowhereToGo) {
    const FoldPart only = piece("kick");
    EXPECT_EQ(foldTarget(0, &only, 1), 1u);
}

// --- attacks fitted to the notes

TEST(RoleAttack, ShortNotesGetAnAttackWithinAQuarterOfTheNoteAndLongNotesKeepTheirs) {
    struct Case {
        int attack;
        double note;
        bool kept;
    };
    // warm-pad's attack (96: about 0.94 s) on eighth notes of 0.245 s, strings' (80) on a
    // 0.3 s note, and both on notes of two seconds; an instant attack always stays.
    for (const Case c : {Case{96, 0.245, false}, Case{80, 0.3, false}, Case{96, 4.0, true},
                         Case{80, 2.0, true}, Case{0, 0.01, true}}) {
        const int fitted = attackForNotes(c.attack, c.note);
        SCOPED_TRACE("attack " + std::to_string(c.attack) + " on " + std::to_string(c.note) + " s");
        if (c.kept) {
            EXPECT_EQ(fitted, c.attack);
        } else {
            EXPECT_LT(fitted, c.attack);
            EXPECT_LE(envelopeSeconds(fitted), c.note / 4.0);
            EXPECT_GT(envelopeSeconds(fitted + 1), c.note / 4.0) << "no shorter than it must be";
        }
    }
    EXPECT_NEAR(envelopeSeconds(96), 0.94, 0.01);
}

// --- the import: folds named in the warnings, short notes on a slow instrument

using midi_file::Bytes;

// A format 0 file at 96 ticks per quarter from (delta, event) pairs.
Bytes formatZero(const std::vector<std::pair<std::uint32_t, Bytes>>& events) {
    Bytes body;
    for (const auto& [delta, event] : events) {
        midi_file::putVarLen(body, delta);
        body.insert(body.end(), event.begin(), event.end());
    }
    return midi_file::midiFile(0, 96, {midi_file::trackChunk(body)});
}

// Appends `count` notes of `key` on a channel, each `length` ticks long.
void strike(std::vector<std::pair<std::uint32_t, Bytes>>& events, int channel, int key, int count,
            std::uint32_t length = 24) {
    for (int k = 0; k < count; ++k) {
        events.push_back({0, {std::uint8_t(0x90 | channel), std::uint8_t(key), 100}});
        events.push_back({length, {std::uint8_t(0x80 | channel), std::uint8_t(key), 0}});
    }
}

MidiImport imported(const Bytes& file) {
    MidiImport result;
    std::string error;
    EXPECT_TRUE(importMidi(file.data(), file.size(), "roles.mid", result, error)) << error;
    return result;
}

bool warns(const MidiImport& r, const std::string& text) {
    for (const std::string& w : r.warnings) {
        if (w.find(text) != std::string::npos) return true;
    }
    return false;
}

// Fifteen busy melodic channels (one program each, none near the cymbals) and a kit whose
// crash plays once: nineteen parts for sixteen tracks.
std::vector<std::pair<std::uint32_t, Bytes>> crowded(const std::vector<std::pair<int, int>>& kit) {
    std::vector<std::pair<std::uint32_t, Bytes>> events;
    const int programs[15] = {0, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 8, 4, 33, 57};
    int channel = 0;
    for (const int program : programs) {
        if (channel == 9) ++channel;
        events.push_back({0, {std::uint8_t(0xC0 | channel), std::uint8_t(program)}});
        strike(events, channel, 60, 20);
        ++channel;
    }
    for (const auto& [key, count] : kit) strike(events, 9, key, count);
    return events;
}

TEST(RoleFolding, TheImportFoldsACrashOntoACymbalAndNamesWhatWentWhere) {
    // Kick, snare (the busiest piece), closed hat and a crash struck once: the crash joins
    // the hat, not the busier snare.
    const MidiImport r = imported(formatZero(crowded({{36, 6}, {38, 12}, {42, 3}, {49, 1}})));
    EXPECT_TRUE(
        warns(r,
              "MIDI channel 10, kit notes 49 (crash, 1 note) now plays on MIDI channel 10, kit notes 42 "
              "(closed-hat)"))
        << (r.warnings.empty() ? "" : r.warnings.front());
    EXPECT_FALSE(warns(r, "kit notes 49 (crash, 1 note) now plays on MIDI channel 10, kit notes 38"));
}

TEST(RoleFolding, AReverseCymbalProgramJoinsTheKitsCrash) {
    // Program 119 (reverse cymbal, played by the crash) with a single note on channel 16,
    // beside a kit with a crash.
    std::vector<std::pair<std::uint32_t, Bytes>> events = crowded({{36, 6}, {38, 12}, {49, 4}});
    events.push_back({0, {0xCF, 119}});
    strike(events, 15, 60, 1);
    const MidiImport r = imported(formatZero(events));
    EXPECT_TRUE(warns(r,
                      "MIDI channel 16, program 119 (percussive) (crash, 1 note) now plays on MIDI "
                      "channel 10, kit notes 49 (crash)"))
        << (r.warnings.empty() ? "" : r.warnings.front());
}

TEST(RoleAttack, AFastLineOnASlowPadProgramOpensWithinItsNotes) {
    // Synth strings (program 50, the warm pad) in sixteenths at 120 bpm, and the same program
    // held for four bars: only the fast line gets a shorter attack.
    for (const auto& [length, shortened] : {std::pair{24u, true}, std::pair{1536u, false}}) {
        std::vector<std::pair<std::uint32_t, Bytes>> events{{0, {0xC0, 50}}};
        strike(events, 0, 60, 8, length);
        const MidiImport r = imported(formatZero(events));
        const std::size_t head = r.text.find("use warm-pad");
        ASSERT_NE(head, std::string::npos);
        const std::string line = r.text.substr(head, r.text.find('\n', head) - head);
        EXPECT_EQ(line.find("amp-attack") != std::string::npos, shortened) << line;
        EXPECT_EQ(line.find("filter-attack") != std::string::npos, shortened) << line;
    }
}

}  // namespace
}  // namespace tessera
