// The instrument library: named instruments shipped with Tessera, each a short block of song
// text. A song uses one with `instrument C use NAME` and may override any byte after it; the
// MIDI importer picks them for General MIDI programs and drum sounds.
#pragma once

#include <span>
#include <string_view>

namespace tessera {

struct LibraryInstrument {
    const char* name;     // as written after `use`, like "warm-pad"
    const char* family;   // a group for people: "keys", "bass", "drums", ...
    const char* comment;  // one line on how it sounds
    const char* body;     // the instrument's statements, as between `instrument C` and `end`
    const char* note;     // the note it sounds best on (drums: the note the importer plays)
};

// Every instrument of the library, in the order `tessera-song instruments` lists them.
std::span<const LibraryInstrument> instrumentLibrary();

// The instrument with this name, or nullptr.
const LibraryInstrument* findLibraryInstrument(std::string_view name);

}  // namespace tessera
