// tessera-song as a user runs it: compile, dump, check, and the exit status of each
// kind of failure.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Both paths come from build-time macros joined to the string literal by adjacent-literal
// concatenation. SetUp fails every SongTool test when kTool is absent, and kSong is the song that
// several tests compile as known-good input.
const std::string kTool = TESSERA_BINARY_DIR "/tools/tessera-song";
const std::string kSong = TESSERA_SOURCE_DIR "/songs/tessera.song";

// status holds the tool's exit code, or -1 when the shell did not exit normally (for example, when
// it was killed by a signal), so a crash never matches an expected 0, 1 or 2.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string rather
// than an error, which the tests rely on when they compare files or check for emptiness.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Per process, since ctest may run several of these tests at once.
std::string scratch(const std::string& name) {
    // The same name within one process always names the same file, so each runTool call overwrites
    // the previous run's captures, and the cases of a loop reuse one song file.
    return testing::TempDir() + "song_tool_" + std::to_string(getpid()) + "_" + name;
}

// Runs the tool with the arguments (already quoted where needed) and collects its output;
// redirect is the shell redirection of standard output ("" for a scratch file).
ToolRun runTool(const std::string& args, std::string redirect = "") {
    // Standard output and error go to fixed scratch files, so the returned strings are copied out
    // by slurp before the next call overwrites those files.
    const std::string out = scratch("stdout"), err = scratch("stderr");
    if (redirect.empty()) redirect = ">" + out;
    // Truncating first matters when redirect sends standard output elsewhere, as with ">&-". The
    // file is then never written, and without this step run.out would hold the previous run's
    // output instead of "".
    std::ofstream(out, std::ios::trunc).close();
    // The command goes through the shell unquoted, so a path with spaces would split. Standard
    // input comes from /dev/null, so a command reading "-" ends at once instead of waiting on a
    // terminal.
    const int raw = std::system((kTool + " " + args + " " + redirect + " 2>" + err + " </dev/null").c_str());
    ToolRun run;
    // std::system returns a wait status. Only a normal exit yields a code here; anything else
    // becomes -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

class SongTool : public testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so a missing binary is reported once per test
    // with the build hint, instead of as a cascade of status mismatches.
    void SetUp() override {
        if (!std::ifstream(kTool).good())
            GTEST_FAIL() << kTool << " is not built (cmake --build the tessera-song target)";
    }
};

// The image compiled from the song is dumped to text and compiled again, and it must come back
// byte for byte, so dump keeps everything compile uses.
TEST_F(SongTool, CompileDumpCompileGivesTheSameImage) {
    const std::string image = scratch("first.img"), text = scratch("dumped.song"),
                      again = scratch("again.img");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + image).status, 0);
    const ToolRun dump = runTool("dump " + image);
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // compile reads the file.
    std::ofstream(text) << dump.out;
    ASSERT_EQ(runTool("compile " + text + " -o " + again).status, 0);
    // Without this check, two empty files from a compile that wrote nothing would pass the
    // equality below.
    EXPECT_FALSE(slurp(image).empty());
    EXPECT_EQ(slurp(again), slurp(image));
    // dump -o writes the same text to a file.
    ASSERT_EQ(runTool("dump " + image + " -o " + text).status, 0);
    EXPECT_EQ(slurp(text), dump.out);
}

// --cpp writes the compiled song as C++ source. Comparing it with the build's generated file
// catches a stale embedded song after songs/tessera.song changes.
TEST_F(SongTool, TheBuildEmbedsTheCompiledSong) {
    const std::string cpp = scratch("embedded.cpp");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + cpp + " --cpp").status, 0);
    const std::string source = slurp(cpp);
    EXPECT_THAT(source, HasSubstr("const std::uint8_t kEmbeddedSong[] = {"));
    EXPECT_THAT(source, HasSubstr("const std::size_t kEmbeddedSongSize = sizeof(kEmbeddedSong);"));
    EXPECT_TRUE(source == slurp(TESSERA_BINARY_DIR "/generated/embedded_song.cpp"))
        << "the generated embedded song differs from songs/tessera.song compiled now; rebuild";
}

