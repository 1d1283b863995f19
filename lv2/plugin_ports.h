// The LV2 instrument's ports, URIs and the song it starts with, shared by the plugin and by the
// generator that writes its Turtle description from the patch layout table, so the two agree.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "common/constants.h"
#include "common/patch_layout.h"

namespace tessera::lv2 {

inline constexpr const char* kPluginUri = "urn:tessera:lv2:instrument";
inline constexpr const char* kSongUri = "urn:tessera:lv2:song";          // state: the song text
inline constexpr const char* kRowUri = "urn:tessera:lv2:channel-1";      // state: channel 1's bytes
inline constexpr const char* kPresetPrefix = "urn:tessera:lv2:preset:";  // + the instrument's name
inline constexpr const char* kBinary = "tessera_lv2.so";

// Port indices: the MIDI input, the two outputs, then one control port per patch byte.
inline constexpr int kMidiPort = 0;
inline constexpr int kLeftPort = 1;
inline constexpr int kRightPort = 2;
inline constexpr int kFirstPatchPort = 3;
inline constexpr int kPortCount = kFirstPatchPort + kPatchBytes;

// The song channel whose patch the control ports play; MIDI channel n (1..16) plays song
// channel n, so this is MIDI channel 1.
inline constexpr int kPortChannel = 1;

// The song a fresh plugin holds: channel 1 plays the library's first instrument; the other
// channels build no tables (waveform 8), so instantiating costs one channel's tables.
inline constexpr const char* kFirstInstrument = "grand-piano";
inline std::string defaultSongText() {
    std::string text = "title \"Tessera LV2\"\n";
    for (int c = 0; c < kChannels; ++c) {
        if (c == kPortChannel) {
            text += "instrument " + std::to_string(c) + " use " + kFirstInstrument + " end\n";
        } else {
            text += "instrument " + std::to_string(c) + " waveform 8 end\n";
        }
    }
    return text;
}

// A port's symbol: the byte's song text name with '-' as '_' (symbols are C identifiers).
inline std::string portSymbol(int byte) {
    std::string symbol = patch::kLayout[byte].name;
    for (char& c : symbol)
        if (c == '-') c = '_';
    return symbol;
}

// A signed byte's port shows its signed reading (-129..126); every other byte its value.
inline bool portIsSigned(int byte) { return patch::kLayout[byte].kind == patch::Kind::Signed; }
inline int portMinimum(int byte) { return portIsSigned(byte) ? -129 : 0; }
inline int portMaximum(int byte) { return portIsSigned(byte) ? 126 : 255; }
inline int portValueOf(int byte, std::uint8_t value) {
    return portIsSigned(byte) ? patch::signedValue(value) : int(value);
}

// The byte a port's value stands for: the nearest whole value inside the port's range (a NaN
// reads as the minimum).
inline std::uint8_t byteOfPortValue(int byte, float value) {
    const double lo = portMinimum(byte), hi = portMaximum(byte);
    double v = std::floor(double(value) + 0.5);
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    const int whole = int(v);
    return std::uint8_t(whole < 0 ? whole + 256 : whole);
}

}  // namespace tessera::lv2
