// Tessera as an LV2 instrument: MIDI in, stereo out, channel 1's patch bytes as control ports,
// the song text whose instruments it plays kept in the plugin's state.
//
// The engine renders in 64-frame blocks; a note given to it takes effect at the next block it
// renders. run() renders up to each event's frame and then hands the event over, so an event
// takes effect at the first block boundary at or after its frame, whatever the host's block
// size: the same frames as an engine given the same notes at those blocks.
//
// Threads: run() is the audio thread and neither allocates nor locks. A change of a channel 1
// byte that rebuilds the wavetables (milliseconds, allocating) goes to the host's worker,
// which builds a new engine with the new bytes; run() takes it over at the start of its next
// call and hands the old one back to the worker to free. A program change on another channel
// has the worker build that channel's tables, which the engine installs at the start of the
// next call (the tables they replace go back to the worker to free). Without a worker channel
// 1's tables are rebuilt on the audio thread and the other channels keep theirs. State restore
// (never concurrent with run) builds the engine in place.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "audio/live_midi.h"
#include "engine/engine.h"
#include "lv2/plugin_ports.h"
#include "song/general_midi_rows.h"
#include "song/image_codec.h"

namespace {

using namespace tessera;

constexpr std::uint32_t kChunkFrames = 256;  // frames rendered per engine call (the scratch)

// What the worker is asked to do, and what it answers.
struct WorkRequest {
    enum Kind : std::uint32_t { Rebuild, Free, BuildTables, FreeTables } kind;
    Engine* engine;                 // Free: the engine to delete
    std::uint8_t row[kPatchBytes];  // Rebuild: channel 1's bytes for the new engine
    Engine::TableOrder order;       // BuildTables: the tables to build
    Engine::BuiltTables* tables;    // FreeTables: the tables to delete
};
struct WorkResponse {
    bool isTables;   // BuildTables' answer, else Rebuild's
    Engine* engine;  // the new engine, or nullptr when it could not be built
    std::uint8_t row[kPatchBytes];
    Engine::BuiltTables* tables;  // the built tables, or nullptr when they could not be built
};
static_assert(std::is_trivially_copyable_v<WorkRequest> && std::is_trivially_copyable_v<WorkResponse>);

struct Plugin {
    // Host features and the URIs in use.
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_URID midiEvent = 0, atomString = 0, atomChunk = 0, songKey = 0, rowKey = 0;

    // Ports.
    const LV2_Atom_Sequence* midiIn = nullptr;
    float* out[2] = {nullptr, nullptr};
    const float* patchPort[kPatchBytes] = {};

    int rate = Engine::kEngineRate;
    std::string songText;             // the state: the song whose instruments play
    std::vector<std::uint8_t> image;  // songText compiled
    std::unique_ptr<Engine> engine;
    // Channel 1's bytes: as the ports and the state want them, and as the engine has them.
    // A port counts when its value changes, so a restored song keeps its own bytes until the
    // host moves a port; the first run after a restore only notes the ports' values.
    std::uint8_t row[kPatchBytes] = {};
    std::uint8_t engineRow[kPatchBytes] = {};
    std::uint8_t lastPort[kPatchBytes] = {};
    bool resyncPorts = false;
    bool rebuildAsked = false;  // a rebuild is with the worker

    MidiNotes midi;  // MIDI channel n plays song channel n; the sustain pedal

