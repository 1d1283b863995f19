// File names of the render tool's stems: one per channel, after the instrument the song text
// gives the channel.
#pragma once

#include <string>
#include <string_view>

#include "song/song_text.h"

namespace tessera {

// The name song text gives the instrument whose statement's channel number stands at `place`
// (as SongTextFacts records it): its quoted name ("instrument 4 \"soft keys\""), else the library
// instrument it uses ("use electric-piano"); empty when it has neither or the place is not in the
// text.
std::string instrumentName(std::string_view text, TextPlace place);

// A stem's file name without its extension: "ch04-soft-keys", or "ch04" without a name. The name
// is kept to lower-case letters, digits and single dashes, at most 40 characters.
std::string stemFileName(int channel, std::string_view instrument);

}  // namespace tessera
