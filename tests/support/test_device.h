// Test doubles of the device layer: a ring device whose play position the test moves by
// hand, and a device stream that plays in simulated time and runs dry like a real one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_device.h"
#include "audio/pcm_stream.h"

namespace tessera {

// A ring device whose play position moves only when the test plays it. Records every lock;
// can refuse locks. Safe to drive from a test thread while the streaming thread writes.
class TestDevice final : public AudioDevice {
public:
    struct LockCall {
        int position;
        int bytes;
        int firstBytes;  // 0 when the lock was refused
        int secondBytes;
        bool operator==(const LockCall&) const = default;
    };

    int bufferBytes() const override { return kDeviceBufferBytes; }
    void start() override {
        std::lock_guard<std::mutex> guard(mutex_);
        playing_ = true;
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(mutex_);
        playing_ = false;
    }
    int playPosition() override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (playing_) play_ = (play_ + autoAdvance_) % kDeviceBufferBytes;
        return play_;
    }
    bool lock(int position, int bytes, DeviceRegions& regions) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (refuseLocks_ > 0) {
            --refuseLocks_;
            locks_.push_back({position, bytes, 0, 0});
            return false;
        }
        // Regions point into scratch memory; unlock copies them into the ring, so that the
        // ring itself is only touched under the mutex.
        regions.firstBytes = std::min(bytes, kDeviceBufferBytes - position);
        regions.secondBytes = bytes - regions.firstBytes;
        regions.first = scratch_;
        regions.second = regions.secondBytes > 0 ? scratch_ + regions.firstBytes : nullptr;
        lockPosition_ = position;
        locks_.push_back({position, bytes, regions.firstBytes, regions.secondBytes});
        return true;
    }
    void unlock(const DeviceRegions& regions) override {
        std::lock_guard<std::mutex> guard(mutex_);
        std::memcpy(ring_ + lockPosition_, regions.first, std::size_t(regions.firstBytes));
        if (regions.second) std::memcpy(ring_, regions.second, std::size_t(regions.secondBytes));
    }

    // Test side.
    void setPlayPosition(int position) {
        std::lock_guard<std::mutex> guard(mutex_);
        play_ = position;
    }
    // Plays the next bytes of the ring (whole frames) and returns them as 16-bit values.
    std::vector<std::int16_t> play(int bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::int16_t> out(std::size_t(bytes) / 2);
        for (int i = 0; i < bytes; i += 2) {
            std::memcpy(&out[std::size_t(i) / 2], ring_ + play_, 2);
            play_ = (play_ + 2) % kDeviceBufferBytes;
        }
        return out;
    }
    // Makes a playing device move on by this many bytes at every position query, as if it
    // played on its own (0: only play() moves it).
    void setAutoAdvance(int bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        autoAdvance_ = bytes;
    }
    void refuseLocks(int count) {
        std::lock_guard<std::mutex> guard(mutex_);
        refuseLocks_ = count;
    }
    std::vector<LockCall> takeLocks() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(locks_, {});
    }
    std::int16_t valueAt(int position) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::int16_t v;
        std::memcpy(&v, ring_ + position, 2);
        return v;
    }
    bool playing() {
        std::lock_guard<std::mutex> guard(mutex_);
        return playing_;
    }
    // Fills the ring with one byte value, so that writes stand out.
    void fill(std::uint8_t byte) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::memset(ring_, byte, sizeof ring_);
    }
    // Loses the device for this reason; it comes back at the given reopen attempt (1: the
    // first; 0: never).
    void lose(std::string reason, int backAtAttempt) {
        std::lock_guard<std::mutex> guard(mutex_);
        lostReason_ = std::move(reason);
        backAtAttempt_ = backAtAttempt;
        reopenAttempts_ = 0;
    }
    void addUnderruns(std::uint64_t count) { underruns_ += count; }
    int reopenAttempts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return reopenAttempts_;
    }
    bool closed() {
        std::lock_guard<std::mutex> guard(mutex_);
        return closed_;
    }

    std::uint64_t underruns() const override { return underruns_.load(); }
    bool lost(std::string& reason) const override {
        std::lock_guard<std::mutex> guard(mutex_);
        reason = lostReason_;
        return !lostReason_.empty();
    }
    void close() override {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
    }
    bool reopen(std::string& error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++reopenAttempts_;
        if (reopenAttempts_ != backAtAttempt_) {
            error = "still gone";
            return false;
        }
        lostReason_.clear();
        closed_ = false;
        return true;
    }
    std::string name() const override { return "the test device"; }

