// The tools' output file: what each kind of existing name becomes, and that nothing but the
// finished output is ever left in the folder; the sound format its name chooses.
#include "tools/common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/render/sound_file.h"

namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Whether the folder's file system makes unnamed files (O_TMPFILE).
bool makesUnnamedFiles(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class OutputFileTest : public testing::Test {
protected:
    std::string path(const std::string& name) const { return folder_.file(name); }
    tessera::testing_support::ScratchFolder folder_{"output_file"};
    const std::string dir_ = folder_.path();
};

// Each kind of thing that may stand under the output's name, and what writing "new" to it does.
TEST_F(OutputFileTest, EachKindOfExistingNameIsReplacedWrittenInPlaceOrRefused) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;  // puts the thing under the name
        bool ok;
        std::string error;                              // part of the one-line error
        std::function<void(const std::string&)> after;  // checks what stands there afterwards
    };
    const std::string victim = path("victim");
    const Case cases[] = {
        {"missing", [](const std::string&) {}, true, "", nullptr},
        {"old file", [](const std::string& p) { std::ofstream(p) << "old content, longer"; }, true, "",
         nullptr},
        {"link to a file",
         [&](const std::string& p) {
             std::ofstream(victim) << "old";
             fs::create_symlink(victim, p);
         },
         true, "",
         [&](const std::string& p) {
             EXPECT_TRUE(fs::is_symlink(p)) << "the link itself was replaced";
             EXPECT_EQ(slurp(victim), "new");
         }},
        {"link to nothing", [&](const std::string& p) { fs::create_symlink(path("nowhere"), p); }, false,
         "a symbolic link to a missing file",
         [&](const std::string&) { EXPECT_FALSE(fs::exists(path("nowhere"))); }},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, false, "a directory",
         [](const std::string& p) { EXPECT_TRUE(fs::is_directory(p)); }},
        {"folder missing", [](const std::string&) {}, false, "No such file or directory", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.name == "folder missing" ? path("no/such/out") : path("out");
        c.make(target);
        const std::set<std::string> before = entries(dir_);
        std::string error;
        tessera::OutputFile out;
        const bool ok = out.open(target, error) && out.write("new", 3, error) && out.commit(error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(slurp(target), "new");
        } else {
            EXPECT_THAT(error, testing::StartsWith(target + ": "));
            EXPECT_THAT(error, HasSubstr(c.error));
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
        if (c.after) c.after(target);
        std::set<std::string> expected = before;
        if (c.ok) expected.insert("out");
        EXPECT_EQ(entries(dir_), expected) << "a temporary file was left behind";
        fs::remove_all(dir_);
        fs::create_directory(dir_);
    }
}

TEST_F(OutputFileTest, ReplacedFileKeepsItsPermissionsOwnerAndGroupAndANewOneFollowsTheUmask) {
    std::ofstream(path("kept")) << "old";
    fs::permissions(path("kept"), fs::perms(0640));
    // Root writing over another user's file gives it back to that user.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path("kept").c_str(), 4321, 5432), 0);
    }
    std::string error;
    ASSERT_TRUE(tessera::writeOutputFile(path("kept"), "new", error)) << error;
    EXPECT_EQ(int(fs::status(path("kept")).permissions()), 0640);
    struct stat info {};
    ASSERT_EQ(::stat(path("kept").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, root ? 4321u : ::geteuid());
    EXPECT_EQ(info.st_gid, root ? 5432u : ::getegid());

    const mode_t previous = ::umask(027);
    ASSERT_TRUE(tessera::writeOutputFile(path("fresh"), "new", error)) << error;
    ::umask(previous);
    EXPECT_EQ(int(fs::status(path("fresh")).permissions()), 0640);
}

