// Stem names from the song text's instrument statements.
#include "tools/render/stem_names.h"

#include <cctype>
#include <cstdio>

namespace tessera {
namespace {

// The words of song text from a place on: blanks and "//" comments skipped, a quoted name as
// one word with its quotes.
class Words {
public:
    // Holds a view of the caller's text, not a copy, so that text must outlive the reader; reading
    // starts at byte offset `at`.
    Words(std::string_view text, std::size_t at) : text_(text), at_(at) {}

    // Skips blanks and "//" comments, then returns one of three things: a quoted run with its
    // quotes, a lone '|', or a run of bytes up to a blank, quote, bar or "//". At the end of the
    // text it returns an empty view, which callers treat as the end.
    std::string_view next() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at_;
            } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else {
                break;
            }
        }
        const std::size_t begin = at_;
        if (at_ >= text_.size()) return {};
        if (text_[at_] == '"') {
            const std::size_t close = text_.find('"', at_ + 1);
            // A quote with no closing quote takes the rest of the text as its word.
            at_ = close == std::string_view::npos ? text_.size() : close + 1;
            return text_.substr(begin, at_ - begin);
        }
        if (text_[at_] == '|') return text_.substr(at_++, 1);
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '|') break;
            if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') break;
            ++at_;
        }
        return text_.substr(begin, at_ - begin);
    }

private:
    std::string_view text_;
    std::size_t at_;
};

}  // namespace

// Finds the byte where the place stands by counting newlines to its line, then adding column - 1
// bytes. Example: with the place on "4" in `instrument 4 "soft keys"`, the first word read is "4",
// the second is the quoted word, and the result is "soft keys".
std::string instrumentName(std::string_view text, TextPlace place) {
    // Drops the mark before counting, so that line and column agree with the places the compiler
    // records.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the compiler skips a byte-order mark
    if (place.line < 1 || place.column < 1) return {};
    std::size_t at = 0;
    for (int line = 1; line < place.line; ++line) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return {};
        ++at;
    }
    at += std::size_t(place.column - 1);
    if (at >= text.size()) return {};
    Words words(text, at);
    words.next();  // the channel number
    std::string_view word = words.next();
    if (word.size() >= 2 && word.front() == '"') return std::string(word.substr(1, word.size() - 2));
    // Otherwise scans the statement up to "end" or the end of the text; the word after the first
    // "use" is returned as it stands.
    for (; !word.empty() && word != "end"; word = words.next())
        if (word == "use") return std::string(words.next());
    return {};
}

// Example: channel 4 with "Soft Keys!" gives "ch04-soft-keys"; the space and the '!' each become a
// dash, and the trailing dash is removed. Channel 123 gives "ch123".
std::string stemFileName(int channel, std::string_view instrument) {
    char number[8];
    std::snprintf(number, sizeof number, "ch%02d", channel);
    std::string part;
    for (const char c : instrument) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The 0x80 test keeps only ASCII letters and digits, even where the locale's isalnum
        // accepts higher bytes; those bytes act as separators. The 40 limit counts the dashes
        // already added.
        if (std::isalnum(u) && u < 0x80) {
            if (part.size() >= 40) break;
            part += char(std::tolower(u));
        } else if (!part.empty() && part.back() != '-') {
            part += '-';
        }
    }
    while (!part.empty() && part.back() == '-') part.pop_back();
    return part.empty() ? std::string(number) : std::string(number) + "-" + part;
}

}  // namespace tessera
