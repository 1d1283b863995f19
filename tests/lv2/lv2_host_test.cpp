// The LV2 instrument hosted through lilv from the build tree's bundle: its frames against the
// engine's for the same notes at any host block size, presets, state, control ports, other
// host rates and input a keyboard or a sequencer should never send.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/live_midi.h"
#include "common/midi_velocity.h"
#include "common/patch_layout.h"
#include "engine/engine.h"
#include "lv2/plugin_ports.h"
#include "song/general_midi_rows.h"
#include "song/image_codec.h"
#include "song/instrument_library.h"
#include "support/table_ordering.h"

namespace {

using namespace tessera;

// A MIDI message at a frame of the whole stream.
struct MidiAt {
    std::int64_t frame;
    std::vector<std::uint8_t> bytes;
};

MidiAt on(std::int64_t frame, int channel, int note, int velocity) {
    return {frame, {std::uint8_t(0x90 | channel), std::uint8_t(note), std::uint8_t(velocity)}};
}
MidiAt off(std::int64_t frame, int channel, int note) {
    return {frame, {std::uint8_t(0x80 | channel), std::uint8_t(note), 64}};
}

// The world, with the bundle loaded once for every test.
class World {
public:
    World() : world_(lilv_world_new()) {
        LilvNode* bundle = lilv_new_file_uri(world_, nullptr, TESSERA_LV2_PATH "/tessera.lv2/");
        lilv_world_load_bundle(world_, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world_, lv2::kPluginUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
    }
    ~World() { lilv_world_free(world_); }
    LilvWorld* world() const { return world_; }
    const LilvPlugin* plugin() const { return plugin_; }

    LV2_URID map(const char* uri) {
        auto found = ids_.find(uri);
        if (found != ids_.end()) return found->second;
        uris_.emplace_back(uri);
        return ids_[uri] = LV2_URID(uris_.size());
    }
    const char* unmap(LV2_URID id) const {
        return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
    }

    LV2_URID_Map mapFeature{
        this, [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<World*>(h)->map(uri); }};
    LV2_URID_Unmap unmapFeature{
        this, [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<const World*>(h)->unmap(id); }};

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
    std::map<std::string, LV2_URID> ids_;
    std::deque<std::string> uris_;
};

World& world() {
    static World* w = new World;  // kept to the end of the process
    return *w;
}

// One instance with its buffers, a worker run between calls of run() (as a host's worker
// thread that keeps up), and the stream's frame count.
class Host {
public:
    explicit Host(double rate = 48000, bool withWorker = true) {
        World& w = world();
        features_.push_back(&mapFeature_);
        features_.push_back(&unmapFeature_);
        if (withWorker) features_.push_back(&scheduleFeature_);
        features_.push_back(nullptr);
        instance_ = lilv_plugin_instantiate(w.plugin(), rate, features_.data());
        if (instance_ == nullptr) return;
        sequence_.assign(1 << 20, 0);
        left_.assign(8192, 0.0f);
        right_.assign(8192, 0.0f);
        for (int byte = 0; byte < kPatchBytes; ++byte) {
            const LilvPort* port = lilv_plugin_get_port_by_index(w.plugin(), lv2::kFirstPatchPort + byte);
            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            lilv_port_get_range(w.plugin(), port, &def, &min, &max);
            controls_[byte] = lilv_node_as_float(def);
            lilv_node_free(def);
            lilv_node_free(min);
            lilv_node_free(max);
            lilv_instance_connect_port(instance_, lv2::kFirstPatchPort + byte, &controls_[byte]);
        }
        lilv_instance_connect_port(instance_, lv2::kMidiPort, sequence_.data());
        lilv_instance_connect_port(instance_, lv2::kLeftPort, left_.data());
        lilv_instance_connect_port(instance_, lv2::kRightPort, right_.data());
        workerIface_ = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
        lilv_instance_activate(instance_);
    }
    ~Host() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        runWorker();  // frees the engines handed back
        lilv_instance_free(instance_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    LilvInstance* instance() const { return instance_; }
    float& control(int byte) { return controls_[byte]; }
    std::int64_t frame() const { return frame_; }

    // Runs `frames` frames (at most 8192) with the messages that fall in them; appends the
    // output, left and right interleaved.
    void run(std::uint32_t frames, const std::vector<MidiAt>& midi, std::vector<float>& out) {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(sequence_.data());
        seq->atom.type = world().map(LV2_ATOM__Sequence);
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq->body.unit = 0;
        seq->body.pad = 0;
        const LV2_URID midiType = world().map(LV2_MIDI__MidiEvent);
        for (const MidiAt& m : midi) {
            if (m.frame < frame_ || m.frame >= frame_ + frames) continue;
            auto* ev = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<std::uint8_t*>(&seq->body) +
                                                         seq->atom.size);
            const std::size_t need =
                sizeof(LV2_Atom_Event) + lv2_atom_pad_size(std::uint32_t(m.bytes.size()));
            if (sizeof(LV2_Atom) + seq->atom.size + need > sequence_.size()) break;
            ev->time.frames = m.frame - frame_;
            ev->body.type = midiType;
            ev->body.size = std::uint32_t(m.bytes.size());
            std::memcpy(ev + 1, m.bytes.data(), m.bytes.size());
            seq->atom.size += std::uint32_t(need);
        }
        lilv_instance_run(instance_, frames);
        runWorker();
        for (std::uint32_t i = 0; i < frames; ++i) {
            out.push_back(left_[i]);
            out.push_back(right_[i]);
        }
        frame_ += frames;
    }

