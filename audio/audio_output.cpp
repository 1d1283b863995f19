// Streaming output: the pass that keeps the device ring filled behind its play position,
// and the thread that runs it.
#include "audio/audio_output.h"

#include <cstring>

#include "audio/alsa_device.h"

namespace tessera {

AudioOutput::~AudioOutput() {
    if (thread_.joinable()) {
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

void AudioOutput::open(std::unique_ptr<AudioDevice> device) {
    device_ = std::move(device);
    bufferBytes_ = device_->bufferBytes();
    writePos_.store(0);
}

void AudioOutput::startStreaming() {
    if (device_) {
        running_.store(true);
        clearBuffer();
        writePos_.store(0);
        thread_ = std::thread(&AudioOutput::streamLoop, this);
        wake();  // the first pass runs at once
    }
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
    fill_(context_, staging_, free / 2);
    writeChunk(write, free);
    writePos_.store((bufferBytes_ + write + free) % bufferBytes_, std::memory_order_relaxed);
}

void AudioOutput::writeChunk(int position, int count) {
    DeviceRegions regions;
    if (!device_->lock(position, count, regions)) return;
    const auto* source = reinterpret_cast<const std::uint8_t*>(staging_);
    std::memcpy(regions.first, source, std::size_t(regions.firstBytes));
    if (regions.second) {
        std::memcpy(regions.second, source + regions.firstBytes, std::size_t(regions.secondBytes));
    }
    device_->unlock(regions);
}

void AudioOutput::streamLoop() {
    device_->start();
    while (running_.load()) {
        runPass();
        std::unique_lock<std::mutex> waitLock(wakeMutex_);
        wakeSignal_.wait_for(waitLock, kWakePeriod, [this] { return wakePending_; });
        wakePending_ = false;
    }
    std::lock_guard<std::mutex> guard(lock);
    device_->stop();
}

void AudioOutput::wake() {
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        wakePending_ = true;
    }
    wakeSignal_.notify_one();
}

}  // namespace tessera
