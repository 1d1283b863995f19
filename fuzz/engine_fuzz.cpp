// Fuzz target: songs played by the engine. The bytes are a song image if they pass the
// image checks, else song text if it compiles, else raw bytes given to the loader (which
// takes anything); a fresh engine loads them as the player does and renders 300 blocks
// (0.4 s). Every mixed sample must be finite: a channel that goes wrong falls silent, it
// never reaches the mix.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/playback.h"
#include "engine/synth.h"
#include "song/song_image.h"
#include "song/song_text.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> image(data, data + size);
    if (validateImage(data, size)) {
        std::vector<std::uint8_t> compiled;
        std::string error;
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        if (compileSongText(text, "fuzz.song", compiled, error)) image = std::move(compiled);
    }

    auto synth = createSynth();
    prepareToPlay(*synth, image.data(), image.size());  // as the player starts
    for (int block = 0; block < 300; ++block) {
        synth->renderBlock();
        for (int i = 0; i < kBlockSize; ++i) {
            if (!std::isfinite(synth->blockLeft[i]) || !std::isfinite(synth->blockRight[i])) std::abort();
        }
    }
    return 0;
}