    // `frames` frames in runs of `block` frames.
    std::vector<float> play(std::int64_t frames, std::uint32_t block, const std::vector<MidiAt>& midi) {
        std::vector<float> out;
        for (std::int64_t done = 0; done < frames;) {
            const auto n = std::uint32_t(std::min<std::int64_t>(block, frames - done));
            run(n, midi, out);
            done += n;
        }
        return out;
    }

    // What the host's worker thread does between two runs: the requests, then the answers.
    void runWorker() {
        while (!requests_.empty()) {
            std::vector<std::uint8_t> request = std::move(requests_.front());
            requests_.pop_front();
            workerIface_->work(
                lilv_instance_get_handle(instance_),
                [](LV2_Worker_Respond_Handle h, std::uint32_t size, const void* data) {
                    auto* bytes = static_cast<const std::uint8_t*>(data);
                    static_cast<Host*>(h)->responses_.emplace_back(bytes, bytes + size);
                    return LV2_WORKER_SUCCESS;
                },
                this, std::uint32_t(request.size()), request.data());
            ++workDone_;
        }
        while (!responses_.empty()) {
            std::vector<std::uint8_t> response = std::move(responses_.front());
            responses_.pop_front();
            workerIface_->work_response(lilv_instance_get_handle(instance_), std::uint32_t(response.size()),
                                        response.data());
        }
        if (!requests_.empty()) runWorker();
    }
    int workDone() const { return workDone_; }

private:
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, std::uint32_t size, const void* data) {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<Host*>(h)->requests_.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }

