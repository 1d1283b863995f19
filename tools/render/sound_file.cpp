// The render tool's output formats through libsndfile.
#include "tools/render/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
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

int sndfileFormat(SoundFormat format) {
    switch (format) {
    case SoundFormat::Wav: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case SoundFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case SoundFormat::Vorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case SoundFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case SoundFormat::Raw: return SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    return 0;
}

SF_INFO streamInfo(SoundFormat format) {
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 2;
    info.format = sndfileFormat(format);
    return info;
}

// libsndfile's message for the last failure, without its "System error : " prefix.
std::string failureText(SNDFILE* file) {
    std::string text = sf_strerror(file);
    if (text.starts_with("System error : ")) text.erase(0, 15);
    if (text.ends_with(".")) text.pop_back();
    return text;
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

bool soundFormatAvailable(SoundFormat format) {
    SF_INFO info = streamInfo(format);
    return sf_format_check(&info) != 0;
}

SoundFileWriter::~SoundFileWriter() {
    if (file_ != nullptr) sf_close(file_);
}

bool SoundFileWriter::open(OutputFile& output, SoundFormat format, const std::string& title,
                           std::string& error) {
    name_ = output.name();
    SF_INFO info = streamInfo(format);
    file_ = sf_open_fd(output.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        error = name_ + ": cannot write " + soundFormatInfo(format).name + ": " + failureText(nullptr);
        return false;
    }
    // Encoders take the title before the first samples.
    if (!title.empty()) sf_set_string(file_, SF_STR_TITLE, title.c_str());
    return true;
}

bool SoundFileWriter::write(const std::int16_t* frames, long count, std::string& error) {
    if (sf_writef_short(file_, frames, count) == count) return true;
    error = name_ + ": cannot write: " + failureText(file_);
    return false;
}

bool SoundFileWriter::close(std::string& error) {
    SNDFILE* file = file_;
    file_ = nullptr;
    const int status = sf_close(file);
    if (status == 0) return true;
    error = name_ + ": cannot write: " + sf_error_number(status);
    return false;
}

}  // namespace tessera