    std::unique_ptr<float[]> scratch{new float[2 * kChunkFrames]};
};

// A new engine playing `image` with channel 1's patch row replaced by `row` (nullptr: the
// image's own), at `rate`, without the song's own events, rendering on past the song's end.
// Not for the audio thread. nullptr when the image does not load.
Engine* buildEngine(std::vector<std::uint8_t> image, const std::uint8_t* row, int rate) {
    try {
        auto engine = std::make_unique<Engine>();
        if (row != nullptr) {
            std::memcpy(image.data() + image::kPatchOffset + std::size_t(lv2::kPortChannel) * kPatchBytes,
                        row, kPatchBytes);
        }
        engine->loadImage(std::move(image));
        if (!engine->hasSong()) return nullptr;
        engine->setSilentAfterEnd(false);
        if (!engine->setSampleRate(rate)) return nullptr;
        engine->stop();
        return engine.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Compiles song text into a song image; false when it is not a song.
bool compileText(const std::string& text, std::vector<std::uint8_t>& image) {
    Engine probe;  // loads through the front door: text, image or MIDI file alike
    std::string error;
    if (probe.loadBytes(text.data(), text.size(), "state", error) != Engine::Load::Ok || !probe.hasSong())
        return false;
    image = probe.image();
    return true;
}

void adoptEngine(Plugin& plugin, Engine* engine) {
    plugin.engine.reset(engine);
    const std::uint8_t* row =
        engine->image().data() + image::kPatchOffset + std::size_t(lv2::kPortChannel) * kPatchBytes;
    std::memcpy(plugin.engineRow, row, kPatchBytes);
    plugin.midi.reset();
    for (int c = 0; c < MidiNotes::kMidiChannels; ++c) {
        const std::size_t at = image::kPatchOffset + std::size_t(c + 1) * kPatchBytes;
        if (engine->image().size() >= at + kPatchBytes)
            plugin.midi.setChannelRow(c, engine->image().data() + at);
    }
}

// The General MIDI rows program changes select, built once for every instance (not on the
// audio thread: at the first instantiate). nullptr when they cannot be built.
const ProgramRows* programRows() {
    static const std::unique_ptr<ProgramRows> rows = [] {
        auto built = std::make_unique<ProgramRows>();
        return generalMidiRows(*built) ? std::move(built) : nullptr;
    }();
    return rows.get();
}

// Where MidiNotes hands its changes: the engine, except that channel 1's patch bytes go
// through the plugin's row, as a control port's change does (a byte that rebuilds the tables
// through the worker).
struct MidiTarget {
    Plugin& plugin;
    void noteOn(int channel, int note, int velocity) { plugin.engine->noteOn(channel, note, velocity); }
    void noteOff(int channel, int note) { plugin.engine->noteOff(channel, note); }
    void setParam(int channel, int index, int value);
    void setTables(int channel, const std::uint8_t* row);
    template <class E = Engine>
    void setPitchBend(int channel, double semitones) {
        E& engine = *plugin.engine;
        if constexpr (requires { engine.setPitchBend(channel, semitones); })
            engine.setPitchBend(channel, semitones);
    }
};

// Loads song text into the plugin (instantiate, restore), channel 1 with the bytes `row`
// (nullptr: the song's own). False, and nothing changed, when the text is not a song.
bool loadSong(Plugin& plugin, const std::string& text, const std::uint8_t* row) {
    std::vector<std::uint8_t> image;
    if (!compileText(text, image)) return false;
    Engine* engine = buildEngine(image, row, plugin.rate);
    if (engine == nullptr) return false;
    plugin.songText = text;
    plugin.image = std::move(image);
    adoptEngine(plugin, engine);
    std::memcpy(plugin.row, plugin.engineRow, kPatchBytes);
    return true;
}

// ---- Control ports -----------------------------------------------------------------------

// Hands channel 1's changed bytes to the engine: directly, or through the worker for a byte
// that rebuilds the tables.
void applyPorts(Plugin& plugin, bool readPorts = true) {
    for (int byte = 0; readPorts && byte < kPatchBytes; ++byte) {
        const float* port = plugin.patchPort[byte];
        if (port == nullptr) continue;
        const std::uint8_t value = lv2::byteOfPortValue(byte, *port);
        if (value != plugin.lastPort[byte] && !plugin.resyncPorts) plugin.row[byte] = value;
        plugin.lastPort[byte] = value;
    }
    if (readPorts) plugin.resyncPorts = false;
    bool rebuild = false;
    for (int byte = 0; byte < kPatchBytes; ++byte) {
        if (plugin.row[byte] == plugin.engineRow[byte]) continue;
        if (patch::buildsWavetables(byte) && plugin.schedule != nullptr) {
            rebuild = true;
            continue;
        }
        plugin.engine->setParam(lv2::kPortChannel, byte, plugin.row[byte]);
        plugin.engineRow[byte] = plugin.row[byte];
    }
    if (rebuild && !plugin.rebuildAsked) {
        WorkRequest request{WorkRequest::Rebuild, nullptr, {}, {}, nullptr};
        std::memcpy(request.row, plugin.row, kPatchBytes);
        if (plugin.schedule->schedule_work(plugin.schedule->handle, sizeof request, &request) ==
            LV2_WORKER_SUCCESS)
            plugin.rebuildAsked = true;
    }
}

void MidiTarget::setParam(int channel, int index, int value) {
    if (channel == lv2::kPortChannel) {
        plugin.row[index] = std::uint8_t(value);
        applyPorts(plugin, false);
    } else {
        plugin.engine->setParam(channel, index, value);
    }
}

// Channel 1's wavetable bytes go to the worker, which builds an engine with them; another
// channel's tables are built by the worker and installed in the engine. Without a worker the
// other channels keep their tables (a build on the audio thread would take far longer than a
// cycle).
void MidiTarget::setTables(int channel, const std::uint8_t* row) {
    if (plugin.schedule == nullptr) return;
    if (channel == lv2::kPortChannel) {
        for (int byte = 0; byte < kPatchBytes; ++byte)
            if (patch::buildsWavetables(byte)) plugin.row[byte] = row[byte];
        applyPorts(plugin, false);
        return;
    }
    WorkRequest request{WorkRequest::BuildTables, nullptr, {}, {}, nullptr};
    if (plugin.engine->orderTables(channel, row, request.order))
        plugin.schedule->schedule_work(plugin.schedule->handle, sizeof request, &request);
}

// ---- Rendering ---------------------------------------------------------------------------

void render(Plugin& plugin, std::uint32_t from, std::uint32_t to) {
    while (from < to) {
        const std::uint32_t n = std::min(to - from, kChunkFrames);
        float* scratch = plugin.scratch.get();
        plugin.engine->renderUnit(scratch, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            plugin.out[0][from + i] = scratch[2 * i];
            plugin.out[1][from + i] = scratch[2 * i + 1];
        }
        from += n;
    }
}

// ---- LV2 entry points ----------------------------------------------------------------------

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    std::unique_ptr<Plugin> plugin(new (std::nothrow) Plugin);
    if (!plugin || !plugin->scratch) return nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            plugin->map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            plugin->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    }
    if (plugin->map == nullptr || rate < Engine::kMinRate || rate > Engine::kMaxRate) return nullptr;
    plugin->rate = int(rate);
    plugin->midiEvent = plugin->map->map(plugin->map->handle, LV2_MIDI__MidiEvent);
    plugin->atomString = plugin->map->map(plugin->map->handle, LV2_ATOM__String);
    plugin->atomChunk = plugin->map->map(plugin->map->handle, LV2_ATOM__Chunk);
    plugin->songKey = plugin->map->map(plugin->map->handle, lv2::kSongUri);
    plugin->rowKey = plugin->map->map(plugin->map->handle, lv2::kRowUri);
    plugin->midi.setPrograms(programRows());
    try {
        if (!loadSong(*plugin, lv2::defaultSongText(), nullptr)) return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    // The ports' defaults are the starting song's bytes: a port the host sets otherwise counts.
    std::memcpy(plugin->lastPort, plugin->row, kPatchBytes);
    return plugin.release();
}

void connectPort(LV2_Handle instance, std::uint32_t port, void* data) {
    Plugin& plugin = *static_cast<Plugin*>(instance);
    if (port == lv2::kMidiPort) {
        plugin.midiIn = static_cast<const LV2_Atom_Sequence*>(data);
    } else if (port == lv2::kLeftPort || port == lv2::kRightPort) {
        plugin.out[port - lv2::kLeftPort] = static_cast<float*>(data);
    } else if (port >= std::uint32_t(lv2::kFirstPatchPort) && port < std::uint32_t(lv2::kPortCount)) {
        plugin.patchPort[port - lv2::kFirstPatchPort] = static_cast<const float*>(data);
    }
}

void run(LV2_Handle instance, std::uint32_t frames) {
    Plugin& plugin = *static_cast<Plugin*>(instance);
    if (plugin.out[0] == nullptr || plugin.out[1] == nullptr) return;
    applyPorts(plugin);
    std::uint32_t done = 0;
    if (plugin.midiIn != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(plugin.midiIn, event) {
            if (event->body.type != plugin.midiEvent) continue;
            // Frames out of order or past the end are taken as the latest frame seen.
            const std::int64_t at = std::clamp<std::int64_t>(event->time.frames, done, frames);
            render(plugin, done, std::uint32_t(at));
            done = std::uint32_t(at);
            MidiTarget target{plugin};
            plugin.midi.handle(target, reinterpret_cast<const std::uint8_t*>(event + 1), event->body.size);
        }
    }
    render(plugin, done, frames);
}

void cleanup(LV2_Handle instance) { delete static_cast<Plugin*>(instance); }

// ---- Worker --------------------------------------------------------------------------------

LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle handle, std::uint32_t size, const void* data) {
    Plugin& plugin = *static_cast<Plugin*>(instance);
    if (size != sizeof(WorkRequest)) return LV2_WORKER_ERR_UNKNOWN;
    WorkRequest request;
    std::memcpy(&request, data, sizeof request);
    switch (request.kind) {
    case WorkRequest::Free: delete request.engine; return LV2_WORKER_SUCCESS;
    case WorkRequest::FreeTables: delete request.tables; return LV2_WORKER_SUCCESS;
    case WorkRequest::BuildTables: {
        WorkResponse response{true, nullptr, {}, nullptr};
        try {
            response.tables = Engine::buildTables(request.order).release();
        } catch (const std::bad_alloc&) {
            // no memory for them: the channel keeps its tables
        }
        return respond(handle, sizeof response, &response);
    }
    case WorkRequest::Rebuild: break;
    }
    WorkResponse response{false, buildEngine(plugin.image, request.row, plugin.rate), {}, nullptr};
    std::memcpy(response.row, request.row, kPatchBytes);
    return respond(handle, sizeof response, &response);
}

LV2_Worker_Status workResponse(LV2_Handle instance, std::uint32_t size, const void* data) {
    Plugin& plugin = *static_cast<Plugin*>(instance);
    if (size != sizeof(WorkResponse)) return LV2_WORKER_ERR_UNKNOWN;
    WorkResponse response;
    std::memcpy(&response, data, sizeof response);
    if (response.isTables) {
        if (response.tables == nullptr) return LV2_WORKER_SUCCESS;
        std::unique_ptr<Engine::BuiltTables> tables(response.tables);
        // Refused (an engine taken over since the order) or installed, the tables in hand now
        // are the worker's to free: the built ones, or those the channel played before.
        plugin.engine->installTables(tables);
        if (tables) {
            WorkRequest request{WorkRequest::FreeTables, nullptr, {}, {}, tables.get()};
            if (plugin.schedule->schedule_work(plugin.schedule->handle, sizeof request, &request) ==
                LV2_WORKER_SUCCESS)
                tables.release();  // else freed here rather than leaked, as an engine below
        }
        return LV2_WORKER_SUCCESS;
    }
    plugin.rebuildAsked = false;
    if (response.engine == nullptr) {
        // Keep playing with the tables in hand: the table bytes go back to the engine's.
        for (int byte = 0; byte < kPatchBytes; ++byte)
            if (patch::buildsWavetables(byte)) plugin.row[byte] = plugin.engineRow[byte];
        return LV2_WORKER_SUCCESS;
    }
    WorkRequest request{WorkRequest::Free, plugin.engine.release(), {}, {}, nullptr};
    adoptEngine(plugin, response.engine);
    if (plugin.schedule->schedule_work(plugin.schedule->handle, sizeof request, &request) !=
        LV2_WORKER_SUCCESS)
        delete request.engine;  // the host's queue is full: free it here rather than leak it
    return LV2_WORKER_SUCCESS;
}

// ---- State ---------------------------------------------------------------------------------

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle,
                      std::uint32_t, const LV2_Feature* const*) {
    Plugin& plugin = *static_cast<Plugin*>(instance);
    const std::uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    const LV2_State_Status status = store(handle, plugin.songKey, plugin.songText.c_str(),
                                          plugin.songText.size() + 1, plugin.atomString, flags);
    if (status != LV2_STATE_SUCCESS) return status;
    return store(handle, plugin.rowKey, plugin.row, kPatchBytes, plugin.atomChunk, flags);
}

LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         std::uint32_t, const LV2_Feature* const*) {
    Plugin& plugin = *static_cast<Plugin*>(instance);
    std::size_t size = 0;
    std::uint32_t type = 0, flags = 0;
    const void* value = retrieve(handle, plugin.songKey, &size, &type, &flags);
    if (value == nullptr) return LV2_STATE_SUCCESS;  // nothing stored: keep the song
    if (type != plugin.atomString) return LV2_STATE_ERR_BAD_TYPE;
    const char* text = static_cast<const char*>(value);
    std::size_t rowSize = 0;
    const void* row = retrieve(handle, plugin.rowKey, &rowSize, &type, &flags);
    if (row != nullptr && (type != plugin.atomChunk || rowSize != kPatchBytes)) row = nullptr;
    try {
        if (!loadSong(plugin, std::string(text, strnlen(text, size)), static_cast<const std::uint8_t*>(row)))
            return LV2_STATE_ERR_UNKNOWN;
    } catch (const std::exception&) {
        return LV2_STATE_ERR_UNKNOWN;
    }
    plugin.resyncPorts = true;
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {lv2::kPluginUri, instantiate, connectPort,  nullptr, run,
                                    nullptr,         cleanup,     extensionData};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}