    LV2_Worker_Schedule schedule_{this, schedule};
    LV2_Feature mapFeature_{LV2_URID__map, &world().mapFeature};
    LV2_Feature unmapFeature_{LV2_URID__unmap, &world().unmapFeature};
    LV2_Feature scheduleFeature_{LV2_WORKER__schedule, &schedule_};
    std::vector<const LV2_Feature*> features_;
    LilvInstance* instance_ = nullptr;
    const LV2_Worker_Interface* workerIface_ = nullptr;
    std::vector<std::uint8_t> sequence_;
    std::vector<float> left_, right_;
    float controls_[kPatchBytes] = {};
    std::deque<std::vector<std::uint8_t>> requests_, responses_;
    int workDone_ = 0;
    std::int64_t frame_ = 0;
};

// The plugin's way with a song: loaded, its own events stopped, rendering past its end.
std::unique_ptr<Engine> referenceEngine(const std::string& text, int rate = 48000) {
    auto engine = std::make_unique<Engine>();
    std::string error;
    EXPECT_EQ(engine->loadBytes(text.data(), text.size(), "reference", error), Engine::Load::Ok) << error;
    engine->setSilentAfterEnd(false);
    EXPECT_TRUE(engine->setSampleRate(rate));
    engine->stop();
    return engine;
}

// The engine given the same notes, each at the first block boundary at or after its frame
// (MIDI channel c plays song channel c + 1, velocities through the import's curve), rendered
// in unit floats.
std::vector<float> referenceRender(Engine& engine, std::int64_t frames, const std::vector<MidiAt>& midi) {
    std::vector<float> out(std::size_t(frames) * 2);
    std::int64_t done = 0;
    for (const MidiAt& m : midi) {
        const std::int64_t at = std::min(frames, (m.frame + kBlockSize - 1) / kBlockSize * kBlockSize);
        if (at > done) engine.renderUnit(out.data() + 2 * done, std::size_t(at - done));
        done = std::max(done, at);
        const int status = m.bytes[0] & 0xF0, channel = (m.bytes[0] & 0x0F) + 1;
        const int note = engineNote(m.bytes[1]);
        if (status == 0x90 && m.bytes[2] > 0) engine.noteOn(channel, note, midiVelocity(m.bytes[2]));
        if (status == 0x80 || (status == 0x90 && m.bytes[2] == 0)) engine.noteOff(channel, note);
    }
    if (frames > done) engine.renderUnit(out.data() + 2 * done, std::size_t(frames - done));
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double peak(const std::vector<float>& frames, std::size_t from = 0) {
    double p = 0;
    for (std::size_t i = from; i < frames.size(); ++i) p = std::max(p, std::fabs(double(frames[i])));
    return p;
}

std::size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i / 2;
    return std::min(a.size(), b.size()) / 2;
}

// A song text of channel 1 playing one library instrument and channel 2 another, the others
// building no tables.
std::string songWith(const std::string& first, const std::string& second = "", const std::string& more = "") {
    std::string text;
    for (int c = 0; c < kChannels; ++c) {
        if (c == 1) {
            text += "instrument 1 use " + first + " " + more + " end\n";
        } else if (c == 2 && !second.empty()) {
            text += "instrument 2 use " + second + " end\n";
        } else {
            text += "instrument " + std::to_string(c) + " waveform 8 end\n";
        }
    }
    return text;
}

// Sets the ports from a preset of the bundle, as a host does.
void applyPreset(Host& host, const std::string& name) {
    World& w = world();
    LilvNode* uri = lilv_new_uri(w.world(), (std::string(lv2::kPresetPrefix) + name).c_str());
    lilv_world_load_resource(w.world(), uri);
    LilvState* state = lilv_state_new_from_world(w.world(), &w.mapFeature, uri);
    lilv_node_free(uri);
    ASSERT_NE(state, nullptr) << name;
    lilv_state_restore(
        state, host.instance(),
        [](const char* symbol, void* data, const void* value, std::uint32_t, std::uint32_t) {
            Host& h = *static_cast<Host*>(data);
            for (int byte = 0; byte < kPatchBytes; ++byte)
                if (lv2::portSymbol(byte) == symbol) h.control(byte) = *static_cast<const float*>(value);
        },
        &host, 0, nullptr);
    lilv_state_free(state);
}

TEST(Lv2Bundle, DescribesEveryPatchByteAndAPresetPerInstrument) {
    World& w = world();
    ASSERT_NE(w.plugin(), nullptr) << "the bundle in " TESSERA_LV2_PATH " does not load";
    EXPECT_EQ(lilv_plugin_get_num_ports(w.plugin()), std::uint32_t(lv2::kPortCount));
    for (int byte = 0; byte < kPatchBytes; ++byte) {
        const LilvPort* port = lilv_plugin_get_port_by_index(w.plugin(), lv2::kFirstPatchPort + byte);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(w.plugin(), port)),
                     lv2::portSymbol(byte).c_str());
    }
    LilvNode* presetClass = lilv_new_uri(w.world(), LV2_PRESETS__Preset);
    LilvNodes* presets = lilv_plugin_get_related(w.plugin(), presetClass);
    EXPECT_EQ(lilv_nodes_size(presets), instrumentLibrary().size());
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
}

