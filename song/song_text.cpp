// The song text compiler: reads the tokens of a song text, checks every statement, works
// out musical times as ticks through the tempo map and builds the song image.
// song_text_lexer.cpp holds the tokenizer, song_text_dump.cpp the way back to text, and
// docs/song-format.md describes the format.
#include "song/song_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/patch_layout.h"
#include "song/image_codec.h"
#include "song/instrument_library.h"
#include "song/song_image.h"
#include "song/song_text_lexer.h"

namespace tessera {

namespace songtext {

namespace {

// Ticks per minute: 750 blocks of 64 samples per second.
constexpr std::int64_t kTicksPerMinute = 45000;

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
    // Sets up a 120 bpm tempo at bar 1 beat 1 step 1. Each routed track's first routing entry
    // becomes its own number and the other two become 0, so a track without `route` plays on the
    // channel of the same number.
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
        tempos_.push_back({{1, 1, 1}, {120, 1}, Pos{}, {}});
        routing_.fill(0);
        for (int t = 0; t < kRoutedTracks; ++t) routing_[std::size_t(t) * 3] = std::uint8_t(t);
    }

    // Reads top-level statements until the End token, then places the tempo map and builds the
    // image. The first error throws ParseError and stops everything, so no partial image is
    // returned.
    std::vector<std::uint8_t> run() {
        while (peek().kind != TokenKind::End) topLevel();
        return buildImage();
    }

    // Valid after run(); works out the beats when asked.
    const SongTextFacts& facts() {
        // Beats are recomputed on every call. They depend on the sorted tempo map and on event
        // ticks, and both are set only inside run().
        findBeats();
        return facts_;
    }

private:
    // The start tick of every beat up to the end of the bar after the last event.
    void findBeats() {
        // Caps the number of bars scanned, so a very late last event cannot make the beat list
        // grow without bound.
        constexpr std::int64_t kMaxBeatBars = 100000;
        // The latest tick over every list of every track. Ticks are filled in by buildImage, so a
        // call before run() sees only zeros.
        std::int64_t last = 0;
        for (const auto& track : tracks_)
            for (const auto& list : track.lists)
                for (const auto& event : list) last = std::max<std::int64_t>(last, event.tick);
        facts_.beatsPerBar = meterBeats_;
        auto& ticks = facts_.beatTicks;
        ticks.clear();
        try {
            // Example: 4/4 at 120 bpm with the last event at tick 376. Bar 0 gives beats at 1,
            // 376, 751 and 1126. Bar 1 starts at 1501, past 376, so the loop stops after pushing
            // bar 1's four beats.
            for (std::int64_t bar = 0; bar < kMaxBeatBars; ++bar) {
                const Fraction barStart = mul(barLength(), {bar, 1}, Pos{});
                for (int beat = 0; beat < meterBeats_; ++beat)
                    ticks.push_back(
                        ticksAt(add(barStart, mul(beatLength(), {beat, 1}, Pos{}), Pos{}), Pos{}));
                // Compares the first beat of the bar just pushed with the last event. The list
                // therefore always ends with one whole bar that starts after it.
                if (ticks[ticks.size() - std::size_t(meterBeats_)] > last) break;
            }
        } catch (const ParseError&) {
            // A position too far out to be worked out: the map ends before it.
        }
    }

    // Never changed after construction, so the references returned by peek, take and expectWord
    // stay valid for the parser's lifetime.
    std::vector<Token> tokens_;
    // Index of the next unread token. take never moves it past the End token, so peek always has a
    // token to return.
    std::size_t next_ = 0;

    // Song settings.
    std::vector<TempoChange> tempos_;
    // Set by the first tempo written at 1.1.1, which overwrites the default entry. A later tempo
    // at that position is appended and then reported as a duplicate by placeTempos.
    bool tempoSet_ = false;
    bool bends_ = false;  // a "set bend" was written: the image gets the bend mark
    // Meter and steps are fixed once the first track starts. Every position and beat or step
    // length read inside a track, and every tempo placement, therefore uses the same values.
    int meterBeats_ = 4;
    int meterUnit_ = 4;
    int steps_ = 4;
    // Once set, any tempo, meter or steps statement is an error.
    bool settingsClosed_ = false;  // set by the first track: settings come before it
    // Filled by `reserved A B C`. The first two bytes go to kReserved16Offset and the next byte,
    // the third bytes go to kReserved8Offset.
    std::uint8_t reserved_[3] = {};

