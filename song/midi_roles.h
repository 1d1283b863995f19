// How the MIDI import fits library instruments to the parts of a file by what each part does:
// attacks short enough for the part's notes, the level each instrument takes in a General MIDI
// mix, and which part another one joins when a file has more parts than a song has tracks.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessera {

// Seconds an envelope stage of patch byte v lasts (1.07^(v+1) blocks of 64 frames at 48 kHz).
double envelopeSeconds(int byte);

// The attack byte for a part whose typical note lasts noteSeconds: the instrument's own when
// its attack fits in a quarter of the note, else the longest that does (at least 0), so that
// short notes reach the instrument's full level.
int attackForNotes(int attackByte, double noteSeconds);

// The level in dB the import adds to a library instrument's own when it plays a General MIDI
// part (the library's levels suit songs written for it; a General MIDI mix weighs its parts
// differently): the instrument's trim plus the program's (program -1: a drum piece).
double roleTrimDb(std::string_view instrument, int program);

// A part as folding sees it.
struct FoldPart {
    std::string_view instrument;  // library name
    std::string_view family;      // library family ("drums" for a kit piece)
    int pitch = 0;                // median note (engine note number)
    std::size_t notes = 0;
};

// How far apart two parts sound, for folding one onto another: 0 for the same instrument (and,
// melodic, the same register); a drum piece near the pieces of its own kind (cymbals: closed
// and open hat, ride, crash; drums: kick, tom, snare), far from the other kind and farther
// from any melodic part; a melodic part by the distance of the families, then of the registers.
long foldDistance(const FoldPart& from, const FoldPart& to);

// The part that `from` joins among `parts` (never itself): the nearest by foldDistance, the
// busier of two equally near. parts.size() when there is no other part.
std::size_t foldTarget(std::size_t from, const FoldPart* parts, std::size_t count);

}  // namespace tessera