// Notes at block boundaries give the engine's frames bit for bit at any host block size;
// notes inside a block sound from the next boundary, as the engine's own live notes do.
TEST(Lv2Plugin, GivesTheEnginesFramesAtAnyHostBlockSize) {
    const std::vector<std::vector<MidiAt>> scripts = {
        // block-aligned: a chord, a release, a note on channel 2 the song leaves silent
        {on(0, 0, 60, 100), on(640, 0, 64, 90), on(640, 0, 67, 127), off(6400, 0, 60), on(6400, 1, 50, 100),
         off(12800, 0, 64), off(12800, 0, 67), on(16000, 0, 72, 64)},
        // inside blocks: they take effect at the next boundary
        {on(1, 0, 60, 100), on(650, 0, 64, 90), off(6463, 0, 60), on(9000, 0, 48, 127), off(15999, 0, 48)},
    };
    const std::int64_t frames = 24000;
    for (std::size_t s = 0; s < scripts.size(); ++s) {
        auto engine = referenceEngine(lv2::defaultSongText());
        const std::vector<float> expected = referenceRender(*engine, frames, scripts[s]);
        ASSERT_GT(peak(expected), 0.01);
        for (std::uint32_t block : {1u, 64u, 100u, 4096u}) {
            Host host;
            ASSERT_NE(host.instance(), nullptr);
            const std::vector<float> got = host.play(frames, block, scripts[s]);
            EXPECT_TRUE(sameBits(got, expected))
                << "script " << s << ", blocks of " << block << ": first difference at frame "
                << firstDifference(got, expected);
        }
    }
}

// A preset sets channel 1 to a library instrument: the notes then sound exactly as in a song
// whose channel 1 uses that instrument (the plugin takes over a new engine once the worker
// has built its tables; from there the frames match a fresh engine).
TEST(Lv2Plugin, PresetsPlayAsTheLibraryInstrument) {
    const std::vector<MidiAt> notes = {on(0, 0, 60, 110), on(0, 0, 67, 100), off(4800, 0, 60),
                                       off(4800, 0, 67)};
    for (const LibraryInstrument& instrument : instrumentLibrary()) {
        SCOPED_TRACE(instrument.name);
        Host host;
        ASSERT_NE(host.instance(), nullptr);
        applyPreset(host, instrument.name);
        std::vector<float> settle;
        host.run(64, {}, settle);  // the ports are read; a new engine comes from the worker
        const std::int64_t frames = 9600;
        auto engine = referenceEngine(songWith(instrument.name));
        const std::vector<float> expected = referenceRender(*engine, frames, notes);
        std::vector<float> got;
        const std::int64_t start = host.frame();
        std::vector<MidiAt> shifted = notes;
        for (MidiAt& m : shifted) m.frame += start;
        while (host.frame() < start + frames) host.run(100, shifted, got);
        got.resize(expected.size());
        EXPECT_GT(peak(expected), 1e-4);  // the slowest swell (warm-pad) is near -60 dB here
        EXPECT_TRUE(sameBits(got, expected))
            << "first difference at frame " << firstDifference(got, expected);
    }
}

