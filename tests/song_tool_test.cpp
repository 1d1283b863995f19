// tessera-song as a user runs it: compile, dump, check, and the exit status of each
// kind of failure.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "song/song_image.h"
#include "support/test_support.h"

using namespace tessera;

namespace {

using testing::HasSubstr;

const std::string kTool = TESSERA_BINARY_DIR "/tools/tessera-song";
const std::string kSong = TESSERA_SOURCE_DIR "/songs/tessera.song";

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Per process, since ctest may run several of these tests at once.
std::string scratch(const std::string& name) {
    return testing::TempDir() + "song_tool_" + std::to_string(getpid()) + "_" + name;
}

// Runs the tool with the arguments (already quoted where needed) and collects its output;
// redirect is the shell redirection of standard output ("" for a scratch file).
ToolRun runTool(const std::string& args, std::string redirect = "") {
    const std::string out = scratch("stdout"), err = scratch("stderr");
    if (redirect.empty()) redirect = ">" + out;
    std::ofstream(out, std::ios::trunc).close();
    const int raw = std::system((kTool + " " + args + " " + redirect + " 2>" + err + " </dev/null").c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

class SongTool : public testing::Test {
protected:
    void SetUp() override {
        if (!std::ifstream(kTool).good())
            GTEST_FAIL() << kTool << " is not built (cmake --build the tessera-song target)";
    }
};

TEST_F(SongTool, CompileDumpCompileGivesTheSameImage) {
    const std::string image = scratch("first.img"), text = scratch("dumped.song"),
                      again = scratch("again.img");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + image).status, 0);
    const ToolRun dump = runTool("dump " + image);
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::ofstream(text) << dump.out;
    ASSERT_EQ(runTool("compile " + text + " -o " + again).status, 0);
    EXPECT_FALSE(slurp(image).empty());
    EXPECT_EQ(slurp(again), slurp(image));
    // dump -o writes the same text to a file.
    ASSERT_EQ(runTool("dump " + image + " -o " + text).status, 0);
    EXPECT_EQ(slurp(text), dump.out);
}

TEST_F(SongTool, TheBuildEmbedsTheCompiledSong) {
    const std::string cpp = scratch("embedded.cpp");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + cpp + " --cpp").status, 0);
    const std::string source = slurp(cpp);
    EXPECT_THAT(source, HasSubstr("const std::uint8_t kEmbeddedSong[] = {"));
    EXPECT_THAT(source, HasSubstr("const std::size_t kEmbeddedSongSize = sizeof(kEmbeddedSong);"));
    EXPECT_TRUE(source == slurp(TESSERA_BINARY_DIR "/generated/embedded_song.cpp"))
        << "the generated embedded song differs from songs/tessera.song compiled now; rebuild";
}

TEST_F(SongTool, CheckSummarisesTracksEventsLengthAndChannels) {
    const std::string song = scratch("check.song");
    std::ofstream(song) << "instrument 2 waveform sine end\ninstrument 4 waveform noise end\n"
                           "track 1 route 2 4 at 1 C4 1/4 D4 1/4 end\n"
                           "track 18 at 2 set pan 64 end\n";
    const ToolRun run = runTool("check " + song);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("valid song"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +1 +2,4 +2 +2 +0 +1\\.\\.751\n"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +18 +- +0 +0 +1 +1501\\.\\.1501\n"));
    EXPECT_THAT(run.out, HasSubstr("2 tracks with events; 2 note-on, 2 note-off, 1 parameter events"));
    EXPECT_THAT(run.out, HasSubstr("length: 2.001 s (1501 ticks"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +2 +sine +notes\n"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +4 +noise +notes\n"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +18 +spectral-pure +parameter changes only\n"));
}

TEST_F(SongTool, CheckWarnsAboutSettingsThatMakeAChannelUnstable) {
    const std::string song = scratch("unstable.song");
    std::ofstream(song) << "instrument 2 lowpass-damping 200 end\n"
                           "instrument 3 delay-left-feedback 128 highpass-damping 128 end\n"
                           "instrument 4 highpass-damping 255 end\n"  // never plays
                           "track 2 C4 set highpass-damping 129 end\n"
                           "track 3 C4 end\n";
    const ToolRun run = runTool("check " + song);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("valid song"));
    const std::string prefix = "tessera-song: " + song + ": warning: ";
    EXPECT_EQ(run.err,
              prefix + "channel 2: byte 41 (lowpass-damping) 200: above 128 the channel's low-pass " +
                  "filter is unstable; it falls silent when its sound overflows\n" + prefix +
                  "channel 2: a parameter change at tick 376 sets byte 39 (highpass-damping) 129: " +
                  "above 128 the channel's high-pass filter is unstable; it falls silent when its " +
                  "sound overflows\n" + prefix +
                  "channel 3: byte 47 (delay-left-feedback) 128: from 128 on the channel's left echo " +
                  "never dies away; it falls silent when its sound overflows\n");
}