TEST_F(OutputFileTest, NothingIsLeftWhenTheOutputIsAbandonedOrCannotBeRenamed) {
    {
        std::ofstream(path("out")) << "old";
        std::string error;
        tessera::OutputFile out;
        ASSERT_TRUE(out.open(path("out"), error)) << error;
        ASSERT_TRUE(out.write("partial", 7, error)) << error;
        // Unnamed where the file system allows it, otherwise beside the output.
        EXPECT_EQ(entries(dir_).size(), makesUnnamedFiles(dir_) ? 1u : 2u);
    }  // abandoned without commit
    EXPECT_EQ(entries(dir_), std::set<std::string>{"out"});
    EXPECT_EQ(slurp(path("out")), "old");

    // The name turns into a folder while the output is written: the rename fails, the
    // temporary file goes, the folder stays.
    std::string error;
    tessera::OutputFile out;
    ASSERT_TRUE(out.open(path("late"), error)) << error;
    fs::create_directory(path("late"));
    std::ofstream(path("late/inside")) << "x";
    ASSERT_TRUE(out.write("new", 3, error));
    EXPECT_FALSE(out.commit(error));
    EXPECT_THAT(error, HasSubstr(path("late") + ": cannot write: "));
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"late", "out"}));
}

// A tool killed outright (SIGKILL: no handler runs) while writing leaves the folder as it was.
TEST_F(OutputFileTest, KilledWriterLeavesNothingBehind) {
    if (!makesUnnamedFiles(dir_)) GTEST_SKIP() << "this file system makes no unnamed files";
    std::ofstream(path("out")) << "old";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        tessera::OutputFile out;
        const bool ok = out.open(path("out"), error) && out.write("partial", 7, error);
        const char told = ok ? 'y' : 'n';
        if (::write(ready[1], &told, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char told = 0;
    EXPECT_EQ(::read(ready[0], &told, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(told, 'y');
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(entries(dir_), std::set<std::string>{"out"});
    EXPECT_EQ(slurp(path("out")), "old");
}

// A fifo is written in place: the reader gets the bytes and the fifo stays a fifo.
TEST_F(OutputFileTest, FifoIsWrittenInPlace) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = slurp(path("fifo")); });
    std::string error;
    const bool ok = tessera::writeOutputFile(path("fifo"), "through the fifo", error);
    reader.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(received, "through the fifo");
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
    EXPECT_EQ(entries(dir_), std::set<std::string>{"fifo"});
}

// A character device (a null device made in the test's own folder) stays a device.
TEST_F(OutputFileTest, CharacterDeviceIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    std::string error;
    EXPECT_TRUE(tessera::writeOutputFile(path("null"), "gone", error)) << error;
    EXPECT_TRUE(fs::is_character_file(path("null")));
    EXPECT_EQ(entries(dir_), std::set<std::string>{"null"});
}

// Another user's link planted under any name the output might pick is never followed: the
// temporary name is fresh and created exclusively.
TEST_F(OutputFileTest, PlantedLinksBesideTheOutputAreNeverFollowed) {
    std::ofstream(path("victim")) << "precious";
    for (const char* name : {"out.tmp", ".out.tmp", "out~"}) fs::create_symlink(path("victim"), path(name));
    std::string error;
    ASSERT_TRUE(tessera::writeOutputFile(path("out"), "new", error)) << error;
    EXPECT_EQ(slurp(path("victim")), "precious");
    EXPECT_EQ(slurp(path("out")), "new");
    EXPECT_EQ(entries(dir_).size(), 5u);
}

// The extension of the output's name chooses the format whatever its case; only the last
// dot of the file's own name counts.
TEST(OutputFormatByName, ExtensionChoosesTheFormatInAnyCase) {
    using tessera::SoundFormat;
    struct Case {
        const char* path;
        std::optional<SoundFormat> format;
    };
    const Case cases[] = {
        {"up.wav", SoundFormat::Wav},
        {"UP.WAV", SoundFormat::Wav},
        {"take.Wave", SoundFormat::Wav},
        {"x.flac", SoundFormat::Flac},
        {"x.Flac", SoundFormat::Flac},
        {"dir/x.FLAC", SoundFormat::Flac},
        {"mix.OGG", SoundFormat::Vorbis},
        {"mix.oGa", SoundFormat::Vorbis},
        {"voice.OPUS", SoundFormat::Opus},
        {"dump.PCM", SoundFormat::Raw},
        {"out.wav.txt", std::nullopt},
        {"out.WAV/take", std::nullopt},  // the dot is the folder's
        {".WAV", std::nullopt},          // a hidden file without an extension
        {"WAV", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tessera::soundFormatByExtension(c.path), c.format);
    }
}

}  // namespace
