// The ALSA backend: a PcmStream on an snd_pcm_t, opened non-blocking, under a RingDevice.
#include "audio/alsa_device.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

#include "audio/alsa_stream.h"
#include "audio/pcm_stream.h"
#include "audio/ring_device.h"

namespace tessera {

namespace {

// 960 frames at 48000 Hz is 20 ms.
constexpr unsigned kRate = 48000;                 // Hz
constexpr snd_pcm_uframes_t kPeriodFrames = 960;  // 20 ms, the streaming thread's period

// Set as ALSA's error handler, it swallows every library diagnostic; the setting holds for the
// whole process.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Owns the pcm handle and closes it on destruction; copying is deleted so that the handle is
// closed only once. Every device call goes through the AlsaCalls table, so another table can
// replace the library's functions.
class AlsaStream final : public PcmStream {
public:
    AlsaStream(snd_pcm_t* pcm, long bufferFrames, const AlsaCalls& calls)
        : pcm_(pcm), bufferFrames_(bufferFrames), calls_(calls) {}
    ~AlsaStream() override { calls_.close(pcm_); }
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;

    long bufferFrames() const override { return bufferFrames_; }
    // avail and write pass ALSA's results on unchanged, negative error codes included, for the
    // caller to handle.
    long avail() override { return long(calls_.avail(pcm_)); }
    long write(const std::int16_t* frames, long count) override {
        return long(calls_.writei(pcm_, frames, snd_pcm_uframes_t(count)));
    }
    // The error code is ignored, and any failure drops the queued frames and prepares again.
    // Because the start threshold is the boundary, the stream plays again only after start().
    int recover(int) override {
        calls_.drop(pcm_);
        return calls_.prepare(pcm_);
    }
    int start() override { return calls_.start(pcm_); }
    void drop() override { calls_.drop(pcm_); }
    // snd_strerror turns a negative ALSA code into text.
    std::string describe(int error) const override { return snd_strerror(error); }

private:
    snd_pcm_t* pcm_;
    long bufferFrames_;
    // Held by reference, so the table must outlive the stream; alsaLibraryCalls gives a static
    // one.
    const AlsaCalls& calls_;
};

// Opens and sets up the stream; see openAlsaDevice.
std::unique_ptr<PcmStream> openAlsaStream(const std::string& name, std::string& error);

}  // namespace

// A single static table of the library's own functions, so references to it stay valid for the
// whole run.
const AlsaCalls& alsaLibraryCalls() {
    static constexpr AlsaCalls calls = {snd_pcm_avail,   snd_pcm_writei, snd_pcm_drop,
                                        snd_pcm_prepare, snd_pcm_start,  snd_pcm_close};
    return calls;
}

// Takes an opened, set-up handle; from here the stream owns it and closes it.
std::unique_ptr<PcmStream> makeAlsaStream(snd_pcm_t* pcm, long bufferFrames, const AlsaCalls& calls) {
    return std::make_unique<AlsaStream>(pcm, bufferFrames, calls);
}

// The first open happens at once, so that a failure is reported to the caller; after that the
// RingDevice holds the reopening function.
std::unique_ptr<AudioDevice> openAlsaDevice(const std::string& name, std::string& error) {
    auto stream = openAlsaStream(name, error);
    if (!stream) return nullptr;
    // After a loss the same name is opened again, with the same setup.
    return std::make_unique<RingDevice>(std::move(stream), name, [name](std::string& reopenError) {
        return openAlsaStream(name, reopenError);
    });
}

std::vector<AlsaDeviceName> alsaPlaybackDevices() {
    // Silenced before listing, since the hint calls may print as well.
    snd_lib_error_set_handler(quietAlsa);
    std::vector<AlsaDeviceName> devices;
    void** hints = nullptr;
    // On a negative result or a null list the result is empty, and nothing needs freeing.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return devices;
    // Each hint's fields are copies the caller frees; a missing IOID means both directions.
    auto field = [](void* hint, const char* id) {
        char* value = snd_device_name_get_hint(hint, id);
        std::string text = value ? value : "";
        std::free(value);
        // The flag tells a missing field from an empty one. Only the pointer is compared after the
        // free.
        return std::make_pair(value != nullptr, text);
    };
    // The hint array ends with a null pointer.
    for (void** hint = hints; *hint; ++hint) {
        const auto [named, name] = field(*hint, "NAME");
        const auto [directed, direction] = field(*hint, "IOID");
        // Hints without a name are skipped. A hint with no IOID is kept, and one with "Input" is
        // skipped.
        if (!named || (directed && direction != "Output")) continue;
        devices.push_back({name, field(*hint, "DESC").second});
    }
    // Freed once, after every field has been copied into strings.
    snd_device_name_free_hint(hints);
    return devices;
}

namespace {

// Opened non-blocking, so a busy device fails at once instead of waiting.
std::unique_ptr<PcmStream> openAlsaStream(const std::string& name, std::string& error) {
    snd_lib_error_set_handler(quietAlsa);

    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        error = "cannot open audio device \"" + name + "\": " + snd_strerror(err);
        return nullptr;
    }
    // failed records the first negative result and the name of its step. Because && stops there,
    // later steps never run and the message names the step that failed.
    const char* step = nullptr;
    auto failed = [&](int result, const char* what) {
        if (result >= 0) return false;
        err = result;
        step = what;
        return true;
    };

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_sw_params_t* sw = nullptr;
    // A failed allocation leaves a null pointer, so ok is false with no step, which reports "out
    // of memory".
    snd_pcm_hw_params_malloc(&hw);
    snd_pcm_sw_params_malloc(&sw);
    // The _near call may change bufferFrames; the granted size is read back after
    // snd_pcm_hw_params. The stop threshold is set to that granted size, so the stream stops only
    // when the buffer runs empty.
    snd_pcm_uframes_t bufferFrames = kDeviceBufferFrames;
    snd_pcm_uframes_t periodFrames = kPeriodFrames;
    snd_pcm_uframes_t boundary = 0;
    const bool ok =
        hw && sw && !failed(snd_pcm_hw_params_any(pcm, hw), "no playback configuration") &&
        !failed(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "interleaved access") &&
        !failed(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE), "format S16_LE") &&
        !failed(snd_pcm_hw_params_set_channels(pcm, hw, 2), "2 channels") &&
        !failed(snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0), "48000 Hz") &&
        !failed(snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &bufferFrames), "a buffer of 12000 frames") &&
        // The period only sets how often the device reports progress; any size will do.
        (snd_pcm_hw_params_set_period_size_near(pcm, hw, &periodFrames, nullptr), true) &&
        !failed(snd_pcm_hw_params(pcm, hw), "applying 48000 Hz, S16_LE, 2 channels") &&
        !failed(snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames), "reading the buffer size") &&
        !failed(snd_pcm_sw_params_current(pcm, sw), "reading the software parameters") &&
        !failed(snd_pcm_sw_params_get_boundary(sw, &boundary), "reading the boundary") &&
        // Started explicitly, once a lap is queued; an empty buffer is an underrun.
        !failed(snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary), "start threshold") &&
        !failed(snd_pcm_sw_params_set_stop_threshold(pcm, sw, bufferFrames), "stop threshold") &&
        !failed(snd_pcm_sw_params(pcm, sw), "applying the software parameters");
    // The parameter structs are needed only during setup and are freed on both paths.
    if (hw) snd_pcm_hw_params_free(hw);
    if (sw) snd_pcm_sw_params_free(sw);
    if (!ok) {
        error = "cannot set up audio device \"" + name + "\" (" + (step ? step : "out of memory") +
                "): " + (step ? snd_strerror(err) : "cannot allocate parameters");
        // No stream owns the handle yet, so it is closed here.
        snd_pcm_close(pcm);
        return nullptr;
    }
    // The stream is given the granted buffer size, which may differ from the one asked for.
    return makeAlsaStream(pcm, long(bufferFrames));
}

}  // namespace

}  // namespace tessera
