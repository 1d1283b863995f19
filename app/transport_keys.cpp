// The player's keys: terminal bytes to keys, keys to transport actions.
#include "app/transport_keys.h"

namespace tessera {
namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr std::size_t kLongestSequence = 16;  // longer ones are not keys we know; dropped

Key plainKey(unsigned char byte) {
    switch (byte) {
    case ' ': return Key::Space;
    case '+':
    case '=': return Key::Plus;  // '=' is '+' without shift on most keyboards
    case '-': return Key::Minus;
    case 'm':
    case 'M': return Key::Mute;
    case 's':
    case 'S': return Key::Solo;
    case 'l':
    case 'L': return Key::Loop;
    case 'q':
    case 'Q': return Key::Quit;
    case '\n':
    case '\r': return Key::Enter;
    default: return byte >= '0' && byte <= '9' ? Key::Digit : Key::Other;
    }
}

// A whole sequence after its escape byte: "[A", "OA", "[5~", ...
Key sequenceKey(const std::string& body) {
    if (body == "[A" || body == "OA") return Key::Up;
    if (body == "[B" || body == "OB") return Key::Down;
    if (body == "[C" || body == "OC") return Key::Right;
    if (body == "[D" || body == "OD") return Key::Left;
    if (body == "[5~") return Key::PageUp;
    if (body == "[6~") return Key::PageDown;
    return Key::Other;
}

}  // namespace

void KeyDecoder::feed(unsigned char byte, std::vector<KeyPress>& keys) {
    if (sequence_.empty()) {
        if (byte == kEsc) {
            sequence_.push_back(char(byte));
            return;
        }
        const Key key = plainKey(byte);
        keys.push_back({key, key == Key::Digit ? byte - '0' : 0});
        return;
    }
    if (sequence_.size() == 1) {
        if (byte == '[' || byte == 'O') {
            sequence_.push_back(char(byte));
            return;
        }
        // Esc, then a key of its own.
        sequence_.clear();
        keys.push_back({Key::Escape});
        feed(byte, keys);
        return;
    }
    sequence_.push_back(char(byte));
    // A CSI sequence ends with a byte from '@' to '~'; an SS3 one (ESC O) after one byte.
    const bool complete = sequence_[1] == 'O' || (byte >= 0x40 && byte <= 0x7e);
    if (complete || sequence_.size() >= kLongestSequence) {
        keys.push_back({complete ? sequenceKey(sequence_.substr(1)) : Key::Other});
        sequence_.clear();
    }
}

void KeyDecoder::idle(std::vector<KeyPress>& keys) {
    if (sequence_.size() == 1) keys.push_back({Key::Escape});
    // A sequence cut short is dropped.
    sequence_.clear();
}

TransportAction TransportKeys::finishEntry() {
    const Key entry = entry_;
    const std::string digits = digits_;
    entry_ = Key::Other;
    digits_.clear();
    if (digits.empty()) return {};
    const int channel = std::stoi(digits);
    if (channel >= kChannels) return {};
    return {entry == Key::Mute ? TransportAction::Kind::Mute : TransportAction::Kind::Solo, channel};
}

TransportAction TransportKeys::press(const KeyPress& key, long nowMs) {
    using Kind = TransportAction::Kind;
    if (entry_ != Key::Other) {
        if (key.key == Key::Digit) {
            digits_.push_back(char('0' + key.digit));
            lastMs_ = nowMs;
            // Done once no further digit could make a channel: two digits, or a first above 2.
            if (digits_.size() == 2 || std::stoi(digits_) * 10 >= kChannels) return finishEntry();
            return {};
        }
        if (key.key == Key::Enter) return finishEntry();
        // Anything else abandons the number; Esc does nothing more, other keys act.
        entry_ = Key::Other;
        digits_.clear();
        if (key.key == Key::Escape) return {};
    }
    switch (key.key) {
    case Key::Space: return {Kind::TogglePause};
    case Key::Left: return {Kind::Seek, -5};
    case Key::Right: return {Kind::Seek, 5};
    case Key::Down:
    case Key::PageDown: return {Kind::Seek, -30};
    case Key::Up:
    case Key::PageUp: return {Kind::Seek, 30};
    case Key::Plus: return {Kind::Volume, 1};
    case Key::Minus: return {Kind::Volume, -1};
    case Key::Loop: return {Kind::Loop};
    case Key::Quit:
    case Key::Escape:
    case Key::Enter: return {Kind::Quit};
    case Key::Mute:
    case Key::Solo:
        entry_ = key.key;
        digits_.clear();
        lastMs_ = nowMs;
        return {};
    case Key::Digit:
    case Key::Other: return {};
    }
    return {};
}

TransportAction TransportKeys::tick(long nowMs) {
    if (entry_ == Key::Other || nowMs - lastMs_ < kEntryPauseMs) return {};
    return finishEntry();
}

std::string TransportKeys::prompt() const {
    if (entry_ == Key::Other) return "";
    return std::string(entry_ == Key::Mute ? "mute" : "solo") + " channel: " + digits_;
}

}  // namespace tessera
