// The in-memory ring fed to a device stream; see ring_device.h for the time line.
#include "audio/ring_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessera {

RingDevice::RingDevice(std::unique_ptr<PcmStream> stream) : stream_(std::move(stream)) {
    startLevel_ = std::min<long>(stream_->bufferFrames(), kDeviceBufferFrames) / 2;
}

void RingDevice::start() {
    // A ring that nobody filled plays a lap of silence first, as a cleared one would.
    if (committed_ == played_) commitSilentLap();
    started_ = true;
    service();
}

void RingDevice::stop() {
    stream_->drop();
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
    long room = stream_->avail();
    if (room < 0) {
        if (!recover(room)) return;
        room = stream_->avail();
        if (room < 0) return;
    }
    const std::int64_t queued = std::max<long>(0, stream_->bufferFrames() - room);
    played_ = std::max(played_, sent_ - queued);
    if (started_ && played_ == committed_) {
        // Played everything without reporting an underrun (a device that does not stop
        // when it runs dry): the same case as an underrun with nothing left to send.
        underruns_.fetch_add(1, std::memory_order_relaxed);
        commitSilentLap();
    }
    send(room);
    if (started_ && !running_ && sent_ - played_ >= startLevel_) running_ = stream_->start() == 0;
}

void RingDevice::send(long room) {
    std::int64_t left = std::min<std::int64_t>(room, committed_ - sent_);
    while (left > 0) {
        const int slot = int(sent_ % kDeviceBufferFrames);
        const long chunk = long(std::min<std::int64_t>(left, kDeviceBufferFrames - slot));
        const long taken = stream_->write(ring_ + 2 * slot, chunk);
        if (taken < 0) {
            if (taken != -EAGAIN) recover(taken);
            return;
        }
        sent_ += taken;
        left -= taken;
        if (taken < chunk) return;
    }
}

bool RingDevice::recover(long error) {
    if (error == -EPIPE) underruns_.fetch_add(1, std::memory_order_relaxed);
    running_ = false;
    if (stream_->recover(int(error)) < 0) return false;
    // The device's buffer is empty: all it was given has been played (or dropped).
    played_ = sent_;
    if (committed_ == sent_) commitSilentLap();
    return true;
}

void RingDevice::commitSilentLap() {
    std::memset(ring_, 0, sizeof ring_);
    committed_ = played_ + kDeviceBufferFrames;
}

}  // namespace tessera
