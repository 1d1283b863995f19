// The device side of streaming output: a looping ring of PCM bytes that plays round and
// round, with a readable play position and writable regions behind it.
#pragma once

#include <cstdint>
#include <string>

namespace tessera {

// The ring every device offers: 12000 frames of 48 kHz, 16-bit stereo, a quarter of a second.
inline constexpr int kDeviceFrameBytes = 4;       // left then right, 16-bit little-endian
inline constexpr int kDeviceBufferBytes = 48000;  // 12000 frames
inline constexpr int kDeviceBufferFrames = kDeviceBufferBytes / kDeviceFrameBytes;

// One range of the ring opened for writing: the bytes up to the ring's end, and, when the
// range wraps, the rest from byte 0.
struct DeviceRegions {
    std::uint8_t* first = nullptr;
    int firstBytes = 0;
    std::uint8_t* second = nullptr;
    int secondBytes = 0;
};

// All calls come from one thread at a time: the main thread before streaming starts, then
// the streaming thread inside its passes. Only underruns() may be read from anywhere.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;

    // Size of the ring in bytes.
    virtual int bufferBytes() const = 0;
    // Starts looping playback from byte 0.
    virtual void start() = 0;
    // Stops playback; what was not yet heard is dropped.
    virtual void stop() = 0;
    // Byte position of the next byte to be played, 0..bufferBytes() - 1.
    virtual int playPosition() = 0;
    // Opens bytes [position, position + bytes) of the ring for writing, wrapping at its end.
    // False when nothing can be written; then unlock must not be called.
    virtual bool lock(int position, int bytes, DeviceRegions& regions) = 0;
    // Closes the regions of the last lock; what was written there is played in its turn.
    virtual void unlock(const DeviceRegions& regions) = 0;
    // Times the device ran dry and playback had to be restarted. Any thread.
    virtual std::uint64_t underruns() const { return 0; }

    // Losing the device: an error other than an underrun (the card removed, the sound
    // server gone). A lost device plays nothing and its play position stands still until
    // reopen() succeeds; then it plays on from the first frame it had not played.
    //
    // Whether the device is lost; if so, sets reason to words for the error.
    virtual bool lost(std::string& /*reason*/) const { return false; }
    // Releases what a lost device still holds (its connection to the server).
    virtual void close() {}
    // Opens a lost device again; false, with error set to one line, while it cannot be.
    virtual bool reopen(std::string& error) {
        error = "this device cannot be opened again";
        return false;
    }
    // How messages name the device, for example: audio device "default".
    virtual std::string name() const { return "the audio device"; }
};

}  // namespace tessera
