// The song text format: tokenizer, parser, conversion of musical time to ticks, image
// building, and the dump of an image back to text. docs/song-format.md describes it.
#include "song/song_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "common/patch_layout.h"
#include "song/image_codec.h"
#include "song/instrument_library.h"
#include "song/song_image.h"

namespace tessera {

namespace {

// ---------------------------------------------------------------------------------------
// Vocabulary: parameter names, named values, notes.

// A value as the song text writes it: its name if it has one, else the number (signed for
// Signed bytes); bytes beyond the row have no names.
std::string paramValueText(int param, std::uint8_t value) {
    if (param >= kPatchBytes) return std::to_string(value);
    if (const char* name = patch::valueName(param, value)) return name;
    if (patch::kLayout[param].kind == patch::Kind::Signed) return std::to_string(patch::signedValue(value));
    return std::to_string(value);
}

// A parameter as the song text writes it: its name, or pN beyond the row.
std::string paramNameText(int param) {
    return param < kPatchBytes ? patch::kLayout[param].name : "p" + std::to_string(param);
}

constexpr const char* kSharpNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
constexpr int kLetterSemitone[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G

// Ticks per minute: 750 blocks of 64 samples per second.
constexpr std::int64_t kTicksPerMinute = 45000;

// ---------------------------------------------------------------------------------------
// Source positions and errors.

struct Pos {
    int line = 1;
    int col = 1;
};

struct ParseError {
    Pos pos;
    std::string message;
};

[[noreturn]] void fail(Pos pos, std::string message) { throw ParseError{pos, std::move(message)}; }

// ---------------------------------------------------------------------------------------
// Exact fractions, for musical positions in whole notes and tempos in beats per minute.
// Every operation checks that the result stays in 64 bits.

struct Fraction {
    std::int64_t n = 0;
    std::int64_t d = 1;
};

using Wide = __int128;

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

constexpr Wide kFractionLimit = Wide(1) << 62;

std::optional<Fraction> tryFraction(Wide n, Wide d) {
    if (d < 0) {
        n = -n;
        d = -d;
    }
    const Wide g = gcdWide(n, d);
    if (g > 1) {
        n /= g;
        d /= g;
    }
    if (n >= kFractionLimit || n <= -kFractionLimit || d >= kFractionLimit) return std::nullopt;
    return Fraction{std::int64_t(n), std::int64_t(d)};
}

Fraction makeFraction(Wide n, Wide d, Pos pos) {
    const auto f = tryFraction(n, d);
    if (!f) fail(pos, "this time lies too far out to be worked out exactly");
    return *f;
}

Fraction add(Fraction a, Fraction b, Pos pos) {
    return makeFraction(Wide(a.n) * b.d + Wide(b.n) * a.d, Wide(a.d) * b.d, pos);
}
Fraction sub(Fraction a, Fraction b, Pos pos) {
    return makeFraction(Wide(a.n) * b.d - Wide(b.n) * a.d, Wide(a.d) * b.d, pos);
}
Fraction mul(Fraction a, Fraction b, Pos pos) { return makeFraction(Wide(a.n) * b.n, Wide(a.d) * b.d, pos); }
Fraction div(Fraction a, Fraction b, Pos pos) { return makeFraction(Wide(a.n) * b.d, Wide(a.d) * b.n, pos); }
bool less(Fraction a, Fraction b) { return Wide(a.n) * b.d < Wide(b.n) * a.d; }
bool isZero(Fraction a) { return a.n == 0; }

std::int64_t floorOf(Fraction a) {
    std::int64_t q = a.n / a.d;
    if (a.n % a.d != 0 && a.n < 0) --q;
    return q;
}

std::string fractionText(Fraction a) {
    return a.d == 1 ? std::to_string(a.n) : std::to_string(a.n) + "/" + std::to_string(a.d);
}

// ---------------------------------------------------------------------------------------
// Tokens: words, quoted strings and bar lines; "//" starts a comment that runs to the end
// of the line.

enum class TokenKind { Word, String, BarLine, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;
    Pos pos;
};

std::string hexByte(unsigned char c) {
    constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    Pos pos;
    std::size_t i = 0;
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
    std::string text(token.text.substr(0, 24));
    if (token.text.size() > 24) text += "...";
    return "'" + text + "'";
}

// ---------------------------------------------------------------------------------------
// Numbers: decimal (with an optional minus), 0x hexadecimal and 0b binary integers.

std::optional<std::int64_t> parseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int base = 10;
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
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > (std::int64_t(1) << 40)) return std::nullopt;
    }
    return negative ? -value : value;
}

// A decimal number with up to six places after the point, as an exact fraction.
std::optional<Fraction> parseDecimal(std::string_view s) {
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
    if (i < s.size() && s[i] == '#') {
        ++semitone;
        ++i;
    } else if (i < s.size() && s[i] == 'b') {
        --semitone;
        ++i;
    }
    if (i >= s.size() || s.size() - i > 3) return std::nullopt;
    int octave = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        octave = octave * 10 + (s[i] - '0');
    }
    const int note = (octave - 1) * 12 + semitone;
    if (note < 0 || note > 255) return std::nullopt;
    return note;
}

