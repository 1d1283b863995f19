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
#include "engine/engine.h"

using namespace tessera;

// The opaque handle behind every call: it owns the Engine and keeps the two message strings whose
// c_str() pointers tessera_last_error and tessera_load_warnings hand out. Those pointers stay
// valid until that string is next rewritten on this handle or the handle is destroyed.
struct tessera_engine {
    std::unique_ptr<Engine> engine;
    // Set by fail; only a successful load clears it.
    std::string error;     // the last failure's message
    // Rebuilt only when a load succeeds, so a failed load keeps the previous song's warnings.
    std::string warnings;  // the last load's warnings, one a line
};

// The header's published constants must equal the engine's own, so a mismatch stops the build.
static_assert(TESSERA_SAMPLE_RATE == kSampleRate && TESSERA_CHANNELS == kChannels &&
              TESSERA_PATCH_PARAMS == kPatchBytes && TESSERA_OUTPUT_SCALE == kOutputScale);
// tessera_set_sample_rate checks the header's limits, and this keeps them equal to the Engine's.
static_assert(TESSERA_MIN_SAMPLE_RATE == Engine::kMinRate && TESSERA_MAX_SAMPLE_RATE == Engine::kMaxRate);
// The header's version numbers follow the project's (CMakeLists.txt).
static_assert(TESSERA_VERSION_MAJOR == TESSERA_PROJECT_MAJOR &&
              TESSERA_VERSION_MINOR == TESSERA_PROJECT_MINOR &&
              TESSERA_VERSION_PATCH == TESSERA_PROJECT_PATCH);

namespace {

// Returned for a null handle, which has nowhere to store a message.
constexpr const char* kNoEngine = "no engine (NULL)";

// Records the message on the handle and passes the code through. The handle must not be null; each
// caller checks it first.
int fail(tessera_engine* engine, int code, std::string message) {
    engine->error = std::move(message);
    return code;
}

// Runs a load, mapping its outcome and any failure to a result. A failed load leaves the
// engine's song, position and warnings as they were.
template <typename Load>
int load(tessera_engine* engine, Load loadSong) {
    // No exception may cross the extern "C" boundary. bad_alloc becomes TESSERA_ERROR_MEMORY, and
    // any other std::exception becomes TESSERA_ERROR_INVALID with its what() text.
    try {
        std::string error;
        // Unreadable and Invalid return early with the loader's own message, before the error and
        // warnings are touched.
        switch (loadSong(error)) {
        case Engine::Load::Ok: break;
        case Engine::Load::Unreadable: return fail(engine, TESSERA_ERROR_READ, error);
        case Engine::Load::Invalid: return fail(engine, TESSERA_ERROR_INVALID, error);
        }
        // For example, engine warnings "a" and "b" become "a\nb\n".
        engine->error.clear();
        engine->warnings.clear();
        for (const std::string& warning : engine->engine->warnings()) engine->warnings += warning + "\n";
        return TESSERA_OK;
    } catch (const std::bad_alloc&) {
        return fail(engine, TESSERA_ERROR_MEMORY, "out of memory while loading the song");
    } catch (const std::exception& e) {
        return fail(engine, TESSERA_ERROR_INVALID, e.what());
    }
}

}  // namespace

extern "C" {

const char* tessera_version(void) { return TESSERA_VERSION; }

// Packs the version as major*10000 + minor*100 + patch, so 1.2.3 gives 10203. Minor and patch must
// stay below 100 for packed values to compare in order.
int tessera_version_number(void) {
    return TESSERA_VERSION_MAJOR * 10000 + TESSERA_VERSION_MINOR * 100 + TESSERA_VERSION_PATCH;
}

// If either allocation or the Engine's construction throws, the unique_ptr frees the partly built
// handle and the caller gets nullptr.
tessera_engine* tessera_create(void) {
    try {
        auto engine = std::make_unique<tessera_engine>();
        engine->engine = std::make_unique<Engine>();
        return engine.release();
    } catch (...) {
        return nullptr;
    }
}

// Deleting a null pointer does nothing, so destroying NULL is allowed.
void tessera_destroy(tessera_engine* engine) { delete engine; }

int tessera_load(tessera_engine* engine, const void* data, size_t size) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    // A null data pointer is refused even when size is 0.
    if (!data) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_load: no data (NULL)");
    return load(engine,
                [&](std::string& error) { return engine->engine->loadBytes(data, size, "<memory>", error); });
}

int tessera_load_file(tessera_engine* engine, const char* path) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    if (!path) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_load_file: no file name (NULL)");
    return load(engine, [&](std::string& error) { return engine->engine->loadFile(path, error); });
}

