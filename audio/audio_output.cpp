// Streaming output: the pass that keeps the device ring filled behind its play position,
// and the thread that runs it.
#include "audio/audio_output.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/alsa_device.h"

namespace tessera {

namespace {

// Real-time scheduling for the calling thread, so that busy programs do not starve the sound:
// SCHED_FIFO at a modest priority, or at the highest the process's limit allows. False when
// neither is granted: the thread goes on at normal priority.
bool requestRealtimeScheduling() {
    // A modest fixed priority is asked for first; only if that is refused does the process's
    // RLIMIT_RTPRIO limit decide.
    constexpr int kPriority = 10;
    sched_param param{};
    param.sched_priority = kPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
    // A limit of 0 means no real-time priority is allowed at all. Otherwise the priority is capped
    // by the limit: a limit of 5 gives priority 5, and a limit of 95 still gives 10.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
    param.sched_priority = int(std::min<rlim_t>(limit.rlim_cur, kPriority));
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

AudioOutput::~AudioOutput() {
    if (thread_.joinable()) {
        // running_ is cleared before the wake, so the woken waitFor returns false and the loop
        // ends. The join waits for streamLoop to stop the device before the members go away.
        running_.store(false);
        wake();
        thread_.join();
    }
}

bool AudioOutput::open(std::string& error) {
    auto device = openAlsaDevice("default", error);
    if (!device) return false;
    open(std::move(device));
    return true;
}

// The ring size is cached once here, so every pass computes with this device's size. The write
// position restarts at byte 0, where playback starts.
void AudioOutput::open(std::unique_ptr<AudioDevice> device) {
    device_ = std::move(device);
    bufferBytes_ = device_->bufferBytes();
    writePos_.store(0);
}

void AudioOutput::startStreaming() {
    if (device_) {
        // running_ is set before the thread exists; otherwise the loop could see false and exit at
        // once. The buffer is cleared first, so the device starts playing silence.
        running_.store(true);
        clearBuffer();
        writePos_.store(0);
        thread_ = std::thread(&AudioOutput::streamLoop, this);
        wake();  // the first pass runs at once
    }
    // The thread may already be inside a pass, so the lock keeps the start callback from splitting
    // it.
    std::lock_guard<std::mutex> guard(lock);
    if (onStart_) onStart_(context_);
}

void AudioOutput::clearBuffer() {
    DeviceRegions regions;
    if (!device_->lock(0, bufferBytes_, regions)) return;
    std::memset(regions.first, 0, std::size_t(regions.firstBytes));
    if (regions.second) std::memset(regions.second, 0, std::size_t(regions.secondBytes));
    device_->unlock(regions);
}

void AudioOutput::runPass() {
    std::lock_guard<std::mutex> guard(lock);
    // Whole frames only: a position inside a frame counts from the frame's start.
    const int play = device_->playPosition() / kDeviceFrameBytes * kDeviceFrameBytes;
    const int write = writePos_.load(std::memory_order_relaxed);
    // Bytes the device has played since the last writing pass.
    const int free = (bufferBytes_ + play - write) % bufferBytes_;
    if (free < kMinPassBytes) return;
    // free counts bytes and fill_ counts 16-bit values, so 2000 bytes ask for 1000 values, which
    // is 500 frames.
    fill_(context_, staging_, free / 2);
    writeChunk(write, free);
    // The write position moves to the play position read above, even when writeChunk's lock was
    // refused.
    writePos_.store((bufferBytes_ + write + free) % bufferBytes_, std::memory_order_relaxed);
}

void AudioOutput::writeChunk(int position, int count) {
    DeviceRegions regions;
    if (!device_->lock(position, count, regions)) return;
    const auto* source = reinterpret_cast<const std::uint8_t*>(staging_);
    std::memcpy(regions.first, source, std::size_t(regions.firstBytes));
    if (regions.second) {
        // The second region continues in staging where the first one stopped, at offset
        // firstBytes.
        std::memcpy(regions.second, source + regions.firstBytes, std::size_t(regions.secondBytes));
    }
    device_->unlock(regions);
}

const char* AudioOutput::realtimeAdvice() {
    return "real-time priority refused: the sound may skip while the machine is busy. To grant it, "
           "an administrator adds the line '@audio - rtprio 95' to a file in /etc/security/limits.d "
           "and puts you in the audio group (then log in again)";
}

void AudioOutput::streamLoop() {
    realtimeRefused_.store(!requestRealtimeScheduling());
    {
        std::lock_guard<std::mutex> guard(lock);
        device_->start();
    }
    // This baseline keeps underruns counted before streaming started from being reported.
    underrunsTold_ = device_->underruns();
    while (running_.load()) {
        runPass();
        std::string reason;
        bool lost = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            lost = device_->lost(reason);
        }
        if (lost) {
            recoverLostDevice(reason);
            // The wait is skipped because recovery has already waited. After a reopen, the next
            // pass runs at once.
            continue;
        }
        noticeUnderruns();
        waitFor(kWakePeriod);
    }
    std::lock_guard<std::mutex> guard(lock);
    device_->stop();
}

bool AudioOutput::waitFor(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> waitLock(wakeMutex_);
    // The predicate returns early on a wake sent before the wait began, so no signal is lost.
    // Clearing the flag makes each wake end only one wait.
    wakeSignal_.wait_for(waitLock, period, [this] { return wakePending_; });
    wakePending_ = false;
    return running_.load();
}

void AudioOutput::noticeUnderruns() {
    const std::uint64_t count = device_->underruns();
    if (count == underrunsTold_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first report goes out at once. Later ones are held back within kNoticeGap, and the
    // counts skipped meanwhile appear in the next line's total.
    if (underrunsTold_ != 0 && now - underrunToldAt_ < kNoticeGap) return;
    underrunsTold_ = count;
    underrunToldAt_ = now;
    notice("audio underrun: the device ran dry and playback goes on (" + std::to_string(count) +
           (count == 1 ? " underrun" : " underruns") + " so far)");
}

void AudioOutput::recoverLostDevice(const std::string& reason) {
    lost_.store(true);
    {
        std::lock_guard<std::mutex> guard(lock);
        notice("lost " + device_->name() + ": " + reason + "; trying to open it again every " +
               std::to_string(reopenPeriod.count()) + " ms");
        device_->close();
    }
    // The loop gives up only when waitFor reports destruction; lost_ then stays true and
    // streamLoop's own check ends the thread.
    while (waitFor(reopenPeriod)) {
        std::string error;
        std::lock_guard<std::mutex> guard(lock);
        if (!device_->reopen(error)) continue;
        lost_.store(false);
        // The baseline is read again from the reopened device, so only underruns after the reopen
        // are reported.
        underrunsTold_ = device_->underruns();
        notice(device_->name() + " is back; the song goes on where it stopped");
        return;
    }
}

void AudioOutput::notice(const std::string& line) {
    if (notice_) notice_(noticeContext_, line.c_str());
}

void AudioOutput::wake() {
    {
        // The flag is set under wakeMutex_, so a waiter between its predicate check and its sleep
        // cannot miss it.
        std::lock_guard<std::mutex> guard(wakeMutex_);
        wakePending_ = true;
    }
    wakeSignal_.notify_one();
}

}  // namespace tessera
