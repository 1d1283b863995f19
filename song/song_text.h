// The song text format: a readable, editable form of a song image. Instruments are written
// with named patch parameters, tracks with notes in bars, beats and steps (or raw ticks);
// compiling turns the text into an image, dumping turns an image back into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"

namespace tessera {

// A place in song text: line and column from 1; line 0 where nothing was written.
struct TextPlace {
    int line = 0;
    int column = 0;
};

// What song text says beyond its image, for messages and file tags.
struct SongTextFacts {
    std::string title;                  // empty without a title statement
    TextPlace instruments[kChannels];   // each "instrument N" statement
    TextPlace tracks[kTracks];          // each "track N" statement
    TextPlace earliestEvents[kTracks];  // per track, an event falling at tick 0 or before
    // Where the beats fall on the song clock: the tick at which each beat starts, bar 1 beat 1
    // first, up to the end of the bar after the song's last event (at most 100000 bars). The
    // meter holds for the whole song, so bar b, beat k is entry (b-1) * beatsPerBar + k-1.
    int beatsPerBar = 4;
    std::vector<std::int64_t> beatTicks;
    std::vector<std::string> importWarnings;  // a MIDI file: what its import left out or changed
    // What the text says that compiles but is likely a mistake (a byte beyond the range its
    // setting means, notes on a track routed nowhere), each a whole line of the form
    // "FILE:LINE:COLUMN: warning: what was written, and what it does".
    std::vector<std::string> warnings;
};

// Compiles song text into a song image. On failure returns false and sets error to one
// message of the form "FILE:LINE:COLUMN: error: what was expected, and what was found".
// When facts is given, it is filled too.
bool compileSongText(std::string_view text, const std::string& fileName, std::vector<std::uint8_t>& image,
                     std::string& error, SongTextFacts* facts = nullptr);

// True when the text holds nothing but blanks and comments (an empty file included).
bool isBlankSongText(std::string_view text);

// Writes a song image as song text with raw tick times, so that compiling the text gives
// back the same bytes. Returns false (and a message) when the image is not valid.
bool dumpSongText(const std::uint8_t* image, std::size_t size, std::string& text, std::string& error);

// A pitch bend of `units` 1/32768 semitone as `set bend` writes it: the exact decimal in
// semitones (at most 15 places), which compiles back to the same count.
std::string pitchBendText(std::int32_t units);

// The engine's note name of a note number: note 0 is C1 (32.7032 Hz), 45 is A4 (440 Hz).
std::string noteName(int note);

}  // namespace tessera