// The expected figures fix the tick scale: "at 1" is tick 1 and "at 2" is tick 1501, so each 1/4
// note spans 375 ticks. Track 1's two notes therefore cover ticks 1..751, and 1501 ticks are
// reported as 2.001 s. Each track row gives the number, route channels, note-on, note-off and
// parameter counts, then the tick range. Track 18 has no route ("-") and only its pan change.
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
    // Channels 2 and 4 are described by their instruments. Channel 18 has no instrument line and
    // is reported as spectral-pure with parameter changes only.
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +2 +sine +notes\n"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +4 +noise +notes\n"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\n +18 +spectral-pure +parameter changes only\n"));
}

// The expected warnings are grouped by channel, not file order: channel 2's instrument setting,
// then its mid-song change, then channel 3. Channel 4 never plays and draws nothing. Channel 3's
// highpass-damping 128 draws nothing, while the same 128 on delay-left-feedback does. The change
// follows C4, so its tick 376 is the note's start at tick 1 plus 375 ticks.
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
    // Only lines mentioning "sound overflows" are kept, so any other warnings the tool prints for
    // this song do not affect the comparison.
    std::string unstable;  // the warnings about unstable settings, in their order
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("sound overflows") != std::string::npos) unstable += line + "\n";
    const std::string prefix = "tessera-song: " + song;
    EXPECT_EQ(
        unstable,
        prefix +
            ":1:12: warning: channel 2: byte 41 (lowpass-damping) 200: above 128 the channel's low-pass " +
            "filter is unstable; it falls silent when its sound overflows\n" + prefix +
            ":4:1: warning: channel 2: a parameter change at tick 376 sets byte 39 (highpass-damping) 129: " +
            "above 128 the channel's high-pass filter is unstable; it falls silent when its " +
            "sound overflows\n" + prefix +
            ":2:12: warning: channel 3: byte 47 (delay-left-feedback) 128: from 128 on the channel's left "
            "echo " +
            "never dies away; it falls silent when its sound overflows\n");
}