bool looksLikeNote(std::string_view s) {
    if (s.empty()) return false;
    const char c = s[0];
    if (c == 'n') return s.size() >= 2 && s[1] >= '0' && s[1] <= '9';
    return (c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g');
}

// ---------------------------------------------------------------------------------------
// The parsed song.

// One event as written: a musical position (whole notes from the start of bar 1) when
// hasBase is set, plus an offset in ticks.
struct PendingEvent {
    bool hasBase = true;
    Fraction base;
    std::int64_t offset = 0;
    std::uint8_t data0 = 0;
    std::uint8_t data1 = 0;
    std::uint8_t reserved0 = 0;
    std::uint8_t reserved1 = 0;
    Pos pos;
    std::int32_t tick = 0;  // worked out once the whole text is read
};

struct TrackText {
    bool defined = false;
    bool unsorted = false;
    Pos pos;
    Pos routePos;
    std::vector<PendingEvent> lists[kEventLists];
};

struct TempoChange {
    std::int64_t where[3] = {1, 1, 1};  // from this bar, beat and step (each counted from 1)
    Fraction bpm;
    Pos pos;
    Fraction at;  // whole notes from the start of bar 1, worked out once the settings are known
};

// The cursor of a track: where the next note starts.
struct Cursor {
    bool hasBase = true;
    Fraction base;            // whole notes from the start of bar 1
    std::int64_t offset = 0;  // ticks
};

// A note length: musical (whole notes) or in ticks.
struct Length {
    bool inTicks = false;
    Fraction whole{1, 4};
    std::int64_t ticks = 0;
};

constexpr std::int64_t kMaxBar = 1000000;
constexpr std::int64_t kMaxSteps = 3840;  // steps per beat: one MIDI tick at 960 per quarter in a 1/16 meter
constexpr std::int64_t kMaxOffset = std::int64_t(1) << 40;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
        tempos_.push_back({{1, 1, 1}, {120, 1}, Pos{}, {}});
        routing_.fill(0);
        for (int t = 0; t < kRoutedTracks; ++t) routing_[std::size_t(t) * 3] = std::uint8_t(t);
    }

    std::vector<std::uint8_t> run() {
        while (peek().kind != TokenKind::End) topLevel();
        return buildImage();
    }

    // Valid after run(); works out the beats when asked.
    const SongTextFacts& facts() {
        findBeats();
        return facts_;
    }