// A program change on MIDI channel 1 gives song channel 1 the instrument the MIDI import picks
// for that General MIDI program, wavetables included (built on the worker), at the level the
// import sets for the program: the plugin then plays as the song text that uses the instrument
// at that gain.
TEST(Lv2Plugin, ProgramChangeTakesTheInstrumentWhole) {
    struct Case {
        int program;
        const char* instrument;
    };
    const Case cases[] = {{40, "strings"}, {12, "marimba"}, {0, "grand-piano"}};
    const std::vector<MidiAt> notes = {on(0, 0, 60, 110), off(4800, 0, 60)};
    auto rows = std::make_unique<GeneralMidiRows>();
    ASSERT_TRUE(generalMidiRows(*rows));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instrument);
        Host host;
        ASSERT_NE(host.instance(), nullptr);
        std::vector<float> settle;
        host.run(64, {MidiAt{0, {0xC0, std::uint8_t(c.program), 0}}}, settle);
        host.run(64, {}, settle);  // the worker's engine, with the program's tables, takes over
        const std::int64_t frames = 9600;
        const std::string gain = "gain " + std::to_string((*rows)[std::size_t(c.program)][patch::Gain]);
        auto engine = referenceEngine(songWith(c.instrument, "", gain));
        const std::vector<float> expected = referenceRender(*engine, frames, notes);
        std::vector<float> got;
        const std::int64_t start = host.frame();
        std::vector<MidiAt> shifted = notes;
        for (MidiAt& m : shifted) m.frame += start;
        while (host.frame() < start + frames) host.run(100, shifted, got);
        got.resize(expected.size());
        EXPECT_GT(peak(expected), 1e-4);
        EXPECT_TRUE(sameBits(got, expected))
            << "first difference at frame " << firstDifference(got, expected);
    }
}

// A program change on another MIDI channel has the worker build that channel's tables, which
// the plugin installs at the start of its next run: the frames of an engine whose tables for
// the program were ordered at the change and installed at that run's first block. Song
// channel 2 builds no tables in the plugin's first song, so its sound is the installed tables'.
TEST(Lv2Plugin, ProgramChangeOnAnotherChannelInstallsItsTables) {
    auto rows = std::make_unique<GeneralMidiRows>();
    ASSERT_TRUE(generalMidiRows(*rows));
    const std::uint8_t change[] = {0xC1, 40};  // strings on MIDI channel 2
    auto engine = referenceEngine(lv2::defaultSongText());
    testing_support::TableOrdering ordering{*engine, {}};
    MidiNotes notes;
    notes.setPrograms(rows.get());
    for (int c = 0; c < MidiNotes::kMidiChannels; ++c)
        notes.setChannelRow(c,
                            engine->image().data() + image::kPatchOffset + std::size_t(c + 1) * kPatchBytes);
    notes.handle(ordering, change, 2);
    std::vector<float> first(2 * kBlockSize);
    engine->renderUnit(first.data(), kBlockSize);
    auto tables = Engine::buildTables(ordering.order);
    ASSERT_TRUE(engine->installTables(tables));
    const std::int64_t frames = 9600;
    const std::vector<float> expected =
        referenceRender(*engine, frames, {on(0, 1, 60, 110), off(4800, 1, 60)});
    EXPECT_GT(peak(expected), 1e-4);

    Host host;
    ASSERT_NE(host.instance(), nullptr);
    std::vector<float> got;
    host.run(kBlockSize, {MidiAt{0, {change[0], change[1], 0}}}, got);
    got.clear();
    const std::vector<MidiAt> shifted = {on(kBlockSize, 1, 60, 110), off(kBlockSize + 4800, 1, 60)};
    while (host.frame() < kBlockSize + frames) host.run(100, shifted, got);
    got.resize(expected.size());
    EXPECT_TRUE(sameBits(got, expected)) << "first difference at frame " << firstDifference(got, expected);
}