private:
    mutable std::mutex mutex_;
    std::uint8_t ring_[kDeviceBufferBytes] = {};
    std::string lostReason_;  // empty while the device works
    int backAtAttempt_ = 0;
    int reopenAttempts_ = 0;
    bool closed_ = false;
    std::atomic<std::uint64_t> underruns_{0};
    std::uint8_t scratch_[kDeviceBufferBytes] = {};
    int play_ = 0;
    int lockPosition_ = 0;
    int refuseLocks_ = 0;
    int autoAdvance_ = 0;
    bool playing_ = false;
    std::vector<LockCall> locks_;
};

// A device stream in simulated time, with the behaviour of an ALSA stream whose stop
// threshold is its buffer size: a bounded buffer, -EAGAIN when full, an underrun (-EPIPE on
// every call until recover) when it plays its buffer empty, no play before start(). Or, as
// some sound servers do, it plays on when dry (silence nobody sent) and reports its buffer
// free, or free but for one frame. A stream made to fail answers every call with the error.
// Not thread-safe: drive it from one thread.
class SimulatedPcm final : public PcmStream {
public:
    enum class WhenDry { Stops, PlaysOn, PlaysOnShortByOne };

    explicit SimulatedPcm(long bufferFrames, WhenDry whenDry = WhenDry::Stops)
        : capacity_(bufferFrames), whenDry_(whenDry) {}

    long bufferFrames() const override { return capacity_; }
    long avail() override {
        if (failure_ != 0) return failure_;
        if (xrun_) return -EPIPE;
        const long free = capacity_ - long(queue_.size() / 2);
        return whenDry_ == WhenDry::PlaysOnShortByOne && queue_.empty() && everPlayed_ ? free - 1 : free;
    }
    long write(const std::int16_t* frames, long count) override {
        if (failure_ != 0) return failure_;
        if (xrun_) return -EPIPE;
        const long room = capacity_ - long(queue_.size() / 2);
        if (room == 0) return -EAGAIN;
        const long taken = std::min(room, count);
        queue_.insert(queue_.end(), frames, frames + 2 * taken);
        return taken;
    }
    int recover(int error) override {
        if (failure_ != 0) return failure_;
        if (error != -EPIPE && error != -ESTRPIPE) return error;
        xrun_ = false;
        running_ = false;
        queue_.clear();
        ++recoveries_;
        return 0;
    }
    int start() override {
        if (failure_ != 0) return failure_;
        if (xrun_) return -EPIPE;
        running_ = true;
        return 0;
    }
    void drop() override {
        running_ = false;
        queue_.clear();
    }

    // Lets frames of device time pass. A running stream plays from its buffer; if the buffer
    // runs empty it stops in an underrun and the rest of the time passes in silence that
    // nobody sent (not recorded in played()).
    void advance(long frames) {
        time_ += frames;
        if (!running_ || xrun_ || failure_ != 0) return;
        const long n = std::min(frames, long(queue_.size() / 2));
        played_.insert(played_.end(), queue_.begin(), queue_.begin() + 2 * n);
        queue_.erase(queue_.begin(), queue_.begin() + 2 * n);
        everPlayed_ = everPlayed_ || n > 0;
        if (queue_.empty() && whenDry_ == WhenDry::Stops) {
            xrun_ = true;
            running_ = false;
        }
    }
    // Device time passed, in seconds.
    double now() const { return double(time_) / 48000.0; }
    // From now on every call fails with this error (negative).
    void failWith(int error) { failure_ = error; }

    const std::vector<std::int16_t>& played() const { return played_; }
    long queuedFrames() const { return long(queue_.size() / 2); }
    bool running() const { return running_; }
    int recoveries() const { return recoveries_; }

private:
    long capacity_;
    WhenDry whenDry_;
    long long time_ = 0;
    int failure_ = 0;
    bool everPlayed_ = false;
    std::vector<std::int16_t> queue_;   // interleaved frames waiting to be played
    std::vector<std::int16_t> played_;  // every frame played, in order
    bool running_ = false;
    bool xrun_ = false;
    int recoveries_ = 0;
};

}  // namespace tessera
