// The few calls of an ALSA-style playback stream that the ring device needs: a device buffer
// that takes frames in order, reports its free space, and stops when it runs dry.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace tessera {

// Results follow ALSA's habit: a count on success, a negative errno on failure; -EAGAIN when
// the buffer is full, -EPIPE after an underrun, -ESTRPIPE while suspended. Any other error
// (-EBADFD, -EIO, -ENODEV, a sound server gone...) means the stream is lost: it will not
// play again, and only a new stream can.
class PcmStream {
public:
    virtual ~PcmStream() = default;

    // Size of the device buffer in frames, as the device granted it.
    virtual long bufferFrames() const = 0;
    // Frames the device buffer can take now.
    virtual long avail() = 0;
    // Queues up to count interleaved stereo frames; returns how many were taken.
    virtual long write(const std::int16_t* frames, long count) = 0;
    // After -EPIPE or -ESTRPIPE: empties the buffer and makes the stream writable again,
    // stopped until start(). 0 or a negative errno.
    virtual int recover(int error) = 0;
    // Starts playing what is queued. 0 or a negative errno.
    virtual int start() = 0;
    // Stops at once and drops what is queued.
    virtual void drop() = 0;
    // Words for an error result of this stream.
    virtual std::string describe(int error) const { return std::strerror(-error); }
};

}  // namespace tessera
