// The render tool's output formats: stereo at any output rate, 16-bit, 24-bit or 32-bit float,
// written through libsndfile chunk by chunk as it is rendered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/output_file.h"

typedef struct sf_private_tag SNDFILE;

namespace tessera {

enum class SoundFormat { Wav, Flac, Vorbis, Opus, Raw };

struct SoundFormatInfo {
    SoundFormat format;
    const char* name;        // for --format and messages
    const char* extensions;  // file name endings that choose it, space-separated
    bool needsSeek;          // its header is completed at the end: no pipes
    long long maxFrames;     // the most 16-bit frames its header can count
};

// The sample format of the stored values: the 16-bit values a device receives, or the float mix
// at unit scale (1.0 = 16-bit full scale) as 24-bit integers (truncated toward zero, saturated at
// full scale) or as 32-bit floats (kept as they are, above full scale too).
enum class SampleDepth { S16, S24, F32 };

// "16", "24" or "32f".
std::optional<SampleDepth> sampleDepthByName(std::string_view name);
const char* sampleDepthName(SampleDepth depth);
// Whether a format stores the depth: Vorbis and Opus take 16 bits only, FLAC no floats.
bool depthAllowed(SoundFormat format, SampleDepth depth);
// The most frames of this depth the format's header can count.
long long maxFrames(SoundFormat format, SampleDepth depth);

// The header of a WAV file whose length is not known when it starts (a pipe): the RIFF and data
// chunk sizes claim the most frames below 2 GiB, and readers stop at the end of the stream.
std::string streamedWavHeader(int rate, SampleDepth depth);

// Every format, in the order the help lists them.
const SoundFormatInfo* soundFormats(int& count);
std::optional<SoundFormat> soundFormatByName(std::string_view name);
// The format a file name's extension chooses (case ignored), if any.
std::optional<SoundFormat> soundFormatByExtension(std::string_view path);
const SoundFormatInfo& soundFormatInfo(SoundFormat format);
// Whether the libsndfile in use can write the format.
bool soundFormatAvailable(SoundFormat format);

// Writes interleaved stereo frames to an open output in one format. The samples are stored
// exactly (WAV, FLAC, raw: little-endian) or encoded (Vorbis, Opus). WAV into an output that
// cannot seek gets a streamed header (no tags). Errors are one line naming the output.
class SoundFileWriter {
public:
    SoundFileWriter() = default;
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;
    ~SoundFileWriter();

    // The title, when not empty, goes into the file's tags where the format has them.
    bool open(OutputFile& output, SoundFormat format, int rate, SampleDepth depth, const std::string& title,
              std::string& error);
    // 16-bit frames (S16).
    bool write(const std::int16_t* frames, long count, std::string& error);
    // Frames of the mix at unit scale (S24, F32).
    bool writeUnit(const float* frames, long count, std::string& error);
    // Samples the 24-bit conversion saturated so far.
    long long clipped() const { return clipped_; }
    // Completes the header; the output itself is committed by its owner afterwards.
    bool close(std::string& error);

private:
    SNDFILE* file_ = nullptr;
    std::string name_;
    SampleDepth depth_ = SampleDepth::S16;
    std::vector<int> wide_;  // 24-bit values in the top bits of an int, as libsndfile takes them
    long long clipped_ = 0;
};

}  // namespace tessera