// Each warning about how a song sounds, alone: the channels a case does not use are defined
// as noise channels, which build no tables and play nothing. Warnings go to standard error
// after the summary and change the exit status only with --strict.
TEST_F(SongTool, CheckWarnsAboutSongsThatDoNotSoundAsWritten) {
    // These are settings under which a channel sounds. Each case appends one more setting after
    // them, and the expectations show that a repeated setting overrides the earlier one: the
    // trailing "gain 0" silences a channel given gain 40 here.
    const std::string sounding = " waveform sine gain 40 gate xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx lowpass 127";
    const auto rest = [](std::initializer_list<int> used) {
        std::string text;
        for (int c = 0; c < kChannels; ++c)
            if (std::find(used.begin(), used.end(), c) == used.end())
                text += "instrument " + std::to_string(c) + " waveform noise end\n";
        return text;
    };
    // Each case is one song with the exact standard error it must produce. An empty warnings list
    // means the tool must stay silent.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> warnings;  // each after "FILE"
    };
    // In "unset channels", the three channels without instrument lines are named as one range,
    // 11-13. In "events at tick 0", the warning counts two events for the notes placed at tick -5
    // and tick 0.
    const Case cases[] = {
        {"gain 0",
         "instrument 2" + sounding + " gain 0 end\ntrack 2 C4 end\n" + rest({2}),
         {":1:12: warning: channel 2 plays notes but cannot sound: gain 0 (-40 dB)"}},
        {"gain 0 raised while playing",
         "instrument 2" + sounding + " gain 0 end\ntrack 2 set gain 40 C4 end\n" + rest({2}),
         {}},
        {"gate all off",
         "instrument 3" + sounding + " gate ................................ end\ntrack 3 C4 end\n" +
             rest({3}),
         {":1:12: warning: channel 3 plays notes but cannot sound: the gate all off"}},
        {"low-pass 0",
         "instrument 4" + sounding + " lowpass 0 end\ntrack 4 C4 end\n" + rest({4}),
         {":1:12: warning: channel 4 plays notes but cannot sound: lowpass 0"}},
        {"spectral, bandwidth 0",
         "instrument 5" + sounding + " waveform spectral-saw semitone -1 fine -7 end\ntrack 5 C4 end\n" +
             rest({5}),
         {":1:12: warning: channel 5 plays notes but cannot sound: spectral-saw with bandwidth 0 (silent "
          "tables)"}},
        {"an unset channel with notes",
         rest({6}) + "track 6 C4 end\n",
         {":24:1: warning: channel 6 plays notes but cannot sound: gain 0 (-40 dB), the gate all off, "
          "lowpass 0, "
          "spectral-pure with bandwidth 0 (silent tables)",
          ":24:1: warning: channel 6: its spectral-pure tables sound 1.47 semitones above the notes "
          "(transposition +0.00); semitone -1 fine -7 puts them in tune",
          ": warning: unset channel 6 builds spectral tables at load, which slows it; give the ones the song "
          "does not play 'waveform 8', which builds nothing, like 'instrument 6 waveform 8 end'"}},
        {"spectral, not retuned",
         "instrument 7" + sounding + " waveform spectral-six bandwidth 60 octave 1 end\ntrack 7 C4 end\n" +
             rest({7}),
         {":1:12: warning: channel 7: its spectral-six tables sound 13.47 semitones above the notes "
          "(transposition +12.00); semitone -1 fine -7 puts them in tune"}},
        {"spectral, retuned an octave down",
         "instrument 8" + sounding +
             " waveform spectral-pure bandwidth 60 octave -1 semitone -1 fine -7 end\n" + "track 8 C4 end\n" +
             rest({8}),
         {}},
        {"unset channels",
         rest({9, 11, 12, 13}) + "instrument 9" + sounding + " end\ntrack 9 C4 end\n",
         {": warning: unset channels 11-13 build spectral tables at load, which slows it; give the ones the "
          "song does not play 'waveform 8', which builds nothing, like 'instrument 11-13 waveform 8 end'"}},
        {"an empty song", rest({}), {": warning: an empty song: it holds no events"}},
        {"events at tick 0",
         "instrument 10" + sounding + " end\ntrack 10\n  tick -5 C4 6t\n  tick 0 D4 1t end\n" + rest({10}),
         {":3:11: warning: track 10: 2 events at tick 0 or before, skipped when the song starts"}},
        // The compiler's own warnings come first, as the song is read.
        {"pan beyond full right",
         "instrument 11" + sounding + " pan 200 end\ntrack 11 C4 end\n" + rest({11}),
         {":1:91: warning: pan 200 lies beyond 0..128: 0 is full left, 128 full right; above 128 the left "
          "side's gain turns negative"}},
        {"notes routed nowhere",
         "instrument 12" + sounding + " end\ntrack 12 route none\n  C4 end\n" + rest({12}),
         {":3:3: warning: track 12 has notes but is routed to no channel (its route names none, and entry 0 "
          "is no channel): they play nothing; give it a route, like route 1"}},
    };
    for (const Case& c : cases) {
        const std::string song = scratch("warning.song");
        std::ofstream(song) << c.text;
        std::string expected;
        // Each warning carries the tool name and the song path before its position, so expected is
        // built from the same path the run uses.
        for (const std::string& warning : c.warnings) expected += "tessera-song: " + song + warning + "\n";
        const ToolRun run = runTool("check " + song);
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
        EXPECT_THAT(run.out, HasSubstr("valid song")) << c.what;
        EXPECT_EQ(run.err, expected) << c.what;
        // --strict turns any warning into status 2, while a song with no warnings still exits 0.
        EXPECT_EQ(runTool("check --strict " + song).status, c.warnings.empty() ? 0 : 2) << c.what;
    }
}