    // One parameter row per channel. It stays all zero unless an instrument statement fills it,
    // and it is copied into the image header in channel order.
    std::uint8_t patch_[kChannels][kPatchBytes] = {};
    // Marks channels already given an instrument, so a second definition, even through an
    // overlapping range, fails.
    bool instrumentDefined_[kChannels] = {};
    // Three entries per routed track, laid out track after track. An entry of 0 counts as no
    // channel in the check done at the end of track().
    std::array<std::uint8_t, kRoutedTracks * 3> routing_{};
    TrackText tracks_[kTracks];
    SongTextFacts facts_;

public:
    // What compiles but is likely a mistake, in the order written.
    std::vector<ParseError> warnings;

private:
    static TextPlace place(Pos pos) { return {pos.line, pos.col}; }

    // --- token access ---
    const Token& peek() const { return tokens_[next_]; }
    // Returns the current token and advances. At End it does not advance, so repeated takes keep
    // returning End.
    const Token& take() {
        const Token& token = tokens_[next_];
        if (token.kind != TokenKind::End) ++next_;
        return token;
    }
    bool peekWord(std::string_view word) const {
        return peek().kind == TokenKind::Word && peek().text == word;
    }
    // Fails unless the next token is a word; otherwise consumes it and returns it.
    const Token& expectWord(const std::string& what) {
        const Token& token = peek();
        if (token.kind != TokenKind::Word) fail(token.pos, "expected " + what + ", found " + describe(token));
        return take();
    }
    // Takes a word and parses it as an integer. It fails, naming the inclusive range lo..hi, if
    // the word does not parse or the value falls outside that range.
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
        // Dispatches one top-level statement on its first word. Anything that is not a word, or is
        // an unknown word, gets the same list of expected statements.
        const Token& token = peek();
        if (token.kind != TokenKind::Word) {
            fail(token.pos, "expected tempo, meter, steps, reserved, title, instrument or track, found " +
                                describe(token));
        }
        const std::string_view word = token.text;
        // Settings are refused after the first track. Without this, a meter change could alter bar
        // lengths between tracks while the tempo map is placed only once.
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
            // Reads exactly three bytes, in the order they are stored.
            for (auto& byte : reserved_) byte = expectByte("a reserved header byte");
        } else if (word == "title") {
            take();
            if (peek().kind != TokenKind::String) {
                fail(peek().pos, "expected the song's title in quotes, found " + describe(peek()));
            }
            // A second title statement simply replaces the first.
            facts_.title = std::string(take().text);
        } else if (word == "instrument") {
            take();
            instrument();
        } else if (word == "track") {
            take();
            // Closes the settings before the track is read, so everything inside the track sees
            // final meter, steps and tempos.
            settingsClosed_ = true;
            track(token.pos);
        } else {
            fail(token.pos, "expected tempo, meter, steps, reserved, title, instrument or track, found " +
                                describe(token));
        }
    }

    // Reads `BPM [from BAR[.BEAT[.STEP]]]`. Only the bar's upper bound is checked here; beat and
    // step limits wait for placeTempos, because meter and steps may still change after this
    // statement.
    void tempo(Pos pos) {
        const Token& value = expectWord("a tempo in beats per minute");
        const auto bpm = parseDecimal(value.text);
        // The range check compares exact fractions, so a decimal like 92.5 is kept without
        // rounding.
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
        // Only the first tempo at the very start replaces the default entry. Any other tempo,
        // including a second one at the start, is added as a new change.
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
        // Turns each change's bar, beat and step into whole notes from the start of bar 1, using
        // the final meter and steps.
        for (TempoChange& change : tempos_) {
            const std::string where = std::to_string(change.where[0]) + "." +
                                      std::to_string(change.where[1]) + "." + std::to_string(change.where[2]);
            // Checks the deferred beat and step bounds now that meterBeats_ and steps_ are final.
            // The message prints the position as written.
            if (change.where[1] > meterBeats_ || change.where[2] > steps_) {
                fail(change.pos, "the tempo change at " + where + " needs a beat from 1 to " +
                                     std::to_string(meterBeats_) + " and a step from 1 to " +
                                     std::to_string(steps_));
            }
            // Example: 5.3.2 in 4/4 with 4 steps is 4 bars of 1 plus 2 beats of 1/4 plus 1 step of
            // 1/16, which is 73/16 whole notes.
            change.at = add(add(mul(barLength(), {change.where[0] - 1, 1}, change.pos),
                                mul(beatLength(), {change.where[1] - 1, 1}, change.pos), change.pos),
                            mul(stepLength(), {change.where[2] - 1, 1}, change.pos), change.pos);
        }
        // A stable sort keeps changes at equal positions in written order for the check below.
        std::stable_sort(tempos_.begin(), tempos_.end(),
                         [](const auto& a, const auto& b) { return less(a.at, b.at); });
        for (std::size_t i = 1; i < tempos_.size(); ++i) {
            // After sorting, equal positions sit next to each other, so comparing neighbours finds
            // every duplicate.
            if (!less(tempos_[i - 1].at, tempos_[i].at)) {
                // The error points at whichever of the pair was written on the later line, and
                // names the line of the other one.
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
        // A token without a slash yields no beats and no unit and fails below. Example: 6/8 gives
        // 6 beats of an eighth, so a bar is 6/8 of a whole note.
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
    // `instrument C ... end`, or `instrument A-B ... end`: the same settings for each channel
    // from A to B.
    void instrument() {
        const std::string what = "an instrument (channel) number, or a range like 7-23";
        const Token& token = expectWord(what);
        const std::size_t dash = token.text.find('-');
        // Without a dash, substr(0, npos) is the whole text, and last is the same value as first.
        const auto first = parseInteger(token.text.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parseInteger(token.text.substr(dash + 1));
        // A leading minus on either bound is refused outright, whatever parseInteger makes of it,
        // so texts like -3 or 3--5 fail.
        const bool signedPart = token.text.starts_with('-') || (dash != std::string_view::npos &&
                                                                token.text.substr(dash + 1).starts_with('-'));
        if (!first || !last || signedPart || *first < 0 || *last > kChannels - 1 || *last < *first) {
            fail(token.pos, "expected " + what + " (0.." + std::to_string(kChannels - 1) + "), found " +
                                describe(token));
        }
        // Every channel in the range is marked and recorded before the body is read. A second
        // definition of any of them, including through another range, fails here.
        for (std::int64_t channel = *first; channel <= *last; ++channel) {
            if (instrumentDefined_[channel]) {
                fail(token.pos, "instrument " + std::to_string(channel) + " is already defined");
            }
            instrumentDefined_[channel] = true;
            facts_.instruments[channel] = place(token.pos);
        }
        // An optional quoted name after the channel is skipped and not stored.
        if (peek().kind == TokenKind::String) take();
        // The body is parsed once into the first channel's row. The other channels of the range
        // then get byte copies of the finished row. Example: `instrument 7-9` fills row 7 and
        // copies it to 8 and 9.
        instrumentStatements(patch_[*first], false);
        for (std::int64_t channel = *first + 1; channel <= *last; ++channel)
            std::memcpy(patch_[channel], patch_[*first], kPatchBytes);
    }

    // The statements of an instrument up to its `end`, or, for the body of a library
    // instrument, up to the end of its text.
    void instrumentStatements(std::uint8_t* row, bool libraryBody) {
        for (;;) {
            const Token& token = peek();
            // A library body has no `end`; it runs to the End token of its own text.
            if (libraryBody && token.kind == TokenKind::End) return;
            if (token.kind != TokenKind::Word) {
                fail(token.pos,
                     "expected a parameter name (like amp-attack or p12), copy, use, gate or end, found " +
                         describe(token));
            }
            take();
            // In a library body, `end`, `use` and `copy` are not keywords. They fall through to
            // the parameter-name lookup like any other word.
            if (token.text == "end" && !libraryBody) return;
            if (token.text == "use" && !libraryBody) {
                useLibrary(row);
            } else if (token.text == "copy" && !libraryBody) {
                const std::int64_t from =
                    expectInteger("the number of the instrument to copy", 0, kChannels - 1);
                // memmove, because from may name the very row being filled, in which case source
                // and target are the same bytes.
                std::memmove(row, patch_[from], kPatchBytes);
            } else if (token.text == "gate") {
                gatePattern(row);
            } else {
                // Instrument statements may name only bytes of the row, so the pN form is limited
                // to kPatchBytes - 1.
                const auto param = paramIndex(token.text, kPatchBytes - 1);
                if (!param) {
                    fail(
                        token.pos,
                        "expected a parameter name (like amp-attack or p12), copy, use, gate or end, found " +
                            describe(token) + parameterHint(token.text, !libraryBody));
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
                     describe(nameToken) + libraryHint(nameToken.text));
        }
        // The library body starts from an all-zero row, and the whole row then replaces the
        // target. Anything set before `use` in this instrument is lost, while statements after it
        // override.
        std::uint8_t bytes[kPatchBytes] = {};
        try {
            // A separate Parser over the library's own tokens. Its warnings are discarded with it,
            // and only its row bytes are kept.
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
        // All four gate bytes are cleared first, so the pattern fully replaces any earlier gate
        // setting. Only steps marked x or X are then set.
        for (const patch::Byte b : {patch::Gate1, patch::Gate2, patch::Gate3, patch::Gate4}) row[b] = 0;
        for (int k = 0; k < patch::kGateSteps; ++k) {
            const char c = token.text[std::size_t(k)];
            if (c == 'x' || c == 'X') patch::setGateStep(row, k);
        }
    }

    // A parameter by name, or pN for index N (up to maxIndex).
    static std::optional<int> paramIndex(std::string_view name, int maxIndex) {
        // Named bytes are tried first; the pN form is used only when no byte has that name.
        if (const auto byte = patch::byteNamed(name)) return int(*byte);
        // pN needs a digit right after the p, so names like pan never reach the number path.
        if (name.size() >= 2 && name[0] == 'p' && name[1] >= '0' && name[1] <= '9') {
            const auto value = parseInteger(name.substr(1));
            if (value && *value >= 0 && *value <= maxIndex) return int(*value);
        }
        return std::nullopt;
    }

    // Reads a value for param. For row parameters a value name from the layout is tried first;
    // otherwise the value is an integer that is stored as its low 8 bits.
    std::uint8_t paramValue(int param) {
        const Token& token = peek();
        // Indexes beyond the row, reachable only through `set`, have no layout entry, so they get
        // no names, no signed range and no meaningful-range warning.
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
            // Signed parameters also accept negatives down to -129. Masking keeps the low byte, so
            // -1 is stored as 255.
            if (value && *value >= (isSigned ? -129 : 0) && *value <= 255) {
                take();
                // A value above the layout's meaningful range still compiles, but it leaves a
                // warning that says what the range means.
                const auto range = meaningfulRange(param);
                if (range && *value > range->highest) {
                    warnings.push_back({token.pos, paramNameText(param) + " " + std::string(token.text) +
                                                       " lies beyond 0.." + std::to_string(range->highest) +
                                                       ": " + range->meaning});
                }
                return std::uint8_t(*value & 0xFF);
            }
        }
        // The error lists the accepted number range and then every value name of the parameter,
        // with the last one joined by "or".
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
            // The error points at the track-number token, which was just taken.
            fail(tokens_[next_ - 1].pos, "track " + std::to_string(t) + " is already defined at line " +
                                             std::to_string(track.pos.line));
        }
        track.defined = true;
        track.pos = pos;
        facts_.tracks[t] = place(pos);
        if (peek().kind == TokenKind::String) take();

        // Per-track state starts fresh for each block: the cursor at bar 1, velocity 100, quarter
        // notes and full legato. Nothing carries over from an earlier track.
        Cursor cursor;
        int velocity = 100;
        Length length;
        int legato = 100;  // percent of the note length that sounds
        bool hasNotes = false;
        Pos firstNote;
        bool routed = false;

        for (;;) {
            const Token& token = peek();
            // A bar line checks that the cursor sits on a bar boundary. It never moves the cursor.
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
                // Only one `route` per track; a second one fails rather than silently replacing
                // the first.
                if (routed) fail(token.pos, "this track's routing is already set");
                routed = true;
                track.routePos = token.pos;
                route(int(t));
            } else if (word == "velocity") {
                take();
                velocity = expectByte("a velocity");
            } else if (word == "length") {
                take();
                // The length is peeked before it is taken, so a token that does not parse is
                // reported at its own position.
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
                // A trailing % is optional; 50 and 50% mean the same.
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
                // `at` sets a fresh musical position and drops any tick offset built up by tick
                // lengths.
                cursor = Cursor{true, position(), 0};
            } else if (word == "tick") {
                take();
                // `tick` leaves musical time. Musical lengths then fail in advance, and bar lines
                // fail, until the next `at`.
                cursor = Cursor{false, {}, expectInteger("a tick time", INT32_MIN, INT32_MAX)};
            } else if (word == "r" || word == "rest") {
                take();
                // A rest uses the current length unless a length follows it, and it does not
                // change the current length.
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
                         "expected a note like C4, F#3, Bb2, n45 (C1..D#22) or MIDI m60 (m24..m127), found " +
                             describe(noteToken));
                PendingEvent event = eventAt(cursor, token.pos);
                event.data0 = std::uint8_t(*note);
                // A note-off carries 0 in data1 unless a v suffix follows. A note-on takes the
                // track's current velocity.
                event.data1 = list == NoteOnList ? std::uint8_t(velocity) : 0;
                if (const auto v = velocityToken(peek())) {
                    take();
                    event.data1 = *v;
                }
                reservedSuffix(event);
                addEvent(int(t), list, event);
                if (!hasNotes) firstNote = token.pos;
                hasNotes = true;
            } else if (word == "set") {
                take();
                const Token& nameToken = expectWord("a parameter name (like pan or p20)");
                if (nameToken.text == "bend") {
                    // The channel's pitch bend, stored as a parameter event of its own index.
                    PendingEvent event = eventAt(cursor, token.pos);
                    const std::int32_t units = bendValue();
                    // The signed units are split as 24-bit two's complement across data1 and the
                    // two reserved bytes, low byte first. For example, -1 unit gives 255, 255,
                    // 255.
                    const std::uint32_t raw = std::uint32_t(units);
                    event.data0 = kPitchBendParam;
                    event.data1 = std::uint8_t(raw);
                    event.reserved0 = std::uint8_t(raw >> 8);
                    event.reserved1 = std::uint8_t(raw >> 16);
                    addEvent(int(t), ParamList, event);
                    bends_ = true;
                    // Skips reservedSuffix, since the reserved bytes already carry the bend's
                    // upper bytes.
                    continue;
                }
                // Parameter events may name any index up to 255, not only bytes of the row.
                const auto param = paramIndex(nameToken.text, 255);
                if (!param)
                    fail(nameToken.pos, "expected a parameter name (like pan or p20), found " +
                                            describe(nameToken) + parameterHint(nameToken.text, false));
                PendingEvent event = eventAt(cursor, token.pos);
                event.data0 = std::uint8_t(*param);
                event.data1 = paramValue(*param);
                reservedSuffix(event);
                addEvent(int(t), ParamList, event);
            } else if (looksLikeNote(word)) {
                take();
                notes(int(t), token, cursor, velocity, length, legato);
                if (!hasNotes) firstNote = token.pos;
                hasNotes = true;
            } else {
                trackStatementError(token);
            }
        }

        // Checked after `end`, pointing at the track statement. By then every note has been read,
        // whether the track's notes came from chords or from `on`.
        if (hasNotes && t >= kRoutedTracks) {
            fail(pos, "track " + std::to_string(t) +
                          " has notes, but tracks 16..23 have no routing and take parameter events only");
        }
        // Only tracks with notes must route to real channels, using this track's `route` or the
        // constructor's default. A parameter-only track may keep any routing.
        if (hasNotes) {
            bool anyChannel = false;
            for (int e = 0; e < 3; ++e) {
                const int entry = routing_[std::size_t(t) * 3 + e];
                // An entry of kChannels or more names no channel, which is an error only when the
                // track has notes.
                if (entry >= kChannels) {
                    fail(track.routePos, "routing entry " + std::to_string(entry) +
                                             " names no channel (0..23), but this track has notes");
                }
                anyChannel = anyChannel || entry != 0;
            }
            // Example: track 0 without `route` keeps entries 0, 0, 0, so its notes compile but
            // draw this warning.
            if (!anyChannel) {
                warnings.push_back({firstNote, "track " + std::to_string(t) +
                                                   " has notes but is routed to no channel (" +
                                                   (routed ? "its route names none, and entry 0 is no channel"
                                                           : "without a route, track 0 plays on none") +
                                                   "): they play nothing; give it a route, like route 1"});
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
        // `route none` sets all three entries to 0.
        if (peekWord("none")) {
            take();
            for (int e = 0; e < 3; ++e) routing_[std::size_t(t) * 3 + e] = 0;
            return;
        }
        // Unwritten entries become 0, so `route 1` gives 1, 0, 0 and replaces all three defaults.
        std::uint8_t entries[3] = {};
        entries[0] = expectByte("a channel number");
        for (int e = 1; e < 3; ++e) {
            // A second and third entry are read only while the next word starts with a digit, so a
            // following note name or keyword ends the list.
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
            // Refuses a fourth part, an empty part as in "5." or "5..2", and a leading minus.
            // Upper bounds are left to the caller.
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
        // Checks bar, beat and step against kMaxBar and the current meter and steps, naming the
        // first part that is out of range.
        if (parts[0] < 1 || parts[0] > kMaxBar) error(" with a bar from 1 to " + std::to_string(kMaxBar));
        if (parts[1] < 1 || parts[1] > meterBeats_)
            error(" with a beat from 1 to " + std::to_string(meterBeats_));
        if (parts[2] < 1 || parts[2] > steps_) error(" with a step from 1 to " + std::to_string(steps_));
        // Example: 2.2 in 3/4 with 4 steps is 3/4 plus 1/4, so one whole note from the start of
        // bar 1.
        Fraction at = mul(barLength(), {parts[0] - 1, 1}, token.pos);
        at = add(at, mul(beatLength(), {parts[1] - 1, 1}, token.pos), token.pos);
        return add(at, mul(stepLength(), {parts[2] - 1, 1}, token.pos), token.pos);
    }

    void barLine(const Cursor& cursor, Pos pos) {
        // Bar lines work only in musical time. Any tick offset, even while a base is set, is
        // refused.
        if (!cursor.hasBase || cursor.offset != 0) {
            fail(pos, "a bar line needs a musical position, but the cursor stands at a tick time");
        }
        // Example in 3/4: base 3/2 is exactly 2 bars and passes. Base 5/4 is floor(5/3) = 1 bar
        // plus 1/2, so it fails with "1/2 of a whole note into bar 2".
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
        // Returns nothing for words that do not start with a digit, so callers can try other
        // readings, such as a velocity, before treating the word as an error.
        if (token.kind != TokenKind::Word || token.text.empty() || token.text[0] < '0' ||
            token.text[0] > '9') {
            return std::nullopt;
        }
        std::string_view s = token.text;
        const char unit = s.back();
        // Example in 4/4 with 4 steps: 3b is 3/4, 2s is 2/16 and 96t stays 96 ticks. Beat and step
        // counts are fixed against the meter in force when the token is read.
        if (unit == 'b' || unit == 's' || unit == 't') {
            const std::string_view digits = s.substr(0, s.size() - 1);
            // At most ten plain digits, so parseInteger never sees a sign or a huge number. Counts
            // are then limited to INT32_MAX ticks, or 100000 beats or steps.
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
        // Dots are stripped from the end before the fraction is split. More than three dots, or no
        // slash, gives nothing.
        while (!s.empty() && s.back() == '.') {
            s.remove_suffix(1);
            ++dots;
        }
        const std::size_t slash = s.find('/');
        if (slash == std::string_view::npos || dots > 3) return std::nullopt;
        const auto n = parseInteger(s.substr(0, slash));
        const auto d = parseInteger(s.substr(slash + 1));
        // Numerator and denominator run from 1 to 4096. The check on the character after the slash
        // refuses a signed denominator like 1/-4.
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
        // Fails on any word starting with a digit. Such a word sits where only a length could be,
        // so a malformed one like 1/4.... (four dots) is not silently read as the next statement.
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
        // Returns nothing unless the word is v followed by a digit, so words like velocity pass
        // through untouched. A v-number above 255 is an error.
        if (token.kind != TokenKind::Word || token.text.size() < 2 || token.text[0] != 'v')
            return std::nullopt;
        if (token.text[1] < '0' || token.text[1] > '9') return std::nullopt;
        const auto value = parseInteger(token.text.substr(1));
        if (!value || *value > 255) {
            fail(token.pos, "expected a velocity v0..v255, found " + describe(token));
        }
        return std::uint8_t(*value);
    }

    // A pitch bend in semitones (like 2, -0.5 or 1.25), as a count of 1/32768 semitone,
    // rounded to the nearest (halves away from zero) in exact arithmetic.
    std::int32_t bendValue() {
        const Token& token = expectWord("a pitch bend in semitones (like 2 or -0.5)");
        const std::string_view s = token.text;
        const bool negative = !s.empty() && s[0] == '-';
        // An optional sign is stripped; only the minus is remembered, and it is applied after
        // rounding.
        const std::string_view digits = s.substr(negative || (!s.empty() && s[0] == '+') ? 1 : 0);
        const std::size_t point = digits.find('.');
        const std::string_view whole = digits.substr(0, point);
        const std::string_view places =
            point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
        // At most three whole digits and eighteen decimal places, and a point must be followed by
        // places. This keeps n and d well inside 128 bits.
        bool ok = !whole.empty() && whole.size() <= 3 && places.size() <= 18 &&
                  (point == std::string_view::npos || !places.empty());
        // The magnitude as an exact fraction n/d; 1.25 gives 125/100.
        __int128 n = 0, d = 1;
        // The comma expression keeps folding digits in even after ok turns false. Only ok decides
        // whether the number is accepted.
        for (const char c : whole) ok = ok && c >= '0' && c <= '9', n = n * 10 + (c - '0');
        for (const char c : places) ok = ok && c >= '0' && c <= '9', n = n * 10 + (c - '0'), d *= 10;
        // Rounds n·K/d to the nearest integer as floor((2nK + d) / 2d), on the magnitude. Applying
        // the sign afterwards makes halves round away from zero.
        const __int128 units = (n * __int128(kBendUnitsPerSemitone) * 2 + d) / (2 * d);
        const __int128 signedUnits = negative ? -units : units;
        if (!ok || signedUnits < kMinBendUnits || signedUnits > kMaxBendUnits) {
            fail(token.pos, "expected a pitch bend in semitones (-256..255.99996, like 2 or -0.5), found " +
                                describe(token));
        }
        return std::int32_t(signedUnits);
    }

    void reservedSuffix(PendingEvent& event) {
        // An optional `reserved A B` after an event fills its two reserved bytes; without it they
        // stay 0.
        if (!peekWord("reserved")) return;
        take();
        event.reserved0 = expectByte("a reserved event byte");
        event.reserved1 = expectByte("a reserved event byte");
    }

    static PendingEvent eventAt(const Cursor& cursor, Pos pos) {
        // Copies the cursor's time as it stands. The event's tick is worked out only in
        // buildImage, once the tempo map is final.
        PendingEvent event;
        event.hasBase = cursor.hasBase;
        event.base = cursor.base;
        event.offset = cursor.offset;
        event.pos = pos;
        return event;
    }

    void advance(Cursor& cursor, const Length& length, Pos pos) {
        if (length.inTicks) {
            // Tick lengths add to the offset even while a base is set, so musical and tick time
            // can be mixed until the next `at`.
            cursor.offset += length.ticks;
            if (cursor.offset > kMaxOffset) fail(pos, "this note lies beyond the last possible song time");
        } else {
            // A musical length needs a base. After `tick` there is none, and the message points to
            // `at`.
            if (!cursor.hasBase) {
                fail(
                    pos,
                    "after a tick time, lengths are in ticks (like 96t); use at to return to bars and beats");
            }
            cursor.base = add(cursor.base, length.whole, pos);
            // Refuses a cursor past kMaxBar whole bars, which also bounds the fractions fed to
            // ticksAt.
            if (less(mul(barLength(), {kMaxBar, 1}, pos), cursor.base)) {
                fail(pos, "this note lies beyond bar " + std::to_string(kMaxBar));
            }
        }
    }

    // A note or a chord (notes joined by +), then an optional length and velocity.
    void notes(int t, const Token& token, Cursor& cursor, int velocity, const Length& defaultLength,
               int legato) {
        // Splits the word at each +. Every part must be a note; a bad part fails with the chord
        // message.
        std::vector<int> chord;
        std::string_view rest = token.text;
        for (;;) {
            const std::size_t plus = rest.find('+');
            const std::string_view part = rest.substr(0, plus);
            const auto note = parseNote(part);
            // An m-number that parseNote refuses gets a message about the MIDI range instead of
            // the general note message.
            if (!note && part.size() >= 2 && part[0] == 'm' && part[1] >= '0' && part[1] <= '9') {
                fail(token.pos,
                     "MIDI note numbers run from m24 (C1, the engine's lowest note, n0) to m127 "
                     "(G9, n103), found " +
                         describe(token));
            }
            // A single word that is not a note is not a chord either, so it gets the general
            // track-statement error.
            if (!note && chord.empty() && plus == std::string_view::npos) trackStatementError(token);
            if (!note) {
                fail(token.pos,
                     "expected a note like C4, F#3, Bb2, n45 (C1..D#22) or MIDI m60 (m24..m127), or a chord "
                     "like C4+E4+G4, "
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
        // A length and a velocity may follow in either order, each at most once. Neither changes
        // the track's defaults.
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
        // Example: 96t at legato 50 sounds for (4800 + 50) / 100 = 48 ticks. 1/4 at legato 50
        // sounds for 1/8 of a whole note.
        if (length.inTicks) {
            Length sounding = length;
            sounding.ticks = (length.ticks * legato + 50) / 100;
            advance(release, sounding, token.pos);
        } else {
            Length sounding = length;
            sounding.whole = mul(length.whole, {legato, 100}, token.pos);
            advance(release, sounding, token.pos);
        }
        // Each chord note gets an on at the cursor and an off at the release. Both share the same
        // times, so sorting keeps them in chord order.
        for (const int note : chord) {
            PendingEvent on = eventAt(cursor, token.pos);
            on.data0 = std::uint8_t(note);
            on.data1 = std::uint8_t(velocity);
            addEvent(t, NoteOnList, on);
            PendingEvent off = eventAt(release, token.pos);
            off.data0 = std::uint8_t(note);
            addEvent(t, NoteOffList, off);
        }
        // The cursor moves by the full length. A legato above 100 therefore overlaps the next
        // note, and one below leaves a gap.
        advance(cursor, length, token.pos);
    }

    void addEvent(int t, int list, const PendingEvent& event) {
        auto& events = tracks_[t].lists[list];
        // Each list of each track holds at most kMaxEvents events; the next one fails at its own
        // position.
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
        // Each section runs from a change to the next change or to the position, whichever comes
        // first. A change at or past the position ends the loop, so a position at 0 yields 0
        // ticks.
        for (std::size_t i = 0; i < tempos_.size(); ++i) {
            const Fraction start = tempos_[i].at;
            if (!less(start, position)) break;
            Fraction end = position;
            if (i + 1 < tempos_.size()) {
                const Fraction next = tempos_[i + 1].at;
                if (less(next, end)) end = next;
            }
            const Fraction span = sub(end, start, pos);
            // Ticks per whole note, since a whole note holds meterUnit_ beats. At 120 bpm in 4/4
            // that is 45000 · 4 / 120 = 1500, so a position of 1/4 gives 375 ticks and tick 376.
            const Fraction perWhole = div({kTicksPerMinute * meterUnit_, 1}, tempos_[i].bpm, pos);
            const Fraction part = mul(span, perWhole, pos);
            if (exact) {
                // tryFraction gives nothing when the cross-multiplied sum does not fit. From then
                // on the sum stays approximate for the rest of the map.
                if (const auto sum = tryFraction(Wide(ticks.n) * part.d + Wide(part.n) * ticks.d,
                                                 Wide(ticks.d) * part.d)) {
                    ticks = *sum;
                    continue;
                }
                exact = false;
                // On the first overflow, the exact sum built so far becomes the long double
                // starting value.
                approximate = static_cast<long double>(ticks.n) / ticks.d;
            }
            approximate += static_cast<long double>(part.n) / part.d;
        }
        if (!exact) {
            const long double rounded = std::floor(approximate + 0.5L);
            // An approximate result beyond 10^15 fails at the given position instead of being
            // converted.
            if (rounded > 1e15L) fail(pos, "this time lies too far out to be worked out");
            return 1 + std::int64_t(rounded);
        }
        // Bar 1 starts at tick 1: the first block after the rewind, output sample 0. An
        // event at tick 0 or earlier is skipped by the rewind and never played. Rounded as
        // floor((2n + d) / 2d), which holds the doubled denominator in 128 bits.
        const Wide twice = Wide(2) * ticks.n + ticks.d, over = Wide(2) * ticks.d;
        Wide rounded = twice / over;
        // C++ division truncates toward zero; for a negative, inexact quotient this turns
        // truncation into floor.
        if (twice % over != 0 && twice < 0) --rounded;
        return 1 + std::int64_t(rounded);
    }

    std::vector<std::uint8_t> buildImage() {
        // Tempos are placed first, because every event tick below goes through the sorted map.
        placeTempos();
        // The header starts all zero. Then the patch rows, the reserved bytes and the routing
        // table are copied into their offsets.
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
                    // A tick-time event adds its offset to 0, and a musical one adds it to its
                    // base's tick. An offset can therefore move an event before bar 1.
                    const std::int64_t tick =
                        (event.hasBase ? ticksAt(event.base, event.pos) : 0) + event.offset;
                    if (tick < INT32_MIN || tick > INT32_MAX) {
                        fail(event.pos, "this event falls at tick " + std::to_string(tick) +
                                            ", outside the song's time range (-2147483648..2147483647)");
                    }
                    event.tick = std::int32_t(tick);
                    TextPlace& earliest = facts_.earliestEvents[t];
                    // Records, per track and in list order, the first event at tick 0 or earlier.
                    // An event there is never played; a line of 0 means none has been found yet.
                    if (tick <= 0 && earliest.line == 0) earliest = place(event.pos);
                }
                // The sequencer releases a list strictly in order, so events are sorted by
                // time; events at the same tick keep the order in which they were written.
                if (!tracks_[t].unsorted) {
                    std::stable_sort(
                        events.begin(), events.end(),
                        [](const PendingEvent& a, const PendingEvent& b) { return a.tick < b.tick; });
                }
                // Copies the events, sorted or not, into the list format that appendEvents writes
                // after the header.
                for (const PendingEvent& event : events) {
                    songEvents.lists[t][list].push_back(
                        {event.data0, event.data1, {event.reserved0, event.reserved1}, event.tick});
                }
            }
        }
        appendEvents(image, songEvents);
        // Bends play only in an image that says it holds them (see kBendMark).
        if (bends_) image.insert(image.end(), std::begin(kBendMark), std::end(kBendMark));
        return image;
    }
};

}  // namespace

}  // namespace songtext

// Compiles text into an image. On failure it sets error in the form file:line:col and leaves image
// untouched. On success it fills facts and its warnings when facts is given.
bool compileSongText(std::string_view text, const std::string& fileName, std::vector<std::uint8_t>& image,
                     std::string& error, SongTextFacts* facts) {
    try {
        // Tokenizing happens inside the try, so tokenizer errors are reported exactly like parser
        // errors.
        songtext::Parser parser(songtext::tokenize(text));
        std::vector<std::uint8_t> built = parser.run();
        // The built image must pass validateImage before it replaces the caller's image. A
        // validation problem carries no line or column.
        if (auto problem = validateImage(built.data(), built.size())) {
            error = fileName + ": error: " + *problem;
            return false;
        }
        image = std::move(built);
        if (facts) {
            *facts = parser.facts();
            // Warnings keep the order in which they were found and are formatted like errors, with
            // "warning" in place of "error".
            for (const songtext::ParseError& warning : parser.warnings) {
                facts->warnings.push_back(fileName + ":" + std::to_string(warning.pos.line) + ":" +
                                          std::to_string(warning.pos.col) + ": warning: " + warning.message);
            }
        }
        return true;
    } catch (const songtext::ParseError& e) {
        // A ParseError from tokenizing, parsing or building the image is reported at its line and
        // column.
        error = fileName + ":" + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.col) +
                ": error: " + e.message;
        return false;
    }
}

}  // namespace tessera
