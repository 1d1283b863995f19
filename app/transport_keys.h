// The player's keys on a terminal: the bytes a terminal sends (escape sequences for the arrow
// and page keys) turned into keys, and keys into transport actions, with a channel number
// typed after m or s. Pure: time comes in as milliseconds, so tests drive it as a table.
#pragma once

#include <string>
#include <vector>

namespace tessera {

enum class Key {
    Space,
    Left,
    Right,
    Up,
    Down,
    PageUp,
    PageDown,
    Plus,
    Minus,
    Mute,
    Solo,
    Loop,
    Quit,
    Escape,
    Enter,
    Digit,
    Other
};

struct KeyPress {
    Key key = Key::Other;
    int digit = 0;  // for Key::Digit
    bool operator==(const KeyPress&) const = default;
};

// Bytes from a terminal in raw mode to keys. An escape byte starts a sequence (ESC [ A,
// ESC O A, ESC [ 5 ~ ...); an escape byte followed by nothing for a moment is the Esc key.
class KeyDecoder {
public:
    // One byte; appends the keys it completes.
    void feed(unsigned char byte, std::vector<KeyPress>& keys);
    // Nothing came for a moment: a lone escape byte is the Esc key.
    void idle(std::vector<KeyPress>& keys);
    bool pending() const { return !sequence_.empty(); }

private:
    std::string sequence_;  // an escape sequence so far, from its escape byte
};

struct TransportAction {
    enum class Kind { None, TogglePause, Seek, Volume, Mute, Solo, Loop, Quit };
    Kind kind = Kind::None;
    int amount = 0;  // Seek: seconds (negative: back); Volume: dB; Mute, Solo: the channel
    bool operator==(const TransportAction&) const = default;
};

// Keys to actions. m or s followed by a channel number (0..23) mutes or solos it; the number
// ends with Enter, with a pause of kEntryPauseMs, or as soon as no further digit could
// follow. Another key, or Esc, abandons the number (Esc then does not quit).
class TransportKeys {
public:
    static constexpr long kEntryPauseMs = 1500;
    static constexpr int kChannels = 24;

    TransportAction press(const KeyPress& key, long nowMs);
    // A number typed after m or s ends when no digit came for kEntryPauseMs.
    TransportAction tick(long nowMs);
    // While a channel number is typed: "mute channel: 1", else empty.
    std::string prompt() const;

private:
    TransportAction finishEntry();

    Key entry_ = Key::Other;  // Mute or Solo while a number is typed
    std::string digits_;
    long lastMs_ = 0;
};

}  // namespace tessera
