// The words of song text: the tokenizer, exact fractions, numbers, notes and parameter
// names, as the compiler reads them and the dump writes them. docs/song-format.md describes
// them.
#include "song/song_text_lexer.h"

#include <algorithm>

#include "common/patch_layout.h"
#include "song/instrument_library.h"
#include "song/song_text.h"

namespace tessera {

namespace songtext {

namespace {

// Indexed by note % 12, with note 0 being C.
constexpr const char* kSharpNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// The semitone above C for each letter, indexed by letter minus 'A', so A gives 9.
constexpr int kLetterSemitone[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G

// Euclid's algorithm on absolute values. gcd(n, 0) is |n|, and gcd(0, 0) is 0.
Wide gcdWide(Wide a, Wide b) {
    if (a < 0) a = -a;
    if (b < 0) b = -b;
    while (b != 0) {
        const Wide r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Reduced numerators must lie strictly inside ±2^62, and reduced denominators must lie below 2^62.
constexpr Wide kFractionLimit = Wide(1) << 62;

// A byte as 0x and two hexadecimal digits, for a character the text may not hold.
std::string hexByte(unsigned char c) {
    // For example, byte 233 becomes "0xE9".
    constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Source positions and errors.

[[noreturn]] void fail(Pos pos, std::string message) { throw ParseError{pos, std::move(message)}; }

// ---------------------------------------------------------------------------------------
// Exact fractions.

std::optional<Fraction> tryFraction(Wide n, Wide d) {
    // The sign moves to the numerator so every stored denominator is positive, which less() and
    // floorOf() rely on. For example, 6/-4 becomes -6/4, then -3/2 after reduction.
    if (d < 0) {
        n = -n;
        d = -d;
    }
    const Wide g = gcdWide(n, d);
    if (g > 1) {
        n /= g;
        d /= g;
    }
    // The range check happens after reduction, so a large but reducible result such as 2^63/2
    // still fits.
    if (n >= kFractionLimit || n <= -kFractionLimit || d >= kFractionLimit) return std::nullopt;
    return Fraction{std::int64_t(n), std::int64_t(d)};
}

// This is the throwing form of tryFraction: out-of-range results become a ParseError at pos.
Fraction makeFraction(Wide n, Wide d, Pos pos) {
    const auto f = tryFraction(n, d);
    if (!f) fail(pos, "this time lies too far out to be worked out exactly");
    return *f;
}

// Cross-multiplying in Wide, then reducing. For example, 1/3 + 1/6 = 9/18, which reduces to 1/2.
Fraction add(Fraction a, Fraction b, Pos pos) {
    return makeFraction(Wide(a.n) * b.d + Wide(b.n) * a.d, Wide(a.d) * b.d, pos);
}
Fraction sub(Fraction a, Fraction b, Pos pos) {
    return makeFraction(Wide(a.n) * b.d - Wide(b.n) * a.d, Wide(a.d) * b.d, pos);
}
Fraction mul(Fraction a, Fraction b, Pos pos) { return makeFraction(Wide(a.n) * b.n, Wide(a.d) * b.d, pos); }
Fraction div(Fraction a, Fraction b, Pos pos) { return makeFraction(Wide(a.n) * b.d, Wide(a.d) * b.n, pos); }
// Comparing cross products is valid only because denominators are kept positive.
bool less(Fraction a, Fraction b) { return Wide(a.n) * b.d < Wide(b.n) * a.d; }
bool isZero(Fraction a) { return a.n == 0; }

// C++ division truncates toward zero, so a negative non-integer is stepped down one. For example,
// -7/2 gives q = -3 with remainder -1, which becomes -4.
std::int64_t floorOf(Fraction a) {
    std::int64_t q = a.n / a.d;
    if (a.n % a.d != 0 && a.n < 0) --q;
    return q;
}

// Integers print bare; otherwise the result is "n/d", such as "-3/2".
std::string fractionText(Fraction a) {
    return a.d == 1 ? std::to_string(a.n) : std::to_string(a.n) + "/" + std::to_string(a.d);
}

// ---------------------------------------------------------------------------------------
// Tokens.

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    Pos pos;
    std::size_t i = 0;
    // Moves i forward and keeps pos in step: a newline bumps the line and resets the column to 1.
    auto advance = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            if (text[i] == '\n') {
                ++pos.line;
                pos.col = 1;
            } else {
                ++pos.col;
            }
            ++i;
        }
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            advance(1);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') {
                if (text[i] == '\0')
                    fail(pos, "unexpected character 0x00 in a comment; song text is plain text");
                advance(1);
            }
        } else if (c == '"') {
            const Pos start = pos;
            advance(1);
            const std::size_t begin = i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\n') fail(start, "this quoted name is not closed on its line");
                if (text[i] == '\0') fail(pos, "unexpected character 0x00 in a quoted name");
                advance(1);
            }
            if (i >= text.size()) fail(start, "this quoted name is not closed on its line");
            tokens.push_back({TokenKind::String, text.substr(begin, i - begin), start});
            advance(1);
        } else if (c == '|') {
            // '|' is always a token of its own, because the word loop below stops at it: "C4|D4"
            // gives three tokens.
            tokens.push_back({TokenKind::BarLine, text.substr(i, 1), pos});
            advance(1);
        } else if (c > ' ' && c < 0x7F) {
            const Pos start = pos;
            const std::size_t begin = i;
            while (i < text.size()) {
                const unsigned char w = static_cast<unsigned char>(text[i]);
                if (w <= ' ' || w >= 0x7F || w == '"' || w == '|') break;
                if (w == '/' && i + 1 < text.size() && text[i + 1] == '/') break;
                advance(1);
            }
            tokens.push_back({TokenKind::Word, text.substr(begin, i - begin), start});
        } else {
            fail(pos, "unexpected character " + hexByte(c) +
                          "; outside comments and quoted names song text uses plain ASCII");
        }
    }
    // Every token list ends with one End token, so text with nothing but blanks and comments
    // tokenizes to exactly one token.
    tokens.push_back({TokenKind::End, {}, pos});
    return tokens;
}

std::string describe(const Token& token) {
    switch (token.kind) {
    case TokenKind::End: return "the end of the file";
    case TokenKind::String: return "a quoted name";
    case TokenKind::BarLine: return "a bar line '|'";
    case TokenKind::Word: break;
    }
    // Long words are cut to 24 characters plus "..." to keep messages short.
    std::string text(token.text.substr(0, 24));
    if (token.text.size() > 24) text += "...";
    if (token.text.starts_with('#')) return "'" + text + "' (comments start with //, not #)";
    return "'" + text + "'";
}

// ---------------------------------------------------------------------------------------
// Numbers and notes: decimal (with an optional minus), 0x hexadecimal and 0b binary
// integers; decimals with a point; note names.

std::optional<std::int64_t> parseInteger(std::string_view s) {
    bool negative = false;
    // The minus comes before any prefix, so "-0x10" is -16.
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int base = 10;
    // A prefix needs at least one digit after it. "0x" alone is read as decimal and fails on 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
    }
    if (s.empty() || s.size() > 40) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : s) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // This catches digits too large for the base, such as '2' in binary. Hex letters in
        // decimal already fail above.
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        // Capping at 2^40 keeps value far from overflow. For example, "0x10000000000" (2^40) is
        // accepted, and one more is not.
        if (value > (std::int64_t(1) << 40)) return std::nullopt;
    }
    return negative ? -value : value;
}