private:
    // The start tick of every beat up to the end of the bar after the last event.
    void findBeats() {
        constexpr std::int64_t kMaxBeatBars = 100000;
        std::int64_t last = 0;
        for (const auto& track : tracks_)
            for (const auto& list : track.lists)
                for (const auto& event : list) last = std::max<std::int64_t>(last, event.tick);
        facts_.beatsPerBar = meterBeats_;
        auto& ticks = facts_.beatTicks;
        ticks.clear();
        try {
            for (std::int64_t bar = 0; bar < kMaxBeatBars; ++bar) {
                const Fraction barStart = mul(barLength(), {bar, 1}, Pos{});
                for (int beat = 0; beat < meterBeats_; ++beat)
                    ticks.push_back(
                        ticksAt(add(barStart, mul(beatLength(), {beat, 1}, Pos{}), Pos{}), Pos{}));
                if (ticks[ticks.size() - std::size_t(meterBeats_)] > last) break;
            }
        } catch (const ParseError&) {
            // A position too far out to be worked out: the map ends before it.
        }
    }

    std::vector<Token> tokens_;
    std::size_t next_ = 0;

    // Song settings.
    std::vector<TempoChange> tempos_;
    bool tempoSet_ = false;
    int meterBeats_ = 4;
    int meterUnit_ = 4;
    int steps_ = 4;
    bool settingsClosed_ = false;  // set by the first track: settings come before it
    std::uint8_t reserved_[3] = {};

    std::uint8_t patch_[kChannels][kPatchBytes] = {};
    bool instrumentDefined_[kChannels] = {};
    std::array<std::uint8_t, kRoutedTracks * 3> routing_{};
    TrackText tracks_[kTracks];
    SongTextFacts facts_;

    static TextPlace place(Pos pos) { return {pos.line, pos.col}; }

    // --- token access ---
    const Token& peek() const { return tokens_[next_]; }
    const Token& take() {
        const Token& token = tokens_[next_];
        if (token.kind != TokenKind::End) ++next_;
        return token;
    }
    bool peekWord(std::string_view word) const {
        return peek().kind == TokenKind::Word && peek().text == word;
    }
    const Token& expectWord(const std::string& what) {
        const Token& token = peek();
        if (token.kind != TokenKind::Word) fail(token.pos, "expected " + what + ", found " + describe(token));
        return take();
    }
    std::int64_t expectInteger(const std::string& what, std::int64_t lo, std::int64_t hi) {
        const Token& token = expectWord(what);
        const auto value = parseInteger(token.text);
        if (!value || *value < lo || *value > hi) {
            fail(token.pos, "expected " + what + " (" + std::to_string(lo) + ".." + std::to_string(hi) +
                                "), found " + describe(token));
        }
        return *value;
    }
    std::uint8_t expectByte(const std::string& what) { return std::uint8_t(expectInteger(what, 0, 255)); }

    // --- top level ---
    void topLevel() {
        const Token& token = peek();
        if (token.kind != TokenKind::Word) {
            fail(token.pos, "expected tempo, meter, steps, reserved, title, instrument or track, found " +
                                describe(token));
        }
        const std::string_view word = token.text;
        if (word == "tempo" || word == "meter" || word == "steps") {
            if (settingsClosed_) {
                fail(token.pos, "the song settings (tempo, meter, steps) come before the first track");
            }
            take();
            if (word == "tempo") {
                tempo(token.pos);
            } else if (word == "meter") {
                meter();
            } else {
                steps_ = int(expectInteger("a number of steps per beat", 1, kMaxSteps));
            }
        } else if (word == "reserved") {
            take();
            for (auto& byte : reserved_) byte = expectByte("a reserved header byte");
        } else if (word == "title") {
            take();
            if (peek().kind != TokenKind::String) {
                fail(peek().pos, "expected the song's title in quotes, found " + describe(peek()));
            }
            facts_.title = std::string(take().text);
        } else if (word == "instrument") {
            take();
            instrument();
        } else if (word == "track") {
            take();
            settingsClosed_ = true;
            track(token.pos);
        } else {
            fail(token.pos, "expected tempo, meter, steps, reserved, title, instrument or track, found " +
                                describe(token));
        }
    }

    void tempo(Pos pos) {
        const Token& value = expectWord("a tempo in beats per minute");
        const auto bpm = parseDecimal(value.text);
        if (!bpm || less(*bpm, Fraction{1, 1}) || less(Fraction{10000, 1}, *bpm)) {
            fail(value.pos, "expected a tempo in beats per minute (1 to 10000, like 120 or 92.5), found " +
                                describe(value));
        }
        TempoChange change{{1, 1, 1}, *bpm, pos, {}};
        if (peekWord("from")) {
            take();
            const Token& where = expectWord("the position where the tempo starts, like 5 or 5.3.2");
            const auto parts = positionParts(where.text);
            if (!parts || (*parts)[0] < 1 || (*parts)[0] > kMaxBar || (*parts)[1] < 1 || (*parts)[2] < 1) {
                fail(where.pos,
                     "expected the position where the tempo starts, like 5 or 5.3.2 (bar, beat, "
                     "step, each from 1), found " +
                         describe(where));
            }
            std::copy(parts->begin(), parts->end(), change.where);
        }
        const bool atStart = change.where[0] == 1 && change.where[1] == 1 && change.where[2] == 1;
        if (atStart && !tempoSet_) {
            tempos_[0] = change;
            tempoSet_ = true;
            return;
        }
        tempos_.push_back(change);
    }

    // Places every tempo change once the meter and steps are final; the changes come in
    // order of their position, each position once.
    void placeTempos() {
        for (TempoChange& change : tempos_) {
            const std::string where = std::to_string(change.where[0]) + "." +
                                      std::to_string(change.where[1]) + "." + std::to_string(change.where[2]);
            if (change.where[1] > meterBeats_ || change.where[2] > steps_) {
                fail(change.pos, "the tempo change at " + where + " needs a beat from 1 to " +
                                     std::to_string(meterBeats_) + " and a step from 1 to " +
                                     std::to_string(steps_));
            }
            change.at = add(add(mul(barLength(), {change.where[0] - 1, 1}, change.pos),
                                mul(beatLength(), {change.where[1] - 1, 1}, change.pos), change.pos),
                            mul(stepLength(), {change.where[2] - 1, 1}, change.pos), change.pos);
        }
        std::stable_sort(tempos_.begin(), tempos_.end(),
                         [](const auto& a, const auto& b) { return less(a.at, b.at); });
        for (std::size_t i = 1; i < tempos_.size(); ++i) {
            if (!less(tempos_[i - 1].at, tempos_[i].at)) {
                const TempoChange& later =
                    tempos_[i - 1].pos.line > tempos_[i].pos.line ? tempos_[i - 1] : tempos_[i];
                const TempoChange& earlier = &later == &tempos_[i] ? tempos_[i - 1] : tempos_[i];
                fail(later.pos, "the tempo from bar " + std::to_string(later.where[0]) +
                                    (later.where[1] != 1 || later.where[2] != 1
                                         ? " beat " + std::to_string(later.where[1]) + " step " +
                                               std::to_string(later.where[2])
                                         : std::string()) +
                                    " is already set at line " + std::to_string(earlier.pos.line));
            }
        }
    }

    void meter() {
        const Token& token = expectWord("a meter like 4/4 or 6/8");
        const std::size_t slash = token.text.find('/');
        const auto beats =
            slash == std::string_view::npos ? std::nullopt : parseInteger(token.text.substr(0, slash));
        const auto unit =
            slash == std::string_view::npos ? std::nullopt : parseInteger(token.text.substr(slash + 1));
        if (!beats || !unit || *beats < 1 || *beats > 64 || *unit < 1 || *unit > 64) {
            fail(token.pos, "expected a meter like 4/4 or 6/8 (1..64 beats of a 1/1..1/64 note), found " +
                                describe(token));
        }
        meterBeats_ = int(*beats);
        meterUnit_ = int(*unit);
    }

    // --- instruments ---
    void instrument() {
        const std::int64_t channel = expectInteger("an instrument (channel) number", 0, kChannels - 1);
        if (instrumentDefined_[channel]) {
            fail(tokens_[next_ - 1].pos, "instrument " + std::to_string(channel) + " is already defined");
        }
        instrumentDefined_[channel] = true;
        facts_.instruments[channel] = place(tokens_[next_ - 1].pos);
        if (peek().kind == TokenKind::String) take();
        instrumentStatements(patch_[channel], false);
    }

    // The statements of an instrument up to its `end`, or, for the body of a library
    // instrument, up to the end of its text.
    void instrumentStatements(std::uint8_t* row, bool libraryBody) {
        for (;;) {
            const Token& token = peek();
            if (libraryBody && token.kind == TokenKind::End) return;
            if (token.kind != TokenKind::Word) {
                fail(token.pos,
                     "expected a parameter name (like amp-attack or p12), copy, use, gate or end, found " +
                         describe(token));
            }
            take();
            if (token.text == "end" && !libraryBody) return;
            if (token.text == "use" && !libraryBody) {
                useLibrary(row);
            } else if (token.text == "copy" && !libraryBody) {
                const std::int64_t from =
                    expectInteger("the number of the instrument to copy", 0, kChannels - 1);
                std::memmove(row, patch_[from], kPatchBytes);
            } else if (token.text == "gate") {
                gatePattern(row);
            } else {
                const auto param = paramIndex(token.text, kPatchBytes - 1);
                if (!param) {
                    fail(
                        token.pos,
                        "expected a parameter name (like amp-attack or p12), copy, use, gate or end, found " +
                            describe(token));
                }
                row[*param] = paramValue(*param);
            }
        }
    }

    // `use NAME`: every byte of the row from a library instrument; what follows overrides.
    void useLibrary(std::uint8_t* row) {
        const Token& nameToken =
            expectWord("the name of a library instrument (tessera-song instruments lists them)");
        const tessera::LibraryInstrument* instrument = tessera::findLibraryInstrument(nameToken.text);
        if (!instrument) {
            fail(nameToken.pos,
                 "expected the name of a library instrument (tessera-song instruments lists them), found " +
                     describe(nameToken));
        }
        std::uint8_t bytes[kPatchBytes] = {};
        try {
            Parser body(tokenize(instrument->body));
            body.instrumentStatements(bytes, true);
        } catch (const ParseError& e) {
            fail(nameToken.pos, std::string("the library instrument '") + instrument->name +
                                    "' does not compile: " + e.message);
        }
        std::memcpy(row, bytes, kPatchBytes);
    }

    // 32 steps: x (or X) sounds, . (or -) is silent; the first step is the top bit of gate-1.
    void gatePattern(std::uint8_t* row) {
        const Token& token = expectWord("a gate pattern of 32 steps, x or .");
        if (token.text.size() != patch::kGateSteps ||
            token.text.find_first_not_of("xX.-") != std::string_view::npos) {
            fail(token.pos,
                 "expected a gate pattern of 32 steps, each x (on) or . (off), found " + describe(token));
        }
        for (const patch::Byte b : {patch::Gate1, patch::Gate2, patch::Gate3, patch::Gate4}) row[b] = 0;
        for (int k = 0; k < patch::kGateSteps; ++k) {
            const char c = token.text[std::size_t(k)];
            if (c == 'x' || c == 'X') patch::setGateStep(row, k);
        }
    }

    // A parameter by name, or pN for index N (up to maxIndex).
    static std::optional<int> paramIndex(std::string_view name, int maxIndex) {
        if (const auto byte = patch::byteNamed(name)) return int(*byte);
        if (name.size() >= 2 && name[0] == 'p' && name[1] >= '0' && name[1] <= '9') {
            const auto value = parseInteger(name.substr(1));
            if (value && *value >= 0 && *value <= maxIndex) return int(*value);
        }
        return std::nullopt;
    }

    std::uint8_t paramValue(int param) {
        const Token& token = peek();
        const bool inRow = param < kPatchBytes;
        const bool isSigned = inRow && patch::kLayout[param].kind == patch::Kind::Signed;
        if (token.kind == TokenKind::Word) {
            if (inRow) {
                if (const auto named = patch::namedValue(param, token.text)) {
                    take();
                    return *named;
                }
            }
            const auto value = parseInteger(token.text);
            if (value && *value >= (isSigned ? -129 : 0) && *value <= 255) {
                take();
                return std::uint8_t(*value & 0xFF);
            }
        }
        std::string expected = "expected a value for " + paramNameText(param) + ": ";
        expected += isSigned ? "-129..255" : "0..255";
        const auto names = inRow ? patch::kLayout[param].values : std::span<const patch::ValueName>{};
        for (std::size_t k = 0; k < names.size(); ++k) {
            expected += (k + 1 == names.size() ? " or " : ", ");
            expected += names[k].name;
        }
        fail(token.pos, expected + ", found " + describe(token));
    }

    // --- tracks ---
    Fraction barLength() const { return {meterBeats_, meterUnit_}; }
    Fraction beatLength() const { return {1, meterUnit_}; }
    Fraction stepLength() const { return {1, std::int64_t(meterUnit_) * steps_}; }

    void track(Pos pos) {
        const std::int64_t t = expectInteger("a track number", 0, kTracks - 1);
        TrackText& track = tracks_[t];
        if (track.defined) {
            fail(tokens_[next_ - 1].pos, "track " + std::to_string(t) + " is already defined at line " +
                                             std::to_string(track.pos.line));
        }
        track.defined = true;
        track.pos = pos;
        facts_.tracks[t] = place(pos);
        if (peek().kind == TokenKind::String) take();

        Cursor cursor;
        int velocity = 100;
        Length length;
        int legato = 100;  // percent of the note length that sounds
        bool hasNotes = false;
        bool routed = false;

        for (;;) {
            const Token& token = peek();
            if (token.kind == TokenKind::BarLine) {
                take();
                barLine(cursor, token.pos);
                continue;
            }
            if (token.kind != TokenKind::Word) trackStatementError(token);
            const std::string_view word = token.text;
            if (word == "end") {
                take();
                break;
            }
            if (word == "route") {
                take();
                if (t >= kRoutedTracks) {
                    fail(token.pos, "tracks 16..23 have no routing; they take parameter events only");
                }
                if (routed) fail(token.pos, "this track's routing is already set");
                routed = true;
                track.routePos = token.pos;
                route(int(t));
            } else if (word == "velocity") {
                take();
                velocity = expectByte("a velocity");
            } else if (word == "length") {
                take();
                const auto parsed = lengthToken(peek());
                if (!parsed)
                    fail(peek().pos,
                         "expected a note length like 1/4, 1/8., 3b, 2s or 96t, found " + describe(peek()));
                take();
                length = *parsed;
            } else if (word == "legato") {
                take();
                const Token& value = expectWord("a legato percentage");
                std::string_view digits = value.text;
                if (!digits.empty() && digits.back() == '%') digits.remove_suffix(1);
                const auto percent = parseInteger(digits);
                if (!percent || *percent < 1 || *percent > 1000) {
                    fail(value.pos,
                         "expected a legato percentage (1..1000, like 100 or 50%), found " + describe(value));
                }
                legato = int(*percent);
            } else if (word == "unsorted") {
                take();
                track.unsorted = true;
            } else if (word == "at") {
                take();
                cursor = Cursor{true, position(), 0};
            } else if (word == "tick") {
                take();
                cursor = Cursor{false, {}, expectInteger("a tick time", INT32_MIN, INT32_MAX)};
            } else if (word == "r" || word == "rest") {
                take();
                Length rest = length;
                if (const auto parsed = lengthToken(peek())) {
                    take();
                    rest = *parsed;
                }
                expectNoBadLength();
                advance(cursor, rest, token.pos);
            } else if (word == "on" || word == "off") {
                take();
                const int list = word == "on" ? NoteOnList : NoteOffList;
                const Token& noteToken = expectWord("a note like C4, F#3, Bb2 or n45");
                const auto note = parseNote(noteToken.text);
                if (!note)
                    fail(noteToken.pos,
                         "expected a note like C4, F#3, Bb2 or n45 (C1..D#22), found " + describe(noteToken));
                PendingEvent event = eventAt(cursor, token.pos);
                event.data0 = std::uint8_t(*note);
                event.data1 = list == NoteOnList ? std::uint8_t(velocity) : 0;
                if (const auto v = velocityToken(peek())) {
                    take();
                    event.data1 = *v;
                }
                reservedSuffix(event);
                addEvent(int(t), list, event);
                hasNotes = true;
            } else if (word == "set") {
                take();
                const Token& nameToken = expectWord("a parameter name (like pan or p20)");
                const auto param = paramIndex(nameToken.text, 255);
                if (!param)
                    fail(nameToken.pos,
                         "expected a parameter name (like pan or p20), found " + describe(nameToken));
                PendingEvent event = eventAt(cursor, token.pos);
                event.data0 = std::uint8_t(*param);
                event.data1 = paramValue(*param);
                reservedSuffix(event);
                addEvent(int(t), ParamList, event);
            } else if (looksLikeNote(word)) {
                take();
                notes(int(t), token, cursor, velocity, length, legato);
                hasNotes = true;
            } else {
                trackStatementError(token);
            }
        }

        if (hasNotes && t >= kRoutedTracks) {
            fail(pos, "track " + std::to_string(t) +
                          " has notes, but tracks 16..23 have no routing and take parameter events only");
        }
        if (hasNotes) {
            for (int e = 0; e < 3; ++e) {
                const int entry = routing_[std::size_t(t) * 3 + e];
                if (entry >= kChannels) {
                    fail(track.routePos, "routing entry " + std::to_string(entry) +
                                             " names no channel (0..23), but this track has notes");
                }
            }
        }
    }

    [[noreturn]] static void trackStatementError(const Token& token) {
        fail(token.pos,
             "expected a note (like C4 or C4+E4+G4), a rest (r), a bar line (|) or one of route, velocity, "
             "length, legato, at, tick, on, off, set, unsorted, end; found " +
                 describe(token));
    }

    void route(int t) {
        if (peekWord("none")) {
            take();
            for (int e = 0; e < 3; ++e) routing_[std::size_t(t) * 3 + e] = 0;
            return;
        }
        std::uint8_t entries[3] = {};
        entries[0] = expectByte("a channel number");
        for (int e = 1; e < 3; ++e) {
            const Token& token = peek();
            if (token.kind != TokenKind::Word || token.text.empty() || token.text[0] < '0' ||
                token.text[0] > '9')
                break;
            entries[e] = expectByte("a channel number");
        }
        for (int e = 0; e < 3; ++e) routing_[std::size_t(t) * 3 + e] = entries[e];
    }

    // BAR[.BEAT[.STEP]] as written, unchecked; missing parts are 1.
    static std::optional<std::array<std::int64_t, 3>> positionParts(std::string_view rest) {
        std::array<std::int64_t, 3> parts = {1, 1, 1};
        std::size_t count = 0;
        for (;;) {
            const std::size_t dot = rest.find('.');
            const auto value = parseInteger(rest.substr(0, dot));
            if (count >= 3 || !value || rest.empty() || rest[0] == '-') return std::nullopt;
            parts[count++] = *value;
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        return parts;
    }

    // at BAR[.BEAT[.STEP]], all counted from 1.
    Fraction position() {
        const Token& token = expectWord("a position like 5, 5.3 or 5.3.2 (bar, beat, step)");
        const auto error = [&](const std::string& why) {
            fail(token.pos, "expected a position like 5, 5.3 or 5.3.2 (bar, beat, step)" + why + ", found " +
                                describe(token));
        };
        const auto found = positionParts(token.text);
        if (!found) error("");
        const auto& parts = *found;
        if (parts[0] < 1 || parts[0] > kMaxBar) error(" with a bar from 1 to " + std::to_string(kMaxBar));
        if (parts[1] < 1 || parts[1] > meterBeats_)
            error(" with a beat from 1 to " + std::to_string(meterBeats_));
        if (parts[2] < 1 || parts[2] > steps_) error(" with a step from 1 to " + std::to_string(steps_));
        Fraction at = mul(barLength(), {parts[0] - 1, 1}, token.pos);
        at = add(at, mul(beatLength(), {parts[1] - 1, 1}, token.pos), token.pos);
        return add(at, mul(stepLength(), {parts[2] - 1, 1}, token.pos), token.pos);
    }

    void barLine(const Cursor& cursor, Pos pos) {
        if (!cursor.hasBase || cursor.offset != 0) {
            fail(pos, "a bar line needs a musical position, but the cursor stands at a tick time");
        }
        const Fraction bars = div(cursor.base, barLength(), pos);
        const std::int64_t whole = floorOf(bars);
        const Fraction into = sub(cursor.base, mul(barLength(), {whole, 1}, pos), pos);
        if (!isZero(into)) {
            fail(pos, "this bar line is not at the end of a bar: the notes before it reach " +
                          fractionText(into) + " of a whole note into bar " + std::to_string(whole + 1));
        }
    }

    // Length tokens: N/D (fraction of a whole note, optional dots), Nb (beats), Ns (steps),
    // Nt (ticks).
    std::optional<Length> lengthToken(const Token& token) const {
        if (token.kind != TokenKind::Word || token.text.empty() || token.text[0] < '0' ||
            token.text[0] > '9') {
            return std::nullopt;
        }
        std::string_view s = token.text;
        const char unit = s.back();
        if (unit == 'b' || unit == 's' || unit == 't') {
            const std::string_view digits = s.substr(0, s.size() - 1);
            if (digits.empty() || digits.size() > 10 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return std::nullopt;
            }
            const auto value = parseInteger(digits);
            if (!value || *value < 1 || *value > (unit == 't' ? INT32_MAX : 100000)) return std::nullopt;
            Length length;
            if (unit == 't') {
                length.inTicks = true;
                length.ticks = *value;
            } else {
                length.whole = mul(unit == 'b' ? beatLength() : stepLength(), {*value, 1}, token.pos);
            }
            return length;
        }
        int dots = 0;
        while (!s.empty() && s.back() == '.') {
            s.remove_suffix(1);
            ++dots;
        }
        const std::size_t slash = s.find('/');
        if (slash == std::string_view::npos || dots > 3) return std::nullopt;
        const auto n = parseInteger(s.substr(0, slash));
        const auto d = parseInteger(s.substr(slash + 1));
        if (!n || !d || *n < 1 || *n > 4096 || *d < 1 || *d > 4096 || s[slash + 1] == '-')
            return std::nullopt;
        Length length;
        length.whole = Fraction{*n, *d};
        // Each dot adds half of what the previous one added: 1/4. = 3/8, 1/4.. = 7/16.
        Fraction added = length.whole;
        for (int k = 0; k < dots; ++k) {
            added = mul(added, {1, 2}, token.pos);
            length.whole = add(length.whole, added, token.pos);
        }
        length.whole = makeFraction(length.whole.n, length.whole.d, token.pos);
        return length;
    }

    // No statement starts with a digit, so a digit after a note or rest is a length that
    // did not parse.
    void expectNoBadLength() const {
        const Token& token = peek();
        if (token.kind == TokenKind::Word && !token.text.empty() && token.text[0] >= '0' &&
            token.text[0] <= '9') {
            fail(token.pos,
                 "expected a note length like 1/4, 1/8., 3b, 2s or 96t (fractions up to 4096/4096, "
                 "at most three dots), found " +
                     describe(token));
        }
    }

    static std::optional<std::uint8_t> velocityToken(const Token& token) {
        if (token.kind != TokenKind::Word || token.text.size() < 2 || token.text[0] != 'v')
            return std::nullopt;
        if (token.text[1] < '0' || token.text[1] > '9') return std::nullopt;
        const auto value = parseInteger(token.text.substr(1));
        if (!value || *value > 255) {
            fail(token.pos, "expected a velocity v0..v255, found " + describe(token));
        }
        return std::uint8_t(*value);
    }

    void reservedSuffix(PendingEvent& event) {
        if (!peekWord("reserved")) return;
        take();
        event.reserved0 = expectByte("a reserved event byte");
        event.reserved1 = expectByte("a reserved event byte");
    }

    static PendingEvent eventAt(const Cursor& cursor, Pos pos) {
        PendingEvent event;
        event.hasBase = cursor.hasBase;
        event.base = cursor.base;
        event.offset = cursor.offset;
        event.pos = pos;
        return event;
    }

    void advance(Cursor& cursor, const Length& length, Pos pos) {
        if (length.inTicks) {
            cursor.offset += length.ticks;
            if (cursor.offset > kMaxOffset) fail(pos, "this note lies beyond the last possible song time");
        } else {
            if (!cursor.hasBase) {
                fail(
                    pos,
                    "after a tick time, lengths are in ticks (like 96t); use at to return to bars and beats");
            }
            cursor.base = add(cursor.base, length.whole, pos);
            if (less(mul(barLength(), {kMaxBar, 1}, pos), cursor.base)) {
                fail(pos, "this note lies beyond bar " + std::to_string(kMaxBar));
            }
        }
    }

    // A note or a chord (notes joined by +), then an optional length and velocity.
    void notes(int t, const Token& token, Cursor& cursor, int velocity, const Length& defaultLength,
               int legato) {
        std::vector<int> chord;
        std::string_view rest = token.text;
        for (;;) {
            const std::size_t plus = rest.find('+');
            const auto note = parseNote(rest.substr(0, plus));
            if (!note && chord.empty() && plus == std::string_view::npos) trackStatementError(token);
            if (!note) {
                fail(token.pos,
                     "expected a note like C4, F#3, Bb2 or n45 (C1..D#22), or a chord like C4+E4+G4, "
                     "found " +
                         describe(token));
            }
            chord.push_back(*note);
            if (plus == std::string_view::npos) break;
            rest.remove_prefix(plus + 1);
        }
        Length length = defaultLength;
        bool lengthGiven = false;
        bool velocityGiven = false;
        for (;;) {
            if (!lengthGiven) {
                if (const auto parsed = lengthToken(peek())) {
                    take();
                    length = *parsed;
                    lengthGiven = true;
                    continue;
                }
            }
            if (!velocityGiven) {
                if (const auto v = velocityToken(peek())) {
                    take();
                    velocity = *v;
                    velocityGiven = true;
                    continue;
                }
            }
            break;
        }
        expectNoBadLength();
        // The note sounds for legato percent of its length; the cursor moves by the length.
        Cursor release = cursor;
        if (length.inTicks) {
            Length sounding = length;
            sounding.ticks = (length.ticks * legato + 50) / 100;
            advance(release, sounding, token.pos);
        } else {
            Length sounding = length;
            sounding.whole = mul(length.whole, {legato, 100}, token.pos);
            advance(release, sounding, token.pos);
        }
        for (const int note : chord) {
            PendingEvent on = eventAt(cursor, token.pos);
            on.data0 = std::uint8_t(note);
            on.data1 = std::uint8_t(velocity);
            addEvent(t, NoteOnList, on);
            PendingEvent off = eventAt(release, token.pos);
            off.data0 = std::uint8_t(note);
            addEvent(t, NoteOffList, off);
        }
        advance(cursor, length, token.pos);
    }

    void addEvent(int t, int list, const PendingEvent& event) {
        auto& events = tracks_[t].lists[list];
        if (events.size() >= std::size_t(kMaxEvents)) {
            fail(event.pos, "track " + std::to_string(t) + " has more than " + std::to_string(kMaxEvents) +
                                " " + kEventListNames[list] + " events");
        }
        events.push_back(event);
    }

    // --- musical time to ticks ---

    // The tick of a position, through the tempo map: each section adds its whole notes ×
    // beats per whole note × 45000 / bpm ticks (45000 ticks of 64 samples per minute),
    // rounded to the nearest tick at the end.
    // The sum is exact while the fractions fit in 64 bits; many tempo changes with unlike
    // denominators can outgrow that, and the sum then goes on in long double, where only
    // a tie at exactly half a tick could round the other way.
    std::int64_t ticksAt(Fraction position, Pos pos) const {
        Fraction ticks;
        bool exact = true;
        long double approximate = 0.0L;
        for (std::size_t i = 0; i < tempos_.size(); ++i) {
            const Fraction start = tempos_[i].at;
            if (!less(start, position)) break;
            Fraction end = position;
            if (i + 1 < tempos_.size()) {
                const Fraction next = tempos_[i + 1].at;
                if (less(next, end)) end = next;
            }
            const Fraction span = sub(end, start, pos);
            const Fraction perWhole = div({kTicksPerMinute * meterUnit_, 1}, tempos_[i].bpm, pos);
            const Fraction part = mul(span, perWhole, pos);
            if (exact) {
                if (const auto sum = tryFraction(Wide(ticks.n) * part.d + Wide(part.n) * ticks.d,
                                                 Wide(ticks.d) * part.d)) {
                    ticks = *sum;
                    continue;
                }
                exact = false;
                approximate = static_cast<long double>(ticks.n) / ticks.d;
            }
            approximate += static_cast<long double>(part.n) / part.d;
        }
        if (!exact) {
            const long double rounded = std::floor(approximate + 0.5L);
            if (rounded > 1e15L) fail(pos, "this time lies too far out to be worked out");
            return 1 + std::int64_t(rounded);
        }
        // Bar 1 starts at tick 1: the first block after the rewind, output sample 0. An
        // event at tick 0 or earlier is skipped by the rewind and never played. Rounded as
        // floor((2n + d) / 2d), which holds the doubled denominator in 128 bits.
        const Wide twice = Wide(2) * ticks.n + ticks.d, over = Wide(2) * ticks.d;
        Wide rounded = twice / over;
        if (twice % over != 0 && twice < 0) --rounded;
        return 1 + std::int64_t(rounded);
    }

    std::vector<std::uint8_t> buildImage() {
        placeTempos();
        std::vector<std::uint8_t> image(image::kHeaderSize, 0);
        for (int c = 0; c < kChannels; ++c)
            std::memcpy(&image[std::size_t(c) * kPatchBytes], patch_[c], kPatchBytes);
        image[image::kReserved16Offset] = reserved_[0];
        image[image::kReserved16Offset + 1] = reserved_[1];
        image[image::kReserved8Offset] = reserved_[2];
        std::memcpy(&image[image::kRoutingOffset], routing_.data(), routing_.size());

        SongEvents songEvents;
        for (int t = 0; t < kTracks; ++t) {
            for (int list = 0; list < kEventLists; ++list) {
                auto& events = tracks_[t].lists[list];
                for (auto& event : events) {
                    const std::int64_t tick =
                        (event.hasBase ? ticksAt(event.base, event.pos) : 0) + event.offset;
                    if (tick < INT32_MIN || tick > INT32_MAX) {
                        fail(event.pos, "this event falls at tick " + std::to_string(tick) +
                                            ", outside the song's time range (-2147483648..2147483647)");
                    }
                    event.tick = std::int32_t(tick);
                    TextPlace& earliest = facts_.earliestEvents[t];
                    if (tick <= 0 && earliest.line == 0) earliest = place(event.pos);
                }
                // The sequencer releases a list strictly in order, so events are sorted by
                // time; events at the same tick keep the order in which they were written.
                if (!tracks_[t].unsorted) {
                    std::stable_sort(
                        events.begin(), events.end(),
                        [](const PendingEvent& a, const PendingEvent& b) { return a.tick < b.tick; });
                }
                for (const PendingEvent& event : events) {
                    songEvents.lists[t][list].push_back(
                        {event.data0, event.data1, {event.reserved0, event.reserved1}, event.tick});
                }
            }
        }
        appendEvents(image, songEvents);
        return image;
    }
};