int tessera_load_builtin(tessera_engine* engine) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    // loadBuiltin reports no outcome, so this load counts as Ok unless it throws; the warnings are
    // still rebuilt from the engine.
    return load(engine, [&](std::string&) {
        engine->engine->loadBuiltin();
        return Engine::Load::Ok;
    });
}

// Never returns null.
const char* tessera_last_error(const tessera_engine* engine) {
    return engine ? engine->error.c_str() : kNoEngine;
}

const char* tessera_load_warnings(const tessera_engine* engine) {
    return engine ? engine->warnings.c_str() : "";
}

// With a null handle or buffer, the render calls do nothing and the buffer is left untouched.
void tessera_render_s16(tessera_engine* engine, int16_t* interleaved, size_t frames) {
    if (engine && interleaved) engine->engine->renderS16(interleaved, frames);
}

void tessera_render_f32(tessera_engine* engine, float* interleaved, size_t frames) {
    if (engine && interleaved) engine->engine->renderFloat(interleaved, frames);
}

void tessera_render_f32_unit(tessera_engine* engine, float* interleaved, size_t frames) {
    if (engine && interleaved) engine->engine->renderUnit(interleaved, frames);
}

// -1 marks a null handle.
int64_t tessera_length_frames(const tessera_engine* engine) {
    if (!engine) return -1;
    // Measuring changes nothing the caller sees but the answer it keeps.
    return engine->engine->length();
}

int64_t tessera_length_frames_if_known(const tessera_engine* engine) {
    if (!engine) return -1;
    return engine->engine->lengthIfKnown();
}

int64_t tessera_position_frames(const tessera_engine* engine) {
    return engine ? engine->engine->position() : -1;
}

int tessera_seek_frames(tessera_engine* engine, int64_t frame) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    // Negative frames are refused here, before the engine sees them.
    if (frame < 0) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_seek_frames: a negative frame");
    try {
        engine->engine->seek(frame);
    } catch (const std::bad_alloc&) {
        return fail(engine, TESSERA_ERROR_MEMORY, "out of memory while seeking");
    }
    return TESSERA_OK;
}

// A null handle reads as not at the end.
int tessera_at_end(const tessera_engine* engine) { return engine && engine->engine->atEnd() ? 1 : 0; }

int tessera_set_sample_rate(tessera_engine* engine, int rate) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    // Both limits themselves are accepted.
    if (rate < TESSERA_MIN_SAMPLE_RATE || rate > TESSERA_MAX_SAMPLE_RATE)
        return fail(engine, TESSERA_ERROR_ARGUMENT,
                    "tessera_set_sample_rate: the rate is outside 8000..192000");
    try {
        // A false result and a bad_alloc both report the same memory error.
        if (!engine->engine->setSampleRate(rate))
            return fail(engine, TESSERA_ERROR_MEMORY, "cannot build the resampler");
    } catch (const std::bad_alloc&) {
        return fail(engine, TESSERA_ERROR_MEMORY, "cannot build the resampler");
    }
    return TESSERA_OK;
}

int tessera_sample_rate(const tessera_engine* engine) { return engine ? engine->engine->sampleRate() : -1; }

int tessera_set_threads(tessera_engine* engine, int threads) {
    if (!engine) return TESSERA_ERROR_ARGUMENT;
    // Zero passes through to the engine; only negative counts are refused. Any exception while
    // setting threads is reported as TESSERA_ERROR_MEMORY.
    if (threads < 0) return fail(engine, TESSERA_ERROR_ARGUMENT, "tessera_set_threads: a negative count");
    try {
        engine->engine->setThreads(threads);
    } catch (...) {
        return fail(engine, TESSERA_ERROR_MEMORY, "cannot start the render threads");
    }
    return TESSERA_OK;
}

void tessera_rewind(tessera_engine* engine) {
    if (engine) engine->engine->rewind();
}

// Live control with a null handle does nothing and reports nothing; channel, note and value ranges
// are left to the engine.
void tessera_note_on(tessera_engine* engine, int channel, int note, int velocity) {
    if (engine) engine->engine->noteOn(channel, note, velocity);
}

void tessera_note_off(tessera_engine* engine, int channel, int note) {
    if (engine) engine->engine->noteOff(channel, note);
}

void tessera_set_param(tessera_engine* engine, int channel, int index, int value) {
    if (engine) engine->engine->setParam(channel, index, value);
}

void tessera_set_pitch_bend(tessera_engine* engine, int channel, double semitones) {
    if (engine) engine->engine->setPitchBend(channel, semitones);
}

}  // extern "C"