// A decimal number with up to six places after the point, as an exact fraction.
std::optional<Fraction> parseDecimal(std::string_view s) {
    // No sign is allowed. The whole part needs 1 to 9 digits and the places 0 to 6, so ".5" and
    // "1." both fail. For example, "2.75" becomes 275/100, which is 11/4. At most 10^15 over 10^6,
    // the value always fits, so the empty place never reaches an error.
    const std::size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view places =
        point == std::string_view::npos ? std::string_view{} : s.substr(point + 1);
    if (whole.empty() || whole.size() > 9 || places.size() > 6) return std::nullopt;
    if (point != std::string_view::npos && places.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    std::int64_t d = 1;
    for (const char c : places) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
        d *= 10;
    }
    return makeFraction(n, d, Pos{});
}

// A note name in the engine's scale (C1 = 0, A4 = 45): letter, optional # or b, octave;
// or n followed by the note number.
std::optional<int> parseNote(std::string_view s) {
    // The m form takes a number from kMidiNoteOffset to 127 and shifts it down by that offset. The
    // first character after m must be a digit, so "m-5" fails, while "m0x40" is read as hex.
    if (s.size() >= 2 && s[0] == 'm') {
        const auto value = parseInteger(s.substr(1));
        if (!value || s[1] < '0' || s[1] > '9' || *value < kMidiNoteOffset || *value > 127)
            return std::nullopt;
        return int(*value) - kMidiNoteOffset;
    }
    // The n form takes a raw note number from 0 to 255, with no sign; hex and binary are accepted.
    if (s.size() >= 2 && s[0] == 'n') {
        const auto value = parseInteger(s.substr(1));
        if (!value || s[1] == '-' || *value < 0 || *value > 255) return std::nullopt;
        return int(*value);
    }
    if (s.empty()) return std::nullopt;
    const char letter = s[0];
    int semitone;
    if (letter >= 'A' && letter <= 'G') {
        semitone = kLetterSemitone[letter - 'A'];
    } else if (letter >= 'a' && letter <= 'g') {
        semitone = kLetterSemitone[letter - 'a'];
    } else {
        return std::nullopt;
    }
    std::size_t i = 1;
    // '#' raises the note a semitone and 'b' lowers it. "Cb1" reaches -1 and is rejected by the
    // range check below.
    if (i < s.size() && s[i] == '#') {
        ++semitone;
        ++i;
    } else if (i < s.size() && s[i] == 'b') {
        --semitone;
        ++i;
    }
    // The octave must be 1 to 3 digits.
    if (i >= s.size() || s.size() - i > 3) return std::nullopt;
    int octave = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        octave = octave * 10 + (s[i] - '0');
    }
    // For example, A4 gives (4 - 1) × 12 + 9 = 45, and C1 gives 0.
    const int note = (octave - 1) * 12 + semitone;
    if (note < 0 || note > 255) return std::nullopt;
    return note;
}

