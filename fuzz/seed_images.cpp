// Compiles song text files into song images for the fuzz corpus: seed_images OUT_DIR SONG...
// writes OUT_DIR/NAME.img for each SONG that compiles.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "song/song_text.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string out = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::uint8_t> image;
        std::string error;
        if (!tessera::compileSongText(text, path, image, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::string name = path.substr(path.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));
        std::ofstream(out + "/" + name + ".img", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    return 0;
}
