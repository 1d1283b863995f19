// The render tool's output formats through libsndfile.
#include "tools/render/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>

#include "common/constants.h"

namespace tessera {
namespace {

// A WAV header counts its bytes in 32 bits; leave room for the header and a tag chunk.
constexpr long long kWavMaxFrames = (0xFFFFFFFFLL - 65536) / 4;
constexpr long long kFlacMaxFrames = (1LL << 36) - 1;  // the stream header's 36-bit count
constexpr long long kUnlimited = 1LL << 62;

constexpr SoundFormatInfo kFormats[] = {
    {SoundFormat::Wav, "wav", "wav wave", true, kWavMaxFrames},
    {SoundFormat::Flac, "flac", "flac", false, kFlacMaxFrames},
    {SoundFormat::Vorbis, "ogg", "ogg oga", false, kUnlimited},
    {SoundFormat::Opus, "opus", "opus", false, kUnlimited},
    {SoundFormat::Raw, "raw", "raw pcm s16", false, kUnlimited},
};

int bytesPerSample(SampleDepth depth) {
    return depth == SampleDepth::S16 ? 2 : depth == SampleDepth::S24 ? 3 : 4;
}

int sndfileSubformat(SampleDepth depth) {
    switch (depth) {
    case SampleDepth::S16: return SF_FORMAT_PCM_16;
    case SampleDepth::S24: return SF_FORMAT_PCM_24;
    case SampleDepth::F32: return SF_FORMAT_FLOAT;
    }
    return 0;
}

int sndfileFormat(SoundFormat format, SampleDepth depth) {
    switch (format) {
    case SoundFormat::Wav: return SF_FORMAT_WAV | sndfileSubformat(depth);
    case SoundFormat::Flac: return SF_FORMAT_FLAC | sndfileSubformat(depth);
    case SoundFormat::Vorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case SoundFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case SoundFormat::Raw: return SF_FORMAT_RAW | sndfileSubformat(depth) | SF_ENDIAN_LITTLE;
    }
    return 0;
}

SF_INFO streamInfo(SoundFormat format, int rate = kSampleRate, SampleDepth depth = SampleDepth::S16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = sndfileFormat(format, depth);
    return info;
}

void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out += char((value >> (8 * k)) & 0xFF);
}

// libsndfile's message for the last failure, without its "System error : " prefix.
std::string failureText(SNDFILE* file) {
    std::string text = sf_strerror(file);
    if (text.starts_with("System error : ")) text.erase(0, 15);
    if (text.ends_with(".")) text.pop_back();
    return text;
}

// Why a write or close failed: the system's own reason when a system call failed (a full
// disk, a file size limit), which the encoders' texts hide behind "Unspecified internal error"
// and the like; libsndfile's text otherwise. errno was cleared before the call.
std::string writeFailure(SNDFILE* file, int systemError) {
    if (systemError != 0) return std::strerror(systemError);
    return failureText(file);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

const SoundFormatInfo* soundFormats(int& count) {
    count = int(std::size(kFormats));
    return kFormats;
}

const SoundFormatInfo& soundFormatInfo(SoundFormat format) {
    return *std::find_if(std::begin(kFormats), std::end(kFormats),
                         [format](const SoundFormatInfo& f) { return f.format == format; });
}

std::optional<SoundFormat> soundFormatByName(std::string_view name) {
    const std::string wanted = lower(name);
    for (const SoundFormatInfo& f : kFormats) {
        std::istringstream names(std::string(f.name) + " " + f.extensions);
        for (std::string word; names >> word;)
            if (word == wanted) return f.format;
    }
    return std::nullopt;
}

std::optional<SoundFormat> soundFormatByExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string extension = lower(base.substr(dot + 1));
    for (const SoundFormatInfo& f : kFormats) {
        std::istringstream names(f.extensions);
        for (std::string word; names >> word;)
            if (word == extension) return f.format;
    }
    return std::nullopt;
}

std::optional<SampleDepth> sampleDepthByName(std::string_view name) {
    if (name == "16") return SampleDepth::S16;
    if (name == "24") return SampleDepth::S24;
    if (name == "32f") return SampleDepth::F32;
    return std::nullopt;
}

const char* sampleDepthName(SampleDepth depth) {
    return depth == SampleDepth::S16 ? "16" : depth == SampleDepth::S24 ? "24" : "32f";
}

bool depthAllowed(SoundFormat format, SampleDepth depth) {
    switch (format) {
    case SoundFormat::Vorbis:
    case SoundFormat::Opus: return depth == SampleDepth::S16;
    case SoundFormat::Flac: return depth != SampleDepth::F32;
    default: return true;
    }
}

long long maxFrames(SoundFormat format, SampleDepth depth) {
    if (format == SoundFormat::Wav) return (0xFFFFFFFFLL - 65536) / (2 * bytesPerSample(depth));
    return soundFormatInfo(format).maxFrames;
}

std::string streamedWavHeader(int rate, SampleDepth depth) {
    const int bytes = bytesPerSample(depth);
    const bool isFloat = depth == SampleDepth::F32;
    // The length is unknown: the sizes claim the most whole frames below 2 GiB (0x7FFFF000
    // bytes), which readers that take the sizes as signed numbers accept too; a reader stops
    // at the end of the stream.
    const std::uint32_t frameBytes = 2 * std::uint32_t(bytes);
    const std::uint32_t dataBytes = 0x7FFFF000u / frameBytes * frameBytes;
    const std::uint32_t fmtBytes = isFloat ? 18 : 16;  // a float format carries its (empty) extension size
    std::string header = "RIFF";
    putLittle(header, dataBytes + 20 + fmtBytes, 4);
    header += "WAVEfmt ";
    putLittle(header, fmtBytes, 4);
    putLittle(header, isFloat ? 3 : 1, 2);  // IEEE float or integer PCM
    putLittle(header, 2, 2);
    putLittle(header, std::uint32_t(rate), 4);
    putLittle(header, std::uint32_t(rate) * frameBytes, 4);
    putLittle(header, frameBytes, 2);
    putLittle(header, std::uint32_t(8 * bytes), 2);
    if (isFloat) putLittle(header, 0, 2);
    header += "data";
    putLittle(header, dataBytes, 4);
    return header;
}

bool soundFormatAvailable(SoundFormat format) {
    SF_INFO info = streamInfo(format);
    return sf_format_check(&info) != 0;
}

SoundFileWriter::~SoundFileWriter() {
    if (file_ != nullptr) sf_close(file_);
}

bool SoundFileWriter::open(OutputFile& output, SoundFormat format, int rate, SampleDepth depth,
                           const std::string& title, std::string& error) {
    name_ = output.name();
    depth_ = depth;
    SF_INFO info = streamInfo(format, rate, depth);
    // A FLAC stream's header holds its length and checksum, written last by seeking back to
    // the start: into a pipe they would be missing and the decoder's check would fail.
    if (format == SoundFormat::Flac && !output.seekable()) {
        error =
            name_ + ": FLAC needs a file (its header is completed at the end); into a pipe, use wav or ogg";
        return false;
    }
    // libsndfile completes a WAV header at the end; into a pipe the header goes first, with
    // the length unknown, and the samples follow as raw little-endian values.
    const bool streamedWav = format == SoundFormat::Wav && !output.seekable();
    if (streamedWav) {
        const std::string header = streamedWavHeader(rate, depth);
        if (!output.write(header.data(), header.size(), error)) return false;
        info = streamInfo(SoundFormat::Raw, rate, depth);
    }
    file_ = sf_open_fd(output.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        error = name_ + ": cannot write " + soundFormatInfo(format).name + ": " + failureText(nullptr);
        return false;
    }
    // Encoders take the title before the first samples.
    if (!title.empty() && !streamedWav) sf_set_string(file_, SF_STR_TITLE, title.c_str());
    return true;
}

bool SoundFileWriter::write(const std::int16_t* frames, long count, std::string& error) {
    errno = 0;
    if (sf_writef_short(file_, frames, count) == count) return true;
    error = name_ + ": cannot write: " + writeFailure(file_, errno);
    return false;
}

bool SoundFileWriter::writeUnit(const float* frames, long count, std::string& error) {
    sf_count_t written = 0;
    errno = 0;
    if (depth_ == SampleDepth::F32) {
        written = sf_writef_float(file_, frames, count);
    } else {
        // 1.0 is 2^23 at 24 bits; libsndfile takes the value in the top 24 bits of an int.
        wide_.resize(std::size_t(2 * count));
        for (std::size_t i = 0; i < wide_.size(); ++i) {
            double value = double(frames[i]) * 8388608.0;
            if (value >= 8388608.0 || value <= -8388609.0) {
                ++clipped_;
                value = value > 0.0 ? 8388607.0 : -8388608.0;
            }
            wide_[i] = int(std::uint32_t(int(value)) << 8);
        }
        written = sf_writef_int(file_, wide_.data(), count);
    }
    if (written == count) return true;
    error = name_ + ": cannot write: " + writeFailure(file_, errno);
    return false;
}

bool SoundFileWriter::close(std::string& error) {
    SNDFILE* file = file_;
    file_ = nullptr;
    errno = 0;
    const int status = sf_close(file);
    if (status == 0) return true;
    error = name_ + ": cannot write: " + (errno != 0 ? std::strerror(errno) : sf_error_number(status));
    return false;
}

}  // namespace tessera