// "-" is standard input as the song and standard output as the output, in every command.
TEST_F(SongTool, DashReadsStandardInputAndWritesStandardOutput) {
    // piped is reused: first for the image written through standard output, then for the check
    // report.
    const std::string image = scratch("dash.img"), piped = scratch("piped.img"), text = scratch("dash.song");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + image).status, 0);
    // std::system is called directly because runTool always adds its own redirections. Here both
    // the song and the image travel through "-".
    ASSERT_EQ(std::system((kTool + " compile - -o - < " + kSong + " > " + piped).c_str()), 0);
    EXPECT_EQ(slurp(piped), slurp(image));
    ASSERT_EQ(std::system((kTool + " dump - -o " + text + " < " + image).c_str()), 0);
    EXPECT_EQ(slurp(text), runTool("dump " + image).out);
    ASSERT_EQ(
        std::system((kTool + " check - < " + image + " > " + piped + " 2> " + scratch("dash.err")).c_str()),
        0);
    // check accepts the compiled image on standard input and names it <stdin> in its report.
    EXPECT_THAT(slurp(piped), testing::StartsWith("<stdin>: valid song"));
    // Catches "-" being taken as a literal file name in the working directory.
    EXPECT_FALSE(std::ifstream("-").good()) << "a file named '-' was written";
}

// What reaches standard output counts only when it got there: a failed write (here to a
// closed descriptor, as with a full disk) is one line and status 1.
TEST_F(SongTool, AFailedWriteToStandardOutputIsStatus1) {
    // The ">&-" redirection below closes the tool's standard output, so every write to it fails.
    const std::string image = scratch("stdout.img");
    ASSERT_EQ(runTool("compile " + kSong + " -o " + image).status, 0);
    // A song that draws no warnings keeps standard error down to the single failure line that the
    // regex below requires.
    const std::string quiet = TESSERA_SOURCE_DIR "/songs/legato-lead.song";  // no warnings
    for (const std::string& args :
         {"check " + quiet, "dump " + image, std::string("--help"), "compile " + kSong + " -o -"}) {
        const ToolRun run = runTool(args, ">&-");
        EXPECT_EQ(run.status, 1) << args;
        // MatchesRegex must match the whole string, so this demands exactly one line.
        EXPECT_THAT(run.err, testing::MatchesRegex("tessera-song: [^\n]*\n")) << args;
    }
}

// Across these cases the statuses split three ways: 0 for success, 1 when a file cannot be opened,
// created, read or written, and 2 for usage errors and invalid input.
TEST_F(SongTool, ExitStatusSaysWhatWentWrong) {
    const std::string bad = scratch("bad.song"), image = scratch("bad_image.img");
    // Z9 is not a note. On the second song line it follows two spaces and "C4 1/4 ", so it starts
    // at column 10, hence the expected 2:10.
    std::ofstream(bad) << "track 1\n  C4 1/4 Z9\nend\n";
    const std::string empty = scratch("empty.song"), blank = scratch("blank.song");
    // A zero-byte file and a file holding only blank lines and a comment both count as an empty
    // song, unless --allow-empty is given.
    std::ofstream(empty).close();
    std::ofstream(blank) << "\n  // nothing but a comment\n\n";
    const std::string negative = scratch("negative.img");
    {
        auto bytes = testing_support::emptyImage();
        // Count entries are four bytes each from kCountOffset, and entry kTracks + 5 is named as
        // track 5's note-off count. Setting all four bytes to 0xFF reads as -1 in two's
        // complement, whatever the byte order.
        bytes[image::kCountOffset + 4 * (kTracks + 5)] = 0xFF;  // the note-off count of track 5: -1
        for (int b = 1; b < 4; ++b) bytes[image::kCountOffset + 4 * (kTracks + 5) + b] = 0xFF;
        std::ofstream(negative, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // 1827 zero bytes and one 'x' make the 1828-byte file that the expected message quotes.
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
    // HasSubstr with an empty string matches anything, so "" in a case leaves that stream
    // unchecked.
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.stdoutHas)) << c.args;
        EXPECT_THAT(run.err, HasSubstr(c.stderrHas)) << c.args;
    }
    // Both failing compile cases name never.img, and neither may leave it behind.
    EXPECT_FALSE(std::ifstream(scratch("never.img")).good()) << "an invalid song must leave no image behind";
}

