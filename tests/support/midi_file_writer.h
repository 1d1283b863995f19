// Standard MIDI Files written byte by byte, for tests of the import: numbers big-endian,
// delta times as variable-length quantities, chunks with their lengths.
#pragma once

#include <cstdint>
#include <vector>

namespace tessera::midi_file {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, int v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

inline void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

inline void putVarLen(Bytes& out, std::uint32_t v) {
    Bytes groups{std::uint8_t(v & 0x7F)};
    while (v >>= 7) groups.push_back(std::uint8_t(0x80 | (v & 0x7F)));
    out.insert(out.end(), groups.rbegin(), groups.rend());
}

// A track chunk of the given events (delta times included), closed by an end-of-track event
// `endDelta` ticks after the last of them.
inline Bytes trackChunk(const Bytes& events, std::uint32_t endDelta = 0) {
    Bytes body = events;
    putVarLen(body, endDelta);
    body.insert(body.end(), {0xFF, 0x2F, 0x00});
    Bytes out{'M', 'T', 'r', 'k'};
    put32(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The header and the chunks. The division word: ticks per quarter note, or
// 0x8000 | (-fps << 8) | ticks per frame.
inline Bytes midiFile(int format, int division, const std::vector<Bytes>& chunks) {
    Bytes out{'M', 'T', 'h', 'd'};
    put32(out, 6);
    put16(out, format);
    put16(out, int(chunks.size()));
    put16(out, division);
    for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

}  // namespace tessera::midi_file
