// Roles of imported MIDI parts: attacks fitted to the notes, the level of each instrument in a
// General MIDI mix, and the distances that decide where a part is folded.
#include "song/midi_roles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace tessera {

namespace {

// Drum pieces of one kind, placed so that neighbours sound alike: a hat that closes is nearest
// the open one, a ride nearest a crash; a tom nearest the snare, then the kick.
struct PieceKind {
    const char* piece;
    int kind;  // 0 cymbal, 1 drum
    int place;
};
constexpr PieceKind kPieces[] = {
    {"closed-hat", 0, 0}, {"open-hat", 0, 1}, {"ride", 0, 3},  {"crash", 0, 4},
    {"kick", 1, 0},       {"tom", 1, 2},      {"snare", 1, 3},
};

const PieceKind* pieceKind(std::string_view name) {
    for (const PieceKind& p : kPieces) {
        if (name == p.piece) return &p;
    }
    return nullptr;
}

// Melodic families in an order where neighbours sound alike.
constexpr std::string_view kFamilyOrder[] = {"keys",  "organ", "bells", "guitar", "bass",       "strings",
                                             "choir", "brass", "reed",  "pipe",   "synth lead", "synth pad"};

int familyPlace(std::string_view family) {
    for (std::size_t k = 0; k < std::size(kFamilyOrder); ++k) {
        if (family == kFamilyOrder[k]) return int(k);
    }
    return int(std::size(kFamilyOrder));
}

// dB added to each instrument's library level in an imported General MIDI mix, and to each
// program's on top, fitted so that each part's level (and with it its level relative to the mix,
// and the mix's loudness) comes near a General MIDI player's. Measured with scripts/midi-balance.sh (each
// part rendered alone against FluidSynth with the FluidR3 General MIDI font, over the planetblupi files).
// The kit is fitted as one part; the closed hat is 1 dB less down and the open hat keeps its
// library level, so that the sparsest piece (an open hat struck now and then) is clearly heard.
constexpr std::pair<std::string_view, double> kInstrumentTrims[] = {
    {"bells", -3.1},       {"brass", -0.5},          {"choir", 5.2},
    {"clean-guitar", 5.0}, {"electric-piano", -5.1}, {"finger-bass", -0.8},
    {"grand-piano", 0.0},  {"harp", -0.3},           {"kick", -5.5},
    {"snare", -5.5},       {"closed-hat", -4.5},     {"open-hat", 0.0},
    {"tom", -5.5},         {"crash", -5.5},          {"ride", -5.5},
    {"marimba", -5.8},     {"organ", -3.1},          {"pizzicato", 7.1},
    {"saw-lead", 15.2},    {"square-lead", 19.2},    {"strings", 2.0},
    {"synth-bass", -1.0},  {"warm-pad", 11.8},
};
constexpr double kMostTrimDb = 6.0;

// Program 88 (new age pad) stays at the warm pad's level: the level it would match FluidSynth's
// at, 6 dB up, overloads the 16-bit output in two files of the set.
constexpr std::pair<int, double> kProgramTrims[] = {
    {5, 3.4},   {7, -4.2},  {11, -4.0}, {12, 4.1}, {17, -1.3}, {27, 10.5}, {28, -1.8}, {33, 2.9}, {35, 7.1},
    {36, -5.2}, {37, -2.8}, {45, 2.1},  {51, 1.0}, {53, 1.5},  {80, 5.7},  {81, 6.3},  {87, 2.8}, {115, -7.6},
};

}  // namespace

double envelopeSeconds(int byte) {
    return std::pow(double(1.0700000524520874), double(byte + 1)) * 64.0 / 48000.0;
}

int attackForNotes(int attackByte, double noteSeconds) {
    int byte = attackByte;
    while (byte > 0 && envelopeSeconds(byte) > noteSeconds / 4.0) --byte;
    return byte;
}

double roleTrimDb(std::string_view instrument, int program) {
    double trim = 0.0;
    for (const auto& [name, dB] : kInstrumentTrims) {
        if (name == instrument) trim += dB;
    }
    for (const auto& [number, dB] : kProgramTrims) {
        if (number == program) trim += dB;
    }
    // No more than 6 dB up: the synth leads and pads FluidSynth plays 15 to 25 dB louder
    // overload the 16-bit output later in their files at that level.
    return std::min(trim, kMostTrimDb);
}

long foldDistance(const FoldPart& from, const FoldPart& to) {
    const PieceKind* a = pieceKind(from.instrument);
    const PieceKind* b = pieceKind(to.instrument);
    if ((a == nullptr) != (b == nullptr)) return 1000000;  // a drum piece and a melodic part
    if (a != nullptr) {
        if (a->kind != b->kind) return 10000;
        return 100 * std::abs(a->place - b->place);
    }
    const long family = std::abs(familyPlace(from.family) - familyPlace(to.family));
    const long same = from.instrument == to.instrument ? 0 : 1;
    return 1000 * family + 100 * same + std::min(99, std::abs(from.pitch - to.pitch));
}

std::size_t foldTarget(std::size_t from, const FoldPart* parts, std::size_t count) {
    std::size_t best = count;
    for (std::size_t k = 0; k < count; ++k) {
        if (k == from) continue;
        if (best == count) {
            best = k;
            continue;
        }
        const long distance = foldDistance(parts[from], parts[k]);
        const long bestDistance = foldDistance(parts[from], parts[best]);
        if (distance < bestDistance || (distance == bestDistance && parts[k].notes > parts[best].notes))
            best = k;
    }
    return best;
}

}  // namespace tessera
