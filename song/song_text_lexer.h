// The words of song text, shared by its compiler and its dump: source positions and the error
// they carry, exact fractions, the tokenizer, numbers, notes and parameter names.
// docs/song-format.md describes the format. Internal to song/.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::songtext {

// ---------------------------------------------------------------------------------------
// Source positions and errors.

struct Pos {
    int line = 1;
    int col = 1;
};

// What fail() throws; compileSongText turns it into its "FILE:LINE:COLUMN: error: ..." line.
struct ParseError {
    Pos pos;
    std::string message;
};

[[noreturn]] void fail(Pos pos, std::string message);

// ---------------------------------------------------------------------------------------
// Exact fractions, for musical positions in whole notes and tempos in beats per minute.
// Every operation checks that the result stays in 64 bits.

struct Fraction {
    std::int64_t n = 0;
    std::int64_t d = 1;
};

using Wide = __int128;

// n/d in lowest terms with a positive denominator, or nothing when a part outgrows 2^62.
std::optional<Fraction> tryFraction(Wide n, Wide d);
// As tryFraction, failing at pos when a part outgrows 2^62.
Fraction makeFraction(Wide n, Wide d, Pos pos);

Fraction add(Fraction a, Fraction b, Pos pos);
Fraction sub(Fraction a, Fraction b, Pos pos);
Fraction mul(Fraction a, Fraction b, Pos pos);
Fraction div(Fraction a, Fraction b, Pos pos);
bool less(Fraction a, Fraction b);
bool isZero(Fraction a);
std::int64_t floorOf(Fraction a);
// "n" for a whole number, else "n/d".
std::string fractionText(Fraction a);

// ---------------------------------------------------------------------------------------
// Tokens: words, quoted strings and bar lines; "//" starts a comment that runs to the end
// of the line.

enum class TokenKind { Word, String, BarLine, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;  // a view into the text given to tokenize()
    Pos pos;
};

// The tokens of a text, closed by one End token; fails at the first character that song
// text does not allow.
std::vector<Token> tokenize(std::string_view text);

// A token as an error message names it: "'word'" (cut at 24 characters), "a quoted name",
// "a bar line '|'" or "the end of the file".
std::string describe(const Token& token);

// ---------------------------------------------------------------------------------------
// Numbers, notes and parameters.

// A decimal (with an optional minus), 0x hexadecimal or 0b binary integer of at most 2^40.
std::optional<std::int64_t> parseInteger(std::string_view s);

// A decimal number with up to six places after the point, as an exact fraction.
std::optional<Fraction> parseDecimal(std::string_view s);

// A note name in the engine's scale (C1 = 0, A4 = 45): letter, optional # or b, octave;
// n followed by the note number; or m followed by a MIDI note number 24..127 (m24 is C1,
// m60 is C4 = n36: the engine's note is the MIDI number less 24).
std::optional<int> parseNote(std::string_view s);

// The engine's note of MIDI note m: m - 24, as the m form reads it.
constexpr int kMidiNoteOffset = 24;

// True when a word starts the way a note does (a letter A..G or a..g, or n or m and a digit).
bool looksLikeNote(std::string_view s);

// ---------------------------------------------------------------------------------------
// Hints for mistyped words.

// The candidate a mistyped word most likely meant: the nearest by edit distance (ignoring
// case) within a distance that grows with the word's length, else the one holding the word as
// a hyphen-separated part ("piano" in "grand-piano"); nothing when none is near. An alias
// names a word people use for something else: {"cutoff", "lowpass"} suggests lowpass for
// "cutoff" and for "cutof".
struct Alias {
    const char* word;
    const char* meant;
};
std::optional<std::string> nearestWord(std::string_view word, const std::vector<std::string>& candidates,
                                       std::span<const Alias> aliases = {});

// "; did you mean NAME?" for a parameter name that is none (names, their aliases and
// copy, use, gate, end when inInstrument), or "" when nothing is near.
std::string parameterHint(std::string_view word, bool inInstrument);

// "; did you mean NAME?" for a library instrument name that is none, or "".
std::string libraryHint(std::string_view word);

// The highest value at which byte param still means what its setting says (pan 128, full
// left to full right), or nothing when every value does; with the reason for a message.
struct ByteRange {
    int highest;
    const char* meaning;
};
std::optional<ByteRange> meaningfulRange(int param);

// A value as the song text writes it: its name if it has one, else the number (signed for
// Signed bytes); bytes beyond the row have no names.
std::string paramValueText(int param, std::uint8_t value);

// A parameter as the song text writes it: its name, or pN beyond the row.
std::string paramNameText(int param);

}  // namespace tessera::songtext
