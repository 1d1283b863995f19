// A looping 48000-byte ring kept in memory and fed in order to a device stream that takes
// frames but offers no ring of its own to write into (ALSA). The ring's play position is
// derived from what the device has taken and played.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/audio_device.h"
#include "audio/pcm_stream.h"

namespace tessera {

// Time line: frame a of the device's output (counted from start-up) plays ring slot
// a mod 12000, as a hardware ring would. The writer fills slots behind the play position;
// each filled range is "committed": the device may be given every frame up to its end.
// Only committed frames are given to the device, at most one ring ahead of what it has
// played, so a slot is never sent before the writer has refilled it.
//
// Device buffer sizes: with a device buffer of 12000 frames or more, a pass hands over
// everything it wrote at once and the device holds up to one ring (250 ms); with a smaller
// buffer, each position query tops the device up from the ring, so the device holds its
// buffer's worth and a pass may come late by that much instead of by a whole ring.
//
// Underruns: a device that ran dry is prepared again and the underrun counted. Frames that
// were committed but not yet sent go out next, so the sequence continues without a gap or a
// repeat. If nothing was left to send, the writer's positions cannot tell a whole ring
// played from nothing played, so the ring is cleared and a lap of silence committed, as at
// start-up; the writer then refills behind the play position as usual. The device restarts
// once half its buffer (or half a ring) is queued.
class RingDevice final : public AudioDevice {
public:
    explicit RingDevice(std::unique_ptr<PcmStream> stream);

    int bufferBytes() const override { return kDeviceBufferBytes; }
    void start() override;
    void stop() override;
    int playPosition() override;
    bool lock(int position, int bytes, DeviceRegions& regions) override;
    void unlock(const DeviceRegions& regions) override;
    std::uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

    // Frames given to the device and not yet played, as of the last query.
    std::int64_t queuedFrames() const { return sent_ - played_; }

private:
    // Reads the device's progress, recovers from an underrun and sends committed frames.
    void service();
    // Sends committed frames, as many as the device has room for.
    void send(long room);
    // Makes the device writable again after the error; false if it cannot be.
    bool recover(long error);
    // Clears the ring and commits one lap of it: the silence that plays while the writer
    // catches up.
    void commitSilentLap();

    std::unique_ptr<PcmStream> stream_;
    std::int16_t ring_[kDeviceBufferFrames * 2] = {};
    long startLevel_ = 0;  // frames queued before a stopped device is started

    // Frame counts on the device's time line.
    std::int64_t played_ = 0;     // frames the device has played
    std::int64_t sent_ = 0;       // frames given to the device
    std::int64_t committed_ = 0;  // frames whose ring slot holds what they must play

    int lockPosition_ = 0;  // byte range of the last lock
    int lockBytes_ = 0;
    bool started_ = false;  // start() called, stop() not
    bool running_ = false;  // the device is playing
    std::atomic<std::uint64_t> underruns_{0};
};

}  // namespace tessera