// The state holds the song text and channel 1's bytes: saved from one instance and restored
// into another, both play a two-instrument song alike, MIDI channel 2 on song channel 2.
TEST(Lv2Plugin, StateRoundTripsTheSong) {
    World& w = world();
    const std::string text = songWith("organ", "marimba");
    const std::vector<MidiAt> notes = {on(0, 0, 60, 100), on(64, 1, 72, 100), off(6400, 0, 60)};
    const std::int64_t frames = 9600;

    Host first;
    ASSERT_NE(first.instance(), nullptr);
    auto* iface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(first.instance(), LV2_STATE__interface));
    ASSERT_NE(iface, nullptr);
    struct Retrieve {
        World* w;
        const std::string* text;
    } given{&w, &text};
    ASSERT_EQ(iface->restore(
                  lilv_instance_get_handle(first.instance()),
                  [](LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                     std::uint32_t* flags) -> const void* {
                      auto* r = static_cast<Retrieve*>(h);
                      if (key != r->w->map(lv2::kSongUri)) return nullptr;
                      *size = r->text->size() + 1;
                      *type = r->w->map(LV2_ATOM__String);
                      *flags = LV2_STATE_IS_POD;
                      return r->text->c_str();
                  },
                  &given, 0, nullptr),
              LV2_STATE_SUCCESS);
    // Channel 1's pan moved after the load, on a port: the saved state keeps it.
    std::vector<float> moved;
    first.run(64, {}, moved);  // the ports' values after a restore are the new baseline
    first.control(patch::Pan) = 20;
    first.run(64, {}, moved);

    LilvState* saved = lilv_state_new_from_instance(w.plugin(), first.instance(), &w.mapFeature, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(saved, nullptr);
    char* turtle = lilv_state_to_string(w.world(), &w.mapFeature, &w.unmapFeature, saved,
                                        "urn:tessera:test:state", nullptr);
    lilv_state_free(saved);
    ASSERT_NE(turtle, nullptr);
    LilvState* loaded = lilv_state_new_from_string(w.world(), &w.mapFeature, turtle);
    lilv_free(turtle);
    ASSERT_NE(loaded, nullptr);

    Host second;
    ASSERT_NE(second.instance(), nullptr);
    lilv_state_restore(
        loaded, second.instance(),
        [](const char* symbol, void* data, const void* value, std::uint32_t, std::uint32_t) {
            Host& h = *static_cast<Host*>(data);
            for (int byte = 0; byte < kPatchBytes; ++byte)
                if (lv2::portSymbol(byte) == symbol) h.control(byte) = *static_cast<const float*>(value);
        },
        &second, 0, nullptr);
    lilv_state_free(loaded);

    auto engine = referenceEngine(songWith("organ", "marimba", "pan 20"));
    const std::vector<float> expected = referenceRender(*engine, frames, notes);
    const std::vector<float> got = second.play(frames, 256, notes);
    EXPECT_TRUE(sameBits(got, expected)) << "first difference at frame " << firstDifference(got, expected);
    // The marimba on MIDI channel 2 sounds: the song's channel 2, silent in the default song.
    auto alone = referenceEngine(text);
    const std::vector<float> marimba = referenceRender(*alone, frames, {on(64, 1, 72, 100)});
    EXPECT_GT(peak(marimba), 0.001);
}

// A port's change is handed to the engine at the start of the run it is seen in and sounds
// from the engine's next block; a byte that rebuilds the tables changes the sound too.
TEST(Lv2Plugin, ControlPortChangesReachTheNextBlock) {
    const std::vector<MidiAt> notes = {on(0, 0, 60, 110)};
    const std::uint32_t block = 100;
    const std::int64_t changeAt = 4900;  // a run boundary inside engine block 76
    Host host;
    ASSERT_NE(host.instance(), nullptr);
    std::vector<float> got;
    while (host.frame() < changeAt) host.run(block, notes, got);
    host.control(patch::Lowpass) = 30;
    while (host.frame() < 9600) host.run(block, notes, got);

    auto engine = referenceEngine(lv2::defaultSongText());
    std::vector<float> expected = referenceRender(*engine, 4928, notes);  // to the next block
    engine->setParam(1, patch::Lowpass, 30);
    std::vector<float> rest(2 * (9600 - 4928));
    engine->renderUnit(rest.data(), 9600 - 4928);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_TRUE(sameBits(got, expected)) << "first difference at frame " << firstDifference(got, expected);

    // The waveform byte: the worker builds a new engine and the sound changes.
    const int before = host.workDone();
    host.control(patch::Waveform) = float(byteOf(WaveformKind::Sine));
    std::vector<float> after;
    host.run(block, {}, after);
    EXPECT_GT(host.workDone(), before);
    after.clear();
    const std::int64_t from = host.frame();
    std::vector<float> sine;
    while (host.frame() < from + 4800) host.run(block, {on(from, 0, 69, 110)}, sine);
    EXPECT_GT(peak(sine), 0.001);
}

