// The in-memory ring fed to a device stream; see ring_device.h for the time line.
#include "audio/ring_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/constants.h"

namespace tessera {

RingDevice::RingDevice(std::unique_ptr<PcmStream> stream, std::string name, Opener opener)
    : stream_(std::move(stream)), name_(std::move(name)), opener_(std::move(opener)) {
    clock_ = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    startLevel_ = std::min<long>(stream_->bufferFrames(), kDeviceBufferFrames) / 2;
}

void RingDevice::start() {
    // A ring that nobody filled plays a lap of silence first, as a cleared one would.
    if (committed_ == played_) commitSilentLap();
    started_ = true;
    service();
}

void RingDevice::stop() {
    if (stream_ && lostError_ == 0) stream_->drop();
    started_ = false;
    running_ = false;
}

int RingDevice::playPosition() {
    service();
    return int(played_ % kDeviceBufferFrames) * kDeviceFrameBytes;
}

bool RingDevice::lock(int position, int bytes, DeviceRegions& regions) {
    if (position < 0 || position >= kDeviceBufferBytes || bytes <= 0 || bytes > kDeviceBufferBytes) {
        return false;
    }
    auto* base = reinterpret_cast<std::uint8_t*>(ring_);
    regions.first = base + position;
    regions.firstBytes = std::min(bytes, kDeviceBufferBytes - position);
    regions.secondBytes = bytes - regions.firstBytes;
    regions.second = regions.secondBytes > 0 ? base : nullptr;
    lockPosition_ = position;
    lockBytes_ = bytes;
    return true;
}

void RingDevice::unlock(const DeviceRegions&) {
    // The range ends at some slot behind the play position (the streaming loop always ends
    // it at the play position itself); every frame up to that slot's next turn is playable.
    const int endSlot = ((lockPosition_ + lockBytes_) % kDeviceBufferBytes) / kDeviceFrameBytes;
    const int playSlot = int(played_ % kDeviceBufferFrames);
    int ahead = (endSlot - playSlot + kDeviceBufferFrames) % kDeviceBufferFrames;
    if (ahead == 0) ahead = kDeviceBufferFrames;
    committed_ = std::max(committed_, played_ + ahead);
    service();
}

void RingDevice::service() {
    if (!stream_ || lostError_ != 0) return;
    const double now = clock_();
    if (running_ && (now - lastQueryTime_) * kSampleRate > double(lastQueued_ + kLateSlackFrames)) {
        // Longer since the last query than the device had frames for: it ran dry, whatever
        // it reports (a sound server may hold frames of its own, report a play position that
        // jumped, and skip what comes late). Start it afresh, as after an underrun, so that
        // it plays on from the first frame not yet sent.
        lastQueryTime_ = now;
        if (!recover(-EPIPE)) return;
    }
    long room = stream_->avail();
    if (room < 0) {
        if (!recover(room)) return;
        room = stream_->avail();
        if (room < 0) {
            if (room != -EAGAIN) lose(room);
            return;
        }
    }
    const std::int64_t queued = std::max<long>(0, stream_->bufferFrames() - room);
    played_ = std::max(played_, sent_ - queued);
    if (underrunPending_ && played_ > underrunMark_) {
        // The device plays again after the underrun: it was one, not the start of a loss.
        underruns_.fetch_add(1, std::memory_order_relaxed);
        underrunPending_ = false;
    }
    if (started_ && played_ == committed_) {
        // Played everything without reporting an underrun (a device that does not stop
        // when it runs dry): the same case as an underrun with nothing left to send.
        markUnderrun();
        commitSilentLap();
    }
    send(room);
    lastQueryTime_ = now;
    lastQueued_ = sent_ - played_;
    if (lostError_ == 0 && started_ && !running_ && sent_ - played_ >= startLevel_) {
        const int result = stream_->start();
        running_ = result == 0;
        if (result < 0 && result != -EPIPE && result != -ESTRPIPE && result != -EAGAIN) lose(result);
    }
}

void RingDevice::send(long room) {
    std::int64_t left = std::min<std::int64_t>(room, committed_ - sent_);
    while (left > 0) {
        const int slot = int(sent_ % kDeviceBufferFrames);
        const long chunk = long(std::min<std::int64_t>(left, kDeviceBufferFrames - slot));
        const long taken = stream_->write(ring_ + 2 * slot, chunk);
        if (taken < 0) {
            if (taken != -EAGAIN) recover(taken);  // loses the device on any other error
            return;
        }
        sent_ += taken;
        left -= taken;
        if (taken < chunk) return;
    }
}

bool RingDevice::recover(long error) {
    if (error != -EPIPE && error != -ESTRPIPE) {
        if (error != -EAGAIN) lose(error);
        return false;
    }
    running_ = false;
    if (const int result = stream_->recover(int(error)); result < 0) {
        lose(result);
        return false;
    }
    // The device's buffer is empty: all it was given has been played (or dropped).
    played_ = sent_;
    if (error == -EPIPE) markUnderrun();
    if (committed_ == sent_) commitSilentLap();
    return true;
}

void RingDevice::markUnderrun() {
    underrunPending_ = true;
    underrunMark_ = played_;
}

void RingDevice::lose(long error) {
    lostError_ = error;
    lostReason_ = stream_->describe(int(error));
    running_ = false;
    underrunPending_ = false;  // a server that goes away often looks like an underrun first
}

bool RingDevice::lost(std::string& reason) const {
    if (lostError_ == 0) return false;
    reason = lostReason_;
    return true;
}

void RingDevice::close() { stream_.reset(); }

bool RingDevice::reopen(std::string& error) {
    if (!opener_) {
        error = "cannot open " + name() + " again";
        return false;
    }
    stream_.reset();  // the old connection goes before a new one is made
    stream_ = opener_(error);
    if (!stream_) return false;
    startLevel_ = std::min<long>(stream_->bufferFrames(), kDeviceBufferFrames) / 2;
    lostError_ = 0;
    lostReason_.clear();
    running_ = false;
    lastQueued_ = 0;
    // What the old stream was given but had not played is sent again, from its first frame.
    sent_ = played_;
    if (committed_ == played_) commitSilentLap();
    service();
    return true;
}

std::string RingDevice::name() const {
    return name_.empty() ? AudioDevice::name() : "audio device \"" + name_ + "\"";
}

void RingDevice::commitSilentLap() {
    std::memset(ring_, 0, sizeof ring_);
    committed_ = played_ + kDeviceBufferFrames;
}

}  // namespace tessera
