// Bit-exact renders of the two reference songs: every 64-frame block's CRC-32 must match the
// checksums in tests/data/*.blocks. To regenerate after an intended change of the sound, render
// with `tessera-render --image tests/data/NAME.img --raw -o NAME.raw --frames N` and rewrite the
// list with one line per block: index, CRC-32 (hex) of its 256 bytes, peak |value|.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/synth.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

struct BlockSum {
    std::uint32_t crc;
    int peak;
};

std::vector<BlockSum> readBlocks(const std::string& path) {
    std::ifstream in(path);
    std::vector<BlockSum> blocks;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        long index;
        std::string crc;
        int peak;
        fields >> index >> crc >> peak;
        blocks.push_back({std::uint32_t(std::stoul(crc, nullptr, 16)), peak});
    }
    return blocks;
}

class ReferenceRender : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceRender, EveryBlockMatchesItsChecksum) {
    const std::string name = GetParam();
    const auto blocks = readBlocks(std::string(TESSERA_TEST_DATA) + "/" + name + ".blocks");
    ASSERT_FALSE(blocks.empty());
    auto synth = testing_support::loadedEngine(
        testing_support::readFile(std::string(TESSERA_TEST_DATA) + "/" + name + ".img"));
    const auto frames = testing_support::renderFrames(*synth, int(blocks.size()) * kBlockSize);

    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::uint8_t bytes[kBlockSize * 4];
        int peak = 0;
        for (int i = 0; i < kBlockSize * 2; ++i) {
            const std::int16_t v = frames[b * kBlockSize * 2 + std::size_t(i)];
            bytes[2 * i] = std::uint8_t(std::uint16_t(v) & 0xFF);
            bytes[2 * i + 1] = std::uint8_t(std::uint16_t(v) >> 8);
            peak = std::max(peak, std::abs(int(v)));
        }
        ASSERT_EQ(crc32(bytes, sizeof bytes), blocks[b].crc)
            << name << ": first difference in block " << b << " (" << double(b) * kBlockSize / kSampleRate
            << " s); reference peak " << blocks[b].peak << ", render peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, ReferenceRender, ::testing::Values("song-a", "song-b"));

}  // namespace