// import writes song text that compiles to what check, compile and the other readers make of
// the MIDI file itself, says what it left out on standard error, and refuses what it cannot
// read with one line and status 2.
TEST_F(SongTool, ImportTurnsAMidiFileIntoSongText) {
    // One track: a piano note from 0 to 0.5 s, a modulation change, a note from 0.5 s to 1 s.
    const std::string track =
        std::string("MTrk\0\0\0\x13", 8) +
        std::string("\0\x90\x3c\x64\x60\x80\x3c\0\0\xb0\x01\x50\0\x90\x40\x50\x60\x40\0", 19) +
        std::string("\0\xff\x2f\0", 4);
    // The three MIDI files differ only in the byte taken from format, and all carry the same
    // single track.
    const auto midi = [&](int format) {
        return std::string("MThd\0\0\0\x06\0", 9) + char(format) + std::string("\0\x01\0\x60", 4) + track;
    };
    const std::string tune = scratch("tune.mid"), format3 = scratch("format3.mid"), cut = scratch("cut.mid");
    std::ofstream(tune, std::ios::binary) << midi(0);
    std::ofstream(format3, std::ios::binary) << midi(3);  // no such format
    // Keeping only the first 30 bytes ends the file inside the track chunk, which the tool must
    // reject as cut short.
    std::ofstream(cut, std::ios::binary) << midi(1).substr(0, 30);

    // import writes song text to standard output and reports the ignored controller change as the
    // only line on standard error.
    const ToolRun run = runTool("import " + tune);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "tessera-song: " + tune + ": warning: CC 1 modulation: 1 change ignored\n");
    EXPECT_THAT(run.out, HasSubstr("use grand-piano"));
    const std::string text = scratch("tune.song");
    ASSERT_EQ(runTool("import " + tune + " -o " + text).status, 0);
    EXPECT_EQ(slurp(text), run.out);
    const std::string fromText = scratch("from_text.img"), fromMidi = scratch("from_midi.img");
    ASSERT_EQ(runTool("compile " + text + " -o " + fromText).status, 0);
    // compile also takes the MIDI file directly, and its image must equal the one built from the
    // imported text, so import and the direct reader agree.
    ASSERT_EQ(runTool("compile " + tune + " -o " + fromMidi).status, 0);
    EXPECT_EQ(slurp(fromMidi), slurp(fromText));
    EXPECT_THAT(runTool("check " + tune).out, HasSubstr("2 note"));

    struct Refused {
        std::string args;
        int status;
        std::string says;
    };
    const Refused refused[] = {
        {"import " + format3, 2, format3 + ": not a Standard MIDI File (format 3)"},
        {"import " + cut, 2, cut + ": not a readable MIDI file: track 1 is cut short"},
        {"import " + kSong, 2, kSong + ": not a Standard MIDI File (no MThd header)"},
        {"import " + scratch("missing.mid"), 1, "cannot open"},
        {"check " + format3, 2, format3 + ": not a Standard MIDI File (format 3)"},
        {"import", 2, "import needs a MIDI file"},
    };
    for (const Refused& r : refused) {
        const ToolRun failed = runTool(r.args);
        EXPECT_EQ(failed.status, r.status) << r.args;
        EXPECT_THAT(failed.err, HasSubstr(r.says)) << r.args;
        // A refusal with status 2 must be exactly one line; bare "import" is left out of this
        // count.
        if (r.status == 2 && r.args != "import") {
            EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1)
                << r.args << ": " << failed.err;
        }
        // No refusal may put anything on standard output.
        EXPECT_EQ(failed.out, "") << r.args;
    }
}

}  // namespace
