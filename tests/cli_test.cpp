// The command-line reader and the help made from an option table: every GNU form of an option
// and of an operand, the problems with the word the user wrote, and the layout of the help.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/options.h"

using namespace tessera;

namespace {

enum : int { kStart = 256, kLoop, kSolo, kVersion };

constexpr cli::Option kOptions[] = {
    {'d', "device", "NAME", "the device"},
    {0, "start", "TIME", "where to start", kStart},
    {0, "loop", nullptr, "play again", kLoop},
    {0, "solo", "CH", "only these channels", kSolo},
    {'j', "threads", "N", "threads"},
    {'h', "help", nullptr, "show this help"},
    {0, "version", nullptr, "show the version", kVersion},
};

// What a reader makes of the words, one string per step: "d=hw:1" (an option by its long name,
// or its short one, and its value), "loop" (no value), "<song>" (an operand), "unknown -x",
// "missing --start", "unexpected --loop".
std::vector<std::string> readAll(std::initializer_list<const char*> words) {
    std::vector<std::string> storage{"tessera"};
    for (const char* word : words) storage.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> steps;
    cli::ArgumentReader reader(kOptions, int(storage.size()), argv.data());
    using Kind = cli::Argument::Kind;
    for (cli::Argument argument = reader.next(); argument.kind != Kind::End; argument = reader.next()) {
        const std::string name = argument.option == nullptr ? ""
                                 : argument.option->longName != nullptr
                                     ? argument.option->longName
                                     : std::string(1, argument.option->shortName);
        switch (argument.kind) {
        case Kind::Option:
            steps.push_back(name + (argument.option->value != nullptr ? "=" + argument.value : ""));
            break;
        case Kind::Operand: steps.push_back("<" + argument.value + ">"); break;
        case Kind::UnknownOption: steps.push_back("unknown " + argument.word); break;
        case Kind::MissingValue: steps.push_back("missing " + argument.word + " (" + name + ")"); break;
        case Kind::UnexpectedValue: steps.push_back("unexpected " + argument.word + " (" + name + ")"); break;
        case Kind::End: break;
        }
        if (steps.size() > 20) break;  // a reader that never ends
    }
    EXPECT_EQ(reader.next().kind, Kind::End) << "End, once reached, stays";
    return steps;
}

using Steps = std::vector<std::string>;

TEST(ArgumentReader, ReadsEveryGnuFormInTheOrderGiven) {
    struct Case {
        std::initializer_list<const char*> words;
        Steps steps;
    };
    const Case cases[] = {
        {{"-d", "hw:1", "song"}, {"device=hw:1", "<song>"}},
        {{"--device=hw:1"}, {"device=hw:1"}},
        {{"--device", "hw:1"}, {"device=hw:1"}},
        {{"-dhw:1"}, {"device=hw:1"}},
        {{"-hj4", "x"}, {"help", "threads=4", "<x>"}},
        {{"-hj", "4"}, {"help", "threads=4"}},
        // Operands stay where they stand between the options.
        {{"a", "--loop", "b", "-h"}, {"<a>", "loop", "<b>", "help"}},
        // "--" ends the options; "-" alone is an operand (standard input).
        {{"--loop", "--", "--help", "-", "-d"}, {"loop", "<--help>", "<->", "<-d>"}},
        {{"-"}, {"<->"}},
        {{"--"}, {}},
        {{""}, {"<>"}},
        // A value is the next word whatever it looks like; "=" may give an empty one.
        {{"-d", "--loop"}, {"device=--loop"}},
        {{"--start="}, {"start="}},
        {{"--start=a=b"}, {"start=a=b"}},
        // Long names may be shortened to any start that names one option.
        {{"--lo", "--vers", "--st", "9"}, {"loop", "version", "start=9"}},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const char* word : c.words) words += std::string(word) + " ";
        EXPECT_EQ(readAll(c.words), c.steps) << words;
    }
}

// A problem names the option as the user wrote it: a long one without its "=value", a short
// one by its letter alone, also inside a bundle and after a long option.
TEST(ArgumentReader, NamesTheWordOfEachProblem) {
    struct Case {
        std::initializer_list<const char*> words;
        Steps steps;
    };
    const Case cases[] = {
        {{"--bogus"}, {"unknown --bogus"}},
        {{"--bogus=1", "song"}, {"unknown --bogus", "<song>"}},
        {{"-x"}, {"unknown -x"}},
        {{"--loop", "-xq"}, {"loop", "unknown -x", "unknown -q"}},
        {{"-hx"}, {"help", "unknown -x"}},
        {{"--s"}, {"unknown --s"}},  // --start or --solo
        {{"--start"}, {"missing --start (start)"}},
        {{"--sta"}, {"missing --sta (start)"}},
        {{"--device"}, {"missing --device (device)"}},
        {{"-d"}, {"missing -d (device)"}},
        {{"-hd"}, {"help", "missing -d (device)"}},
        {{"--loop=yes"}, {"unexpected --loop (loop)"}},
        {{"--help=me"}, {"unexpected --help (help)"}},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const char* word : c.words) words += std::string(word) + " ";
        EXPECT_EQ(readAll(c.words), c.steps) << words;
    }
}

