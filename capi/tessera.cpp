// The C interface of the library: engines behind an opaque handle, songs loaded from memory,
// files or the built-in image, frames rendered as 16-bit values or floats, live control.
#include "tessera/tessera.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/constants.h"
#include "engine/pcm_frames.h"
#include "engine/playback.h"
#include "engine/song_end.h"
#include "engine/synth.h"
#include "song/embedded_song.h"
#include "song/song_file.h"

using namespace tessera;

struct tessera_engine {
    std::unique_ptr<Synth> synth;
    std::optional<PcmFrames> frames;  // the hand-out of synth's frames, from the song's start
    std::vector<std::uint8_t> image;  // the loaded song; empty: none
    std::string error;                // the last failure's message
    std::int64_t length = -1;         // the song's default length once measured; -1: not yet
};

static_assert(TESSERA_SAMPLE_RATE == kSampleRate && TESSERA_CHANNELS == kChannels &&
              TESSERA_PATCH_PARAMS == kPatchBytes && TESSERA_OUTPUT_SCALE == kOutputScale);

namespace {

constexpr const char* kNoEngine = "no engine (NULL)";

// Builds the engine anew in its place and prepares it to play the image from its start,
// exactly as the player does; its render threads stay. The record is not allocated again.
void prepare(Synth& synth, const std::vector<std::uint8_t>& image) {
    std::unique_ptr<WorkerPool> pool = std::move(synth.pool);
    rebuildSynth(synth);
    synth.pool = std::move(pool);
    if (!image.empty()) prepareToPlay(synth, image.data(), image.size());
}

// The engine's song from its start, handed out from its first frame.
void restart(tessera_engine* engine) {
    prepare(*engine->synth, engine->image);
    engine->frames.emplace(*engine->synth);
}

int fail(tessera_engine* engine, int code, std::string message) {
    engine->error = std::move(message);
    return code;
}

int resultOf(SongFileStatus status) {
    switch (status) {
    case SongFileStatus::Ok: return TESSERA_OK;
    case SongFileStatus::Empty: return TESSERA_OK;  // a file without a song: the empty song
    case SongFileStatus::Unreadable: return TESSERA_ERROR_READ;
    case SongFileStatus::Invalid: return TESSERA_ERROR_INVALID;
    }
    return TESSERA_ERROR_INVALID;
}

// Takes a checked image as the engine's song. Nothing here can fail once the image exists.
int install(tessera_engine* engine, std::vector<std::uint8_t> image) {
    engine->image = std::move(image);
    engine->length = -1;
    engine->error.clear();
    restart(engine);
    return TESSERA_OK;
}

// Runs a loader that fills an image, mapping its outcome and any failure to a result.
template <typename Load>
int load(tessera_engine* engine, Load loadImage) {
    try {
        std::vector<std::uint8_t> image;
        std::string error;
        const int result = resultOf(loadImage(image, error));
        if (result != TESSERA_OK) return fail(engine, result, error);
        return install(engine, std::move(image));
    } catch (const std::bad_alloc&) {
        return fail(engine, TESSERA_ERROR_MEMORY, "out of memory while loading the song");
    } catch (const std::exception& e) {
        return fail(engine, TESSERA_ERROR_INVALID, e.what());
    }
}

bool playable(const tessera_engine* engine, int channel) {
    return engine && !engine->image.empty() && channel >= 0 && channel < kChannels;
}

}  // namespace

extern "C" {

const char* tessera_version(void) { return TESSERA_VERSION; }

tessera_engine* tessera_create(void) {
    try {
        auto engine = std::make_unique<tessera_engine>();
        engine->synth = createSynth();
        restart(engine.get());
        return engine.release();
    } catch (...) {
        return nullptr;
    }
}

void tessera_destroy(tessera_engine* engine) { delete engine; }

int tessera_load(tessera_engine* engine, const void* data, size_t size) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    if (!data) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_load: no data (NULL)");
    return load(engine, [&](std::vector<std::uint8_t>& image, std::string& error) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return songFromBytes(std::vector<std::uint8_t>(bytes, bytes + size), "<memory>", image, error);
    });
}

int tessera_load_file(tessera_engine* engine, const char* path) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    if (!path) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_load_file: no file name (NULL)");
    return load(engine, [&](std::vector<std::uint8_t>& image, std::string& error) {
        return readSong(path, image, error);
    });
}

int tessera_load_builtin(tessera_engine* engine) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    return load(engine, [](std::vector<std::uint8_t>& image, std::string&) {
        image.assign(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
        return SongFileStatus::Ok;
    });
}

const char* tessera_last_error(const tessera_engine* engine) {
    return engine ? engine->error.c_str() : kNoEngine;
}

void tessera_render_s16(tessera_engine* engine, int16_t* interleaved, size_t frames) {
    if (!engine || !interleaved) return;
    constexpr size_t kChunk = 1 << 20;  // frames per call of the engine's int-sized hand-out
    while (frames > 0) {
        const size_t n = std::min(frames, kChunk);
        engine->frames->fill(interleaved, int(2 * n));
        interleaved += 2 * n;
        frames -= n;
    }
}

void tessera_render_f32(tessera_engine* engine, float* interleaved, size_t frames) {
    if (!engine || !interleaved) return;
    constexpr size_t kChunk = 1 << 20;
    while (frames > 0) {
        const size_t n = std::min(frames, kChunk);
        engine->frames->fillFloat(interleaved, int(2 * n));
        interleaved += 2 * n;
        frames -= n;
    }
}

int64_t tessera_length_frames(const tessera_engine* engine) {
    if (!engine) return -1;
    if (engine->image.empty()) return 0;
    if (engine->length >= 0) return engine->length;
    std::int64_t length = -1;
    try {
        auto scratch = createSynth();
        prepare(*scratch, engine->image);
        length = renderToSongEnd(*scratch);
    } catch (...) {
    }
    // The measurement is kept in the engine: asking for the length changes nothing else.
    const_cast<tessera_engine*>(engine)->length = length;
    return length;
}

int tessera_set_threads(tessera_engine* engine, int threads) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    if (threads < 0) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_set_threads: a negative count");
    try {
        engine->synth->setThreads(threads == 0 ? coreCount() : threads);
    } catch (...) {
        engine->synth->setThreads(1);
        return fail(engine, TESSERA_ERROR_MEMORY, "cannot start the render threads");
    }
    return TESSERA_OK;
}

void tessera_rewind(tessera_engine* engine) {
    if (engine) restart(engine);
}

void tessera_note_on(tessera_engine* engine, int channel, int note, int velocity) {
    if (!playable(engine, channel) || note < 0 || note > 255 || velocity < 0 || velocity > 255) return;
    engine->synth->channels[channel].noteOn(note, float(velocity * kByteUnit), engine->synth->random);
}

void tessera_note_off(tessera_engine* engine, int channel, int note) {
    if (!playable(engine, channel) || note < 0 || note > 255) return;
    engine->synth->channels[channel].noteOff(note);
}

void tessera_set_param(tessera_engine* engine, int channel, int index, int value) {
    if (!playable(engine, channel) || index < 0 || index >= kPatchBytes || value < 0 || value > 255) return;
    engine->synth->applyPatchParam(channel, std::uint8_t(index), std::uint8_t(value));
}

}  // extern "C"