// This checks only shape: any word starting with a to g passes, "gate" included. parseNote decides
// whether the word really is a note.
bool looksLikeNote(std::string_view s) {
    if (s.empty()) return false;
    const char c = s[0];
    if (c == 'n' || c == 'm') return s.size() >= 2 && s[1] >= '0' && s[1] <= '9';
    return (c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g');
}

// ---------------------------------------------------------------------------------------
// Vocabulary: parameter names and named values.

std::string paramValueText(int param, std::uint8_t value) {
    // Numbers beyond the patch have no layout entry and print as plain bytes. Otherwise a named
    // value wins, and Signed bytes print as their signed value.
    if (param >= kPatchBytes) return std::to_string(value);
    if (const char* name = patch::valueName(param, value)) return name;
    if (patch::kLayout[param].kind == patch::Kind::Signed) return std::to_string(patch::signedValue(value));
    return std::to_string(value);
}

std::string paramNameText(int param) {
    // Numbers beyond the patch print as "p" followed by the number.
    return param < kPatchBytes ? patch::kLayout[param].name : "p" + std::to_string(param);
}

// ---------------------------------------------------------------------------------------
// Hints for mistyped words.

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Edit distance, ignoring case: insertions, deletions, substitutions and swaps of two
// neighbouring letters ("ned" for "end") each count one.
std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::size_t width = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * width);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
    for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(a.size(), b.size());
}