// ---------------------------------------------------------------------------------------
// Dump.

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string noteName(int note) {
    if (note < 0 || note > 255) return "n" + std::to_string(note);
    return kSharpNames[note % 12] + std::to_string(note / 12 + 1);
}

bool isBlankSongText(std::string_view text) {
    try {
        return tokenize(text).size() == 1;  // the end alone
    } catch (const ParseError&) {
        return false;
    }
}

bool compileSongText(std::string_view text, const std::string& fileName, std::vector<std::uint8_t>& image,
                     std::string& error, SongTextFacts* facts) {
    try {
        Parser parser(tokenize(text));
        std::vector<std::uint8_t> built = parser.run();
        if (auto problem = validateImage(built.data(), built.size())) {
            error = fileName + ": error: " + *problem;
            return false;
        }
        image = std::move(built);
        if (facts) *facts = parser.facts();
        return true;
    } catch (const ParseError& e) {
        error = fileName + ":" + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.col) +
                ": error: " + e.message;
        return false;
    }
}

bool dumpSongText(const std::uint8_t* image, std::size_t size, std::string& text, std::string& error) {
    if (auto problem = validateImage(image, size)) {
        error = *problem;
        return false;
    }
    std::string out;
    out += "// Song text written by tessera-song dump. Times are raw ticks: 1 tick = 64 samples = 1/750 s.\n";
    const std::uint8_t* reserved = image + image::kReserved16Offset;
    if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) {
        out += "reserved " + std::to_string(reserved[0]) + " " + std::to_string(reserved[1]) + " " +
               std::to_string(reserved[2]) + "\n";
    }

    for (int c = 0; c < kChannels; ++c) {
        const std::uint8_t* row = image + std::size_t(c) * kPatchBytes;
        if (std::all_of(row, row + kPatchBytes, [](std::uint8_t b) { return b == 0; })) continue;
        out += "\ninstrument " + std::to_string(c) + "\n";
        // The four gate bytes are written together as one pattern, where the first stands.
        const bool gate =
            (row[patch::Gate1] | row[patch::Gate2] | row[patch::Gate3] | row[patch::Gate4]) != 0;
        for (int k = 0; k < kPatchBytes; ++k) {
            if (patch::kLayout[k].kind == patch::Kind::Gate) {
                if (!gate || k != patch::Gate1) continue;
                std::string pattern;
                for (int s = 0; s < patch::kGateSteps; ++s) pattern += patch::gateStep(row, s) ? 'x' : '.';
                out += "  " + padded("gate", 22) + pattern + "\n";
                continue;
            }
            if (row[k] == 0) continue;
            out += "  " + padded(patch::kLayout[k].name, 22) + paramValueText(k, row[k]) + "\n";
        }
        out += "end\n";
    }

    const SongEvents events = decodeEvents(image);
    const auto& lists = events.lists;
    for (int t = 0; t < kTracks; ++t) {
        const std::uint8_t* route = image + image::kRoutingOffset + 3 * t;
        const bool defaultRoute = t >= kRoutedTracks || (route[0] == t && route[1] == 0 && route[2] == 0);
        const bool empty = lists[t][0].empty() && lists[t][1].empty() && lists[t][2].empty();
        if (empty && defaultRoute) continue;
        out += "\ntrack " + std::to_string(t) + "\n";
        if (!defaultRoute) {
            out += "  route " + std::to_string(route[0]) + " " + std::to_string(route[1]) + " " +
                   std::to_string(route[2]) + "\n";
        }
        bool sorted = true;
        for (const auto& events : lists[t]) {
            sorted = sorted && std::is_sorted(events.begin(), events.end(),
                                              [](const auto& a, const auto& b) { return a.time < b.time; });
        }
        if (!sorted) out += "  unsorted\n";
        for (int list = 0; list < kEventLists; ++list) {
            for (const TrackEvent& e : lists[t][list]) {
                std::string line = "  " + padded("tick " + std::to_string(e.time), 18);
                if (list == ParamList) {
                    line += "set " + paramNameText(e.data0) + " " + paramValueText(e.data0, e.data1);
                } else {
                    line += (list == NoteOnList ? "on " : "off ") + noteName(e.data0);
                    if (list == NoteOnList || e.data1 != 0) line += " v" + std::to_string(e.data1);
                }
                if (e.reserved[0] != 0 || e.reserved[1] != 0) {
                    line +=
                        " reserved " + std::to_string(e.reserved[0]) + " " + std::to_string(e.reserved[1]);
                }
                out += line + "\n";
            }
        }
        out += "end\n";
    }
    text = std::move(out);
    return true;
}

}  // namespace tessera
