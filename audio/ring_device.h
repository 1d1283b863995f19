// A looping 48000-byte ring kept in memory and fed in order to a device stream that takes
// frames but offers no ring of its own to write into (ALSA). The ring's play position is
// derived from what the device has taken and played.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
// once half its buffer (or half a ring) is queued. A device that runs dry without saying so
// is counted the same way, found either because it played all that was committed or
// because more time passed since the last query than it had frames for (a sound server
// that holds frames of its own reports a play position that jumps, and may report its
// buffer all but one frame free); it plays on by itself, so it is only fed again. An
// underrun counts once the device plays again: a device being lost often reports one first.
//
// Loss: any other error of the stream loses the device. It then stands still (the play
// position does not move, nothing is sent) until reopen() gets a new stream from the
// opener; the new stream is sent the frames from the first one the old stream had not
// played, so the song goes on where it stopped.
class RingDevice final : public AudioDevice {
public:
    // Opens a new stream for reopen(); null (with error set to one line) when it cannot.
    using Opener = std::function<std::unique_ptr<PcmStream>(std::string& error)>;

    // Seconds on a steady clock.
    using Clock = std::function<double()>;

    explicit RingDevice(std::unique_ptr<PcmStream> stream, std::string name = "", Opener opener = {});

    // The clock that tells how long the device played since the last query (a test's
    // simulated time); the steady clock by default.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    int bufferBytes() const override { return kDeviceBufferBytes; }
    void start() override;
    void stop() override;
    int playPosition() override;
    bool lock(int position, int bytes, DeviceRegions& regions) override;
    void unlock(const DeviceRegions& regions) override;
    std::uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }
    bool lost(std::string& reason) const override;
    void close() override;
    bool reopen(std::string& error) override;
    std::string name() const override;

    // Frames given to the device and not yet played, as of the last query.
    std::int64_t queuedFrames() const { return sent_ - played_; }

private:
    // Reads the device's progress, recovers from an underrun and sends committed frames.
    void service();
    // Sends committed frames, as many as the device has room for.
    void send(long room);
    // Makes the device writable again after an underrun or a suspend; false if it cannot be
    // (any other error loses the device).
    bool recover(long error);
    // Marks the device lost by this error.
    void lose(long error);
    // An underrun at the current play position, counted once the device plays past it.
    void markUnderrun();
    // Clears the ring and commits one lap of it: the silence that plays while the writer
    // catches up.
    void commitSilentLap();

    std::unique_ptr<PcmStream> stream_;  // null once closed
    std::string name_;
    Opener opener_;
    long lostError_ = 0;  // the error that lost the device; 0 while it works
    std::string lostReason_;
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
    // An underrun seen, counted once the device plays again: a device that is being lost
    // often reports an underrun first.
    bool underrunPending_ = false;
    std::int64_t underrunMark_ = 0;  // played_ when it was seen

    // When the device was last queried and what it held then: a later query that comes
    // more than kLateSlackFrames after the device must have played all of it finds an
    // underrun, whatever the device reports.
    static constexpr std::int64_t kLateSlackFrames = 960;  // 20 ms
    Clock clock_;
    double lastQueryTime_ = 0.0;
    std::int64_t lastQueued_ = 0;
    std::atomic<std::uint64_t> underruns_{0};
};

}  // namespace tessera