// What reaches standard output counts only when it got there: a failed write (here to a
// closed descriptor, as with a full disk) is one line and status 1.
TEST_F(SongTool, AFailedWriteToStandardOutputIsStatus1) {
    const std::string image = scratch("stdout.img");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + image).status, 0);
    for (const std::string& args :
         {"check " + kSong, "dump " + image, std::string("--help"), "compile " + kSong + " -o -"}) {
        const ToolRun run = runTool(args, ">&-");
        EXPECT_EQ(run.status, 1) << args;
        EXPECT_THAT(run.err, testing::MatchesRegex("tessera-song: [^\n]*\n")) << args;
    }
}

TEST_F(SongTool, ExitStatusSaysWhatWentWrong) {
    const std::string bad = scratch("bad.song"), image = scratch("bad_image.img");
    std::ofstream(bad) << "track 1\n  C4 1/4 Z9\nend\n";
    const std::string empty = scratch("empty.song"), blank = scratch("blank.song");
    std::ofstream(empty).close();
    std::ofstream(blank) << "\n  // nothing but a comment\n\n";
    const std::string negative = scratch("negative.img");
    {
        auto bytes = testing_support::emptyImage();
        bytes[image::kCountOffset + 4 * (kTracks + 5)] = 0xFF;  // the note-off count of track 5: -1
        for (int b = 1; b < 4; ++b) bytes[image::kCountOffset + 4 * (kTracks + 5) + b] = 0xFF;
        std::ofstream(negative, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::ofstream(image, std::ios::binary) << std::string(1827, '\0') << 'x';
    const std::string folder = scratch("folder");
    ::mkdir(folder.c_str(), 0700);
    struct Case {
        std::string args;
        int status;
        std::string stdoutHas;
        std::string stderrHas;
    };
    const Case cases[] = {
        {"--help", 0, "usage: tessera-song compile SONG -o IMAGE", ""},
        {"--version", 0, "tessera-song ", ""},
        {"", 2, "", "no command given"},
        {"play " + kSong, 2, "", "unknown command 'play'"},
        {"compile " + kSong, 2, "", "compile needs an output file: -o IMAGE"},
        {"compile " + kSong + " -o", 2, "", "-o needs a file name"},
        {"check", 2, "", "check takes one song file"},
        {"compile " + bad + " -o " + scratch("never.img"), 2, "", bad + ":2:10: error: expected a note"},
        {"check " + image, 2, "", image + ": not a valid song image: the image is 1828 bytes long"},
        {"dump " + scratch("missing.img"), 1, "", "cannot open"},
        {"compile " + kSong + " -o " + scratch("no/such/dir.img"), 1, "", "cannot create"},
        {"check " + folder, 1, "", folder + ": cannot read: Is a directory\n"},
        {"check " + empty, 2, "", empty + ": empty song\n"},
        {"check " + blank, 2, "", blank + ": empty song\n"},
        {"compile " + blank + " -o " + scratch("never.img"), 2, "", blank + ": empty song\n"},
        {"check " + blank + " --allow-empty", 0, "valid song", ""},
        {"dump --allow-empty " + empty, 0, "// Song text written by tessera-song dump", ""},
        {"check " + negative, 0, "valid song",
         "warning: the note-off count of track 5 is -1, read as an empty list"},
        {"compile " + kSong + " -o " + folder, 1, "", folder + ": cannot write: a directory\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.stdoutHas)) << c.args;
        EXPECT_THAT(run.err, HasSubstr(c.stderrHas)) << c.args;
    }
    EXPECT_FALSE(std::ifstream(scratch("never.img")).good()) << "an invalid song must leave no image behind";
}

}  // namespace