// getopt_long keeps its place in globals: a reader starts from the first word even after one
// that stopped inside a bundle, and POSIXLY_CORRECT does not stop it at the first operand.
TEST(ArgumentReader, StartsAfreshAndIgnoresPosixlyCorrect) {
    char program[] = "p", bundle[] = "-hj4";
    char* argv[] = {program, bundle, nullptr};
    cli::ArgumentReader first(kOptions, 2, argv);
    EXPECT_EQ(first.next().key(), 'h');  // left inside the bundle
    EXPECT_EQ(readAll({"-j2", "song"}), (Steps{"threads=2", "<song>"}));

    ::setenv("POSIXLY_CORRECT", "1", 1);
    const Steps steps = readAll({"song", "--loop", "-j", "3"});
    ::unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(steps, (Steps{"<song>", "loop", "threads=3"}));
}

TEST(HelpText, WrapsAtSpacesUnderAHangingIndent) {
    struct Case {
        const char* text;
        int indent, first, width;
        const char* wrapped;
    };
    const Case cases[] = {
        {"one two three", 0, 0, 9, "one two\nthree\n"},
        {"one two three", 4, 2, 11, "  one two\n    three\n"},  // from column 2, padded to 4
        {"one  two   three", 0, 0, 79, "one two three\n"},
        {"a verylongword b", 2, 0, 6, "  a\n  verylongword\n  b\n"},
        {"first\nsecond", 3, 0, 79, "   first\n   second\n"},
        {"para\n\nnext", 0, 0, 79, "para\n\nnext\n"},
        {"", 0, 0, 79, "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::wrap(c.text, c.indent, c.first, c.width), c.wrapped) << c.text;
}

TEST(HelpText, ListsTheOptionsInOneColumn) {
    const std::string list = cli::optionList(kOptions);
    EXPECT_EQ(list,
              "  -d, --device NAME  the device\n"
              "      --start TIME   where to start\n"
              "      --loop         play again\n"
              "      --solo CH      only these channels\n"
              "  -j, --threads N    threads\n"
              "  -h, --help         show this help\n"
              "      --version      show the version\n");
    // A short name anywhere in the table puts the long names in their own column; without any
    // they need no room for them.
    constexpr cli::Option kMixed[] = {{0, "cpp", nullptr, "C++"}, {'o', nullptr, "FILE", "output"}};
    EXPECT_EQ(cli::optionList(kMixed), "      --cpp  C++\n  -o FILE    output\n");
    constexpr cli::Option kOnlyLong[] = {{0, "cpp", nullptr, "C++"}, {0, "strict", nullptr, "warnings fail"}};
    EXPECT_EQ(cli::optionList(kOnlyLong), "  --cpp     C++\n  --strict  warnings fail\n");
}

// A long description goes on under its column, every line within the help's width.
TEST(HelpText, WrapsLongDescriptionsUnderTheirColumn) {
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word ";
    const cli::Option kLong[] = {{'s', "seconds", "S", words.c_str()}, {0, "x", nullptr, "x"}};
    const std::string list = cli::optionList(kLong);
    const std::size_t column = list.find("word");
    ASSERT_EQ(column, std::string("  -s, --seconds S  ").size());
    int lines = 0;
    for (std::size_t at = 0; at < list.size(); ++lines) {
        const std::size_t end = list.find('\n', at);
        const std::string line = list.substr(at, end - at);
        EXPECT_LE(line.size(), std::size_t(cli::kHelpWidth)) << line;
        if (lines > 0 && line.find("--x") == std::string::npos) {
            EXPECT_EQ(line.find_first_not_of(' '), column) << line;
        }
        at = end + 1;
    }
    EXPECT_GE(lines, 4);
}

TEST(HelpText, SynopsisShowsRequiredOptionsAfterTheOperands) {
    constexpr cli::Option kOutput{'o', "output", "OUT", "output", 0, true};
    constexpr cli::Option kRender[] = {kOutput, {'h', "help", nullptr, "help"}};
    EXPECT_EQ(cli::synopsis("tessera-render", kRender, "[SONG]"), "tessera-render [OPTIONS] [SONG] -o OUT");
    constexpr cli::Option kOnlyRequired[] = {kOutput};
    EXPECT_EQ(cli::synopsis("tool", kOnlyRequired, "IN"), "tool IN -o OUT");
    EXPECT_EQ(cli::synopsis("tool", kOptions, ""), "tool [OPTIONS]");

    EXPECT_EQ(cli::synopsisWord(kOutput.named("IMAGE", true)), "-o IMAGE");
    EXPECT_EQ(cli::synopsisWord(kOutput.named("TEXT", false)), "[-o TEXT]");
    EXPECT_EQ(cli::synopsisWord(kOptions[2]), "[--loop]");
    EXPECT_EQ(kOutput.named("TEXT", false).key(), 'o');
}

TEST(HelpText, HelpHasTheUsageTheTextsAndEveryOption) {
    const std::string help = cli::helpText("tessera", kOptions, "[SONG]", "Plays SONG.", "Exit status: 0.");
    EXPECT_THAT(help, testing::StartsWith("usage: tessera [OPTIONS] [SONG]\nPlays SONG.\n\n"));
    EXPECT_THAT(help, testing::HasSubstr(cli::optionList(kOptions)));
    EXPECT_THAT(help, testing::EndsWith("\n\nExit status: 0.\n"));
}

}  // namespace