// True when word is one of the hyphen-separated parts of name ("piano" of "grand-piano").
bool isPartOf(std::string_view word, std::string_view name) {
    // Words under 3 characters never match. Each part must match exactly, ignoring case. A
    // trailing hyphen yields an empty final part.
    if (word.size() < 3) return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('-', start);
        if (end == std::string_view::npos) end = name.size();
        if (editDistance(word, name.substr(start, end - start)) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Words people bring from other synthesizers, and the parameter that does that job here.
constexpr Alias kParameterAliases[] = {
    {"cutoff", "lowpass"},
    {"lpf", "lowpass"},
    {"hpf", "highpass"},
    {"resonance", "lowpass-damping"},
    {"volume", "gain"},
    {"level", "gain"},
    {"attack", "amp-attack"},
    {"decay", "amp-decay"},
    {"sustain", "amp-sustain"},
    {"release", "amp-release"},
    {"detune", "spread"},
    {"voices", "unison"},
    {"portamento", "glide-time"},
    {"transpose", "semitone"},
    {"tune", "fine"},
    {"vibrato", "pitch-mod-depth"},
    {"distortion", "drive"},
    {"overdrive", "drive"},
    {"echo", "delay-left"},
    {"feedback", "delay-left-feedback"},
    {"wave", "waveform"},
    {"oscillator", "waveform"},
    {"balance", "pan"},
    {"panning", "pan"},
    {"sidechain", "duck-send"},
};

std::string didYouMean(const std::optional<std::string>& name) {
    return name ? "; did you mean " + *name + "?" : std::string();
}

}  // namespace

std::optional<std::string> nearestWord(std::string_view word, const std::vector<std::string>& candidates,
                                       std::span<const Alias> aliases) {
    // The allowed distance is 1 up to 4 characters, 2 up to 8, and 3 beyond. Only a strictly
    // smaller distance replaces the best match, so on ties earlier candidates win and candidates
    // beat aliases. An alias suggests the name it stands for. Part matches are tried only when
    // nothing is close enough.
    const std::size_t allowed = word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
    std::optional<std::string> best;
    std::size_t bestDistance = allowed + 1;
    const auto consider = [&](std::string_view name, std::string_view meant) {
        const std::size_t distance = editDistance(word, name);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = std::string(meant);
        }
    };
    for (const std::string& name : candidates) consider(name, name);
    for (const Alias& alias : aliases) consider(alias.word, alias.meant);
    if (best) return best;
    for (const std::string& name : candidates)
        if (isPartOf(word, name)) return name;
    return std::nullopt;
}

std::string parameterHint(std::string_view word, bool inInstrument) {
    // Spare bytes are never suggested. Inside an instrument block, the block's statement words are
    // suggested as well.
    std::vector<std::string> names;
    for (const patch::ByteInfo& info : patch::kLayout)
        if (info.kind != patch::Kind::Spare) names.emplace_back(info.name);
    if (inInstrument)
        for (const char* statement : {"copy", "use", "gate", "end"}) names.emplace_back(statement);
    return didYouMean(nearestWord(word, names, kParameterAliases));
}

std::string libraryHint(std::string_view word) {
    std::vector<std::string> names;
    // Only library names are candidates; no aliases are passed.
    for (const LibraryInstrument& instrument : instrumentLibrary()) names.emplace_back(instrument.name);
    return didYouMean(nearestWord(word, names));
}

// Returns the highest byte that still means something, with what happens above it, for curves that
// have such a limit. Other curves and numbers beyond the patch return nothing.
std::optional<ByteRange> meaningfulRange(int param) {
    if (param >= kPatchBytes) return std::nullopt;
    switch (patch::kLayout[param].curve) {
    case patch::Curve::Pan:
        return ByteRange{128,
                         "0 is full left, 128 full right; above 128 the left side's gain turns negative"};
    case patch::Curve::Damping:
        return ByteRange{128, "128 is no damping; above it the filter rings louder and louder"};
    case patch::Curve::Count: return ByteRange{16, "above 16 it plays 16 oscillators"};
    case patch::Curve::UnisonMode: return ByteRange{3, "values above 3 are no mode of their own"};
    case patch::Curve::BandExponent:
    case patch::Curve::Fraction: return ByteRange{127, "127 is full"};
    default: return std::nullopt;
    }
}

}  // namespace songtext

std::string noteName(int note) {
    // Numbers outside 0 to 255 print as "n" followed by the number. Inside that range, names use
    // sharps only, so 45 gives "A4".
    if (note < 0 || note > 255) return "n" + std::to_string(note);
    return songtext::kSharpNames[note % 12] + std::to_string(note / 12 + 1);
}

bool isBlankSongText(std::string_view text) {
    // Text that fails to tokenize, such as a NUL byte in a comment, counts as not blank.
    try {
        return songtext::tokenize(text).size() == 1;  // the end alone
    } catch (const songtext::ParseError&) {
        return false;
    }
}

}  // namespace tessera
