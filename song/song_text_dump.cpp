// The dump of a song image as song text: every instrument's non-zero bytes by name, every
// track's events at raw tick times, so that compiling the text gives back the same bytes.
#include "song/song_text.h"

#include <algorithm>

#include "common/patch_layout.h"
#include "song/image_codec.h"
#include "song/song_image.h"
#include "song/song_text_lexer.h"

namespace tessera {

namespace {

using songtext::paramNameText;
using songtext::paramValueText;

// The text filled with spaces to width characters, so that the values line up in a column.
std::string padded(std::string text, std::size_t width) {
    // Text at or beyond the width comes back unchanged, so a long name pushes its value further
    // right rather than being cut short.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

// One unit is 2^-15 semitone, which is exactly 5^15 × 10^-15, so fifteen decimal places always
// hold the fraction exactly. For example, 49152 units gives whole part 1 and fraction 16384 × 5^15
// = 500000000000000, which trims to "1.5".
std::string pitchBendText(std::int32_t units) {
    // The negation is done in 64 bits, so the most negative 32-bit value still has a positive
    // magnitude.
    const std::int64_t magnitude = units < 0 ? -std::int64_t(units) : units;
    std::string text = (units < 0 ? "-" : "") + std::to_string(magnitude >> 15);
    std::int64_t fraction = (magnitude & 32767) * 30517578125;  // 5^15: in units of 10^-15
    if (fraction == 0) return text;
    std::string places = std::to_string(fraction);
    // This restores the leading zeros that to_string drops. For example, 1 unit gives 30517578125
    // (11 digits), which becomes "000030517578125" and prints as "0.000030517578125".
    places.insert(0, 15 - places.size(), '0');
    while (places.back() == '0') places.pop_back();
    return text + "." + places;
}

bool dumpSongText(const std::uint8_t* image, std::size_t size, std::string& text, std::string& error) {
    // An invalid image stops the dump before anything is written, and text is left as it was.
    if (auto problem = validateImage(image, size)) {
        error = *problem;
        return false;
    }
    const bool bends = imageHasBendMark(image, size);  // index 224 is a bend only then
    std::string out;
    out += "// Song text written by tessera-song dump. Times are raw ticks: 1 tick = 64 samples = 1/750 s.\n";
    const std::uint8_t* reserved = image + image::kReserved16Offset;
    // The reserved statement appears only when one of the three bytes is non-zero.
    if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) {
        out += "reserved " + std::to_string(reserved[0]) + " " + std::to_string(reserved[1]) + " " +
               std::to_string(reserved[2]) + "\n";
    }

    for (int c = 0; c < kChannels; ++c) {
        // Each channel's patch is a row of kPatchBytes at c × kPatchBytes from the image start. An
        // all-zero row produces no instrument block.
        const std::uint8_t* row = image + std::size_t(c) * kPatchBytes;
        if (std::all_of(row, row + kPatchBytes, [](std::uint8_t b) { return b == 0; })) continue;
        out += "\ninstrument " + std::to_string(c) + "\n";
        // The four gate bytes are written together as one pattern, where the first stands.
        const bool gate =
            (row[patch::Gate1] | row[patch::Gate2] | row[patch::Gate3] | row[patch::Gate4]) != 0;
        // Ordinary bytes that are zero are skipped. Every byte of the Gate kind is skipped except
        // Gate1, which prints the whole kGateSteps-step pattern, 'x' for an on step and '.' for an
        // off step.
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
        // The default route is track t to channel t with both other bytes zero. Tracks from
        // kRoutedTracks on always count as default. A track is written only when it has events or
        // a non-default route.
        const bool defaultRoute = t >= kRoutedTracks || (route[0] == t && route[1] == 0 && route[2] == 0);
        const bool empty = lists[t][0].empty() && lists[t][1].empty() && lists[t][2].empty();
        if (empty && defaultRoute) continue;
        out += "\ntrack " + std::to_string(t) + "\n";
        if (!defaultRoute) {
            out += "  route " + std::to_string(route[0]) + " " + std::to_string(route[1]) + " " +
                   std::to_string(route[2]) + "\n";
        }
        // Any list out of time order adds the unsorted statement. The events themselves are still
        // written in their stored order.
        bool sorted = true;
        for (const auto& events : lists[t]) {
            sorted = sorted && std::is_sorted(events.begin(), events.end(),
                                              [](const auto& a, const auto& b) { return a.time < b.time; });
        }
        if (!sorted) out += "  unsorted\n";
        // The three lists are written one after another, not merged by time.
        for (int list = 0; list < kEventLists; ++list) {
            for (const TrackEvent& e : lists[t][list]) {
                std::string line = "  " + padded("tick " + std::to_string(e.time), 18);
                // Without the image's bend mark, this parameter is written as a plain set of its
                // byte.
                if (list == ParamList && e.data0 == kPitchBendParam && bends) {
                    // Its reserved bytes are part of the bend.
                    out += line + "set bend " + pitchBendText(bendUnitsOf(e)) + "\n";
                    continue;
                }
                if (list == ParamList) {
                    line += "set " + paramNameText(e.data0) + " " + paramValueText(e.data0, e.data1);
                } else {
                    line += (list == NoteOnList ? "on " : "off ") + noteName(e.data0);
                    // A note-on always shows its velocity; a note-off shows it only when it is
                    // non-zero.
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
