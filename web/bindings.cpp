// The engine for JavaScript: plain C functions over engine/engine.h, exported from the
// WebAssembly module and wrapped by tessera.mjs. Frame counts and positions cross as doubles
// (exact up to 2^53 frames), so the JavaScript side needs no BigInt.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "engine/engine.h"

#include <emscripten/emscripten.h>

using tessera::Engine;

namespace {

struct WebEngine {
    Engine engine;
    std::string error;         // the last failed load's message (name:line:column: ... for song text)
    std::string warnings;      // the last load's warnings, one a line
    std::int64_t length = -1;  // the song's end measured by a second engine (-1: not yet)
};

// Load outcomes as the module reports them.
enum LoadStatus { kOk = 0, kUnreadable = 1, kInvalid = 2, kNoMemory = 3 };

template <class Load>
int load(WebEngine* web, Load loadSong) {
    try {
        std::string error;
        const Engine::Load result = loadSong(error);
        if (result != Engine::Load::Ok) {
            web->error = error;
            return result == Engine::Load::Unreadable ? kUnreadable : kInvalid;
        }
        web->error.clear();
        web->warnings.clear();
        for (const std::string& warning : web->engine.warnings()) web->warnings += warning + "\n";
        web->length = -1;
        return kOk;
    } catch (const std::bad_alloc&) {
        web->error = "out of memory while loading the song";
        return kNoMemory;
    } catch (const std::exception& e) {
        web->error = e.what();
        return kInvalid;
    }
}

}  // namespace

extern "C" {

// A new engine without a song; 0 when its memory cannot be had.
EMSCRIPTEN_KEEPALIVE WebEngine* tw_create() {
    try {
        return new WebEngine();
    } catch (...) {
        return nullptr;
    }
}

EMSCRIPTEN_KEEPALIVE void tw_destroy(WebEngine* web) { delete web; }

// Song text, an image or a MIDI file from size bytes at data; `name` appears in messages.
EMSCRIPTEN_KEEPALIVE int tw_load(WebEngine* web, const void* data, double size, const char* name) {
    return load(
        web, [&](std::string& error) { return web->engine.loadBytes(data, std::size_t(size), name, error); });
}

EMSCRIPTEN_KEEPALIVE int tw_load_builtin(WebEngine* web) {
    return load(web, [&](std::string&) {
        web->engine.loadBuiltin();
        return Engine::Load::Ok;
    });
}

EMSCRIPTEN_KEEPALIVE const char* tw_error(WebEngine* web) { return web->error.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* tw_warnings(WebEngine* web) { return web->warnings.c_str(); }
EMSCRIPTEN_KEEPALIVE int tw_has_song(WebEngine* web) { return web->engine.hasSong(); }

EMSCRIPTEN_KEEPALIVE void tw_render_s16(WebEngine* web, std::int16_t* out, int frames) {
    web->engine.renderS16(out, std::size_t(frames));
}
EMSCRIPTEN_KEEPALIVE void tw_render_float(WebEngine* web, float* out, int frames) {
    web->engine.renderFloat(out, std::size_t(frames));
}
EMSCRIPTEN_KEEPALIVE void tw_render_unit(WebEngine* web, float* out, int frames) {
    web->engine.renderUnit(out, std::size_t(frames));
}

EMSCRIPTEN_KEEPALIVE int tw_seek(WebEngine* web, double frame) {
    return web->engine.seek(std::int64_t(frame));
}
EMSCRIPTEN_KEEPALIVE double tw_position(WebEngine* web) { return double(web->engine.position()); }
EMSCRIPTEN_KEEPALIVE double tw_end_frame(WebEngine* web) { return double(web->engine.endFrame()); }
EMSCRIPTEN_KEEPALIVE int tw_at_end(WebEngine* web) { return web->engine.atEnd(); }
EMSCRIPTEN_KEEPALIVE double tw_last_event_frame(WebEngine* web) {
    return double(web->engine.lastEventFrame());
}

// The song's end in output frames: known once the render has passed it; otherwise a second
// engine renders the song to its end here, on the calling thread (the build has no other),
// once per load. 0 without a song; -1 when the memory cannot be had.
EMSCRIPTEN_KEEPALIVE double tw_length(WebEngine* web) {
    Engine& engine = web->engine;
    if (!engine.hasSong()) return 0;
    if (const std::int64_t end = engine.endFrame(); end >= 0) return double(end);
    if (web->length < 0) {
        try {
            auto measure = std::make_unique<Engine>();
            measure->loadImage(engine.image());
            static float scratch[2 * 4096];
            while (measure->endFrame() < 0) measure->renderFloat(scratch, 4096);
            web->length = measure->endFrame();
        } catch (...) {
            return -1;
        }
    }
    // The measurement ran at the engine's own rate; convert as the engine does.
    const std::int64_t rate = engine.sampleRate();
    return double(rate == Engine::kEngineRate
                      ? web->length
                      : (web->length * rate + Engine::kEngineRate - 1) / Engine::kEngineRate);
}

EMSCRIPTEN_KEEPALIVE int tw_set_sample_rate(WebEngine* web, int rate) {
    try {
        return web->engine.setSampleRate(rate);
    } catch (...) {
        return 0;
    }
}
EMSCRIPTEN_KEEPALIVE int tw_sample_rate(WebEngine* web) { return web->engine.sampleRate(); }
EMSCRIPTEN_KEEPALIVE void tw_set_gain(WebEngine* web, double dB) { web->engine.setGain(dB); }
EMSCRIPTEN_KEEPALIVE void tw_set_clip(WebEngine* web, int clip) { web->engine.setClip(clip != 0); }
EMSCRIPTEN_KEEPALIVE void tw_set_channel_muted(WebEngine* web, int channel, int muted) {
    web->engine.setChannelMuted(channel, muted != 0);
}
EMSCRIPTEN_KEEPALIVE void tw_set_silent_after_end(WebEngine* web, int silent) {
    web->engine.setSilentAfterEnd(silent != 0);
}

EMSCRIPTEN_KEEPALIVE void tw_note_on(WebEngine* web, int channel, int note, int velocity) {
    web->engine.noteOn(channel, note, velocity);
}
EMSCRIPTEN_KEEPALIVE void tw_note_off(WebEngine* web, int channel, int note) {
    web->engine.noteOff(channel, note);
}
EMSCRIPTEN_KEEPALIVE void tw_set_param(WebEngine* web, int channel, int index, int value) {
    web->engine.setParam(channel, index, value);
}

EMSCRIPTEN_KEEPALIVE void* tw_alloc(double bytes) { return std::malloc(std::size_t(bytes)); }
EMSCRIPTEN_KEEPALIVE void tw_free(void* pointer) { std::free(pointer); }

}  // extern "C"
