// Fuzz target: the image checks and the loader on arbitrary bytes. Whatever the bytes, the
// loader and the event release stay inside their tables; an image that passes the checks
// dumps to text that compiles back to the same bytes (a count below 0, an empty list, comes
// back as 0).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "song/sequencer.h"
#include "song/song_image.h"
#include "song/song_text.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sequencer* sequencer = new Sequencer();  // 11.5 MB of slots, built once
    const auto problem = validateImage(data, size);

    sequencer->load(data, size);
    sequencer->rewind();
    SeqEvent event;
    for (int block = 0; block < 256; ++block) {
        sequencer->tick();
        while (sequencer->fetch(event)) {
            if (event.track < 0 || event.track >= kTracks || event.type < EventType::NoteOn ||
                event.type > EventType::Param)
                std::abort();
        }
    }

    if (!problem) {
        std::string text, error;
        std::vector<std::uint8_t> again;
        if (!dumpSongText(data, size, text, error)) std::abort();
        if (!compileSongText(text, "dump", again, error)) std::abort();
        std::vector<std::uint8_t> expected(data, data + size);
        for (int list = 0; list < kEventLists; ++list)
            for (int t = 0; t < kTracks; ++t)
                if (imageStoredCount(data, list, t) < 0)
                    std::fill_n(&expected[image::kCountOffset + (std::size_t(list) * kTracks + t) * 4], 4, 0);
        if (again != expected) std::abort();
    }
    return 0;
}