// MIDI note 69 is A4 at every host rate (other rates go through the resampler): the period
// of the flute's tone, found by autocorrelation, is the rate's frames over 440 Hz.
TEST(Lv2Plugin, MidiA4Sounds440HzAtEveryRate) {
    // The lag in [lo, hi) frames where the left channel best matches itself.
    auto period = [](const std::vector<float>& frames, std::size_t from, std::size_t count, int lo, int hi) {
        double best = -1e300;
        int bestLag = 0;
        for (int lag = lo; lag < hi; ++lag) {
            double sum = 0;
            for (std::size_t i = from; i < from + count; ++i)
                sum += double(frames[2 * i]) * frames[2 * (i + std::size_t(lag))];
            if (sum > best) best = sum, bestLag = lag;
        }
        return bestLag;
    };
    for (int rate : {48000, 44100, 96000}) {
        SCOPED_TRACE(rate);
        Host host(rate);
        ASSERT_NE(host.instance(), nullptr);
        applyPreset(host, "flute");
        std::vector<float> settle;
        host.run(64, {}, settle);
        const std::int64_t from = host.frame();
        const std::vector<float> out = host.play(rate / 2, 256, {on(from, 0, 69, 110)});
        ASSERT_GT(peak(out), 0.001);
        const double expected = rate / 440.0;
        const int lag = period(out, std::size_t(rate / 5), std::size_t(rate / 10), int(expected * 0.8),
                               int(expected * 1.2));
        EXPECT_NEAR(lag, expected, 1.0);
    }
}

// Running status, SysEx, system messages, truncated messages, notes for channels the song
// leaves silent, events out of order and a flood of 10,000 notes in one block: the plugin
// plays on, and the notes after them sound as they should.
TEST(Lv2Plugin, BadInputDoesNotStopThePlugin) {
    std::vector<MidiAt> bad = {
        {0, {0x40, 0x40}},                      // running status without a status
        {0, {0x90}},                            // truncated
        {10, std::vector<std::uint8_t>(3000)},  // a long SysEx
        {20, {0xF8}},                           // clock
        {30, {0x9F, 60, 100}},                  // channel 16: silent in the song
        {40, {0xB0, 64, 127}},                  // sustain down
        {50, {0xE0, 0, 64}},                    // pitch bend: not played
    };
    bad[2].bytes.front() = 0xF0;
    bad[2].bytes.back() = 0xF7;
    for (int i = 0; i < 10000; ++i) bad.push_back(on(64, i % 16, i % 128, 1 + i % 127));
    bad.push_back({100, {0xB0, 123, 0}});  // all notes off, though the pedal is down
    bad.push_back({110, {0xB0, 64, 0}});   // pedal up: the held notes go
    for (int c = 0; c < 16; ++c) bad.push_back({120, {std::uint8_t(0xB0 | c), 120, 0}});  // all sound off
    bad.push_back({70, {0x80, 1, 1}});  // out of order: taken at the latest frame
    Host host;
    ASSERT_NE(host.instance(), nullptr);
    std::vector<float> out = host.play(4096, 4096, bad);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    std::vector<float> later = host.play(9600, 256, {on(4096, 0, 60, 100)});
    EXPECT_GT(peak(later), 0.01);
}

// Without a host worker the plugin rebuilds the tables itself and still plays.
TEST(Lv2Plugin, PlaysWithoutAWorker) {
    Host host(48000, false);
    ASSERT_NE(host.instance(), nullptr);
    host.control(patch::Waveform) = float(byteOf(WaveformKind::Sine));
    std::vector<float> out = host.play(4800, 512, {on(0, 0, 69, 110)});
    EXPECT_GT(peak(out), 0.001);
    EXPECT_EQ(host.workDone(), 0);
}

}  // namespace
