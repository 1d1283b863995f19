// The render tool's output formats: 48 kHz 16-bit stereo written through libsndfile, chunk by
// chunk as it is rendered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/output_file.h"

typedef struct sf_private_tag SNDFILE;

namespace tessera {

enum class SoundFormat { Wav, Flac, Vorbis, Opus, Raw };

struct SoundFormatInfo {
    SoundFormat format;
    const char* name;        // for --format and messages
    const char* extensions;  // file name endings that choose it, space-separated
    bool needsSeek;          // its header is completed at the end: no pipes
    long long maxFrames;     // the most frames its header can count
};

// Every format, in the order the help lists them.
const SoundFormatInfo* soundFormats(int& count);
std::optional<SoundFormat> soundFormatByName(std::string_view name);
// The format a file name's extension chooses (case ignored), if any.
std::optional<SoundFormat> soundFormatByExtension(std::string_view path);
const SoundFormatInfo& soundFormatInfo(SoundFormat format);
// Whether the libsndfile in use can write the format.
bool soundFormatAvailable(SoundFormat format);

// Writes interleaved 16-bit stereo frames to an open output in one format. The samples are
// stored exactly (WAV, FLAC, raw: little-endian) or encoded (Vorbis, Opus). Errors are one line
// naming the output.
class SoundFileWriter {
public:
    SoundFileWriter() = default;
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;
    ~SoundFileWriter();

    // The title, when not empty, goes into the file's tags where the format has them.
    bool open(OutputFile& output, SoundFormat format, const std::string& title, std::string& error);
    bool write(const std::int16_t* frames, long count, std::string& error);
    // Completes the header; the output itself is committed by its owner afterwards.
    bool close(std::string& error);

private:
    SNDFILE* file_ = nullptr;
    std::string name_;
};

}  // namespace tessera
