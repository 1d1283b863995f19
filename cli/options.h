// Command lines of the player and the tools: one table per program names each option, the name
// of its value and what it does; the same table drives the reading of the arguments and the
// help text, so that an option and its help cannot drift apart.
#pragma once

#include <getopt.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::cli {

// The width of the help text: every line fits a terminal of 80 columns.
inline constexpr int kHelpWidth = 79;

struct Option {
    char shortName = 0;              // 'o' for -o; 0: none
    const char* longName = nullptr;  // "output" for --output; nullptr: none
    const char* value = nullptr;     // the name of its value in the help ("OUT"); nullptr: takes none
    const char* help = "";           // what it does: one paragraph, wrapped in the help ('\n' breaks)
    int id = 0;                      // what the reader reports; 0: the short name
    bool required = false;           // a synopsis shows it without brackets ("-o IMAGE")
    bool optionalValue = false;      // the value may be left out; given, it is attached ("--opt=V")

    constexpr int key() const { return id != 0 ? id : shortName; }
    // The same option under another value name, for a synopsis that says what the value is.
    constexpr Option named(const char* valueName, bool isRequired) const {
        Option copy = *this;
        copy.value = valueName;
        copy.required = isRequired;
        return copy;
    }
};

// One step through the arguments.
struct Argument {
    enum class Kind {
        End,              // no arguments left
        Option,           // an option of the table, with its value when it takes one
        Operand,          // a word that is not an option (a file name, "-")
        UnknownOption,    // not in the table, or an abbreviation of more than one long option
        MissingValue,     // an option that takes a value was the last word
        UnexpectedValue,  // "--name=value" for an option that takes none
    };
    Kind kind = Kind::End;
    const cli::Option* option = nullptr;  // the table's entry (Option, MissingValue, UnexpectedValue)
    std::string value;                    // the option's value, or the operand
    std::string word;                     // the option as written: "--name" (without "=value") or "-x"

    int key() const { return option != nullptr ? option->key() : 0; }
};

// Reads arguments the GNU way: options and operands in any order, long options with "=value"
// or the next word as their value and abbreviated to any unambiguous start, short ones bundled
// ("-hj4") and with the value attached ("-ofile"), "-" an operand, "--" the end of the options.
// POSIXLY_CORRECT changes nothing. argv[0] is the program's (or the command's) name and is
// skipped. getopt_long does the reading, and getopt_long keeps its state in globals: one reader
// at a time, on the main thread; a new reader starts a fresh scan.
class ArgumentReader {
public:
    ArgumentReader(std::span<const Option> options, int argc, char** argv);

    // The next option or operand, in the order they were given; End once all are read, and
    // for ever after.
    Argument next();

private:
    Argument found(Argument::Kind kind, int code, int at) const;

    std::span<const Option> options_;
    int argc_;
    char** argv_;
    std::string shorts_;
    std::vector<::option> longs_;
    bool started_ = false;
    int rest_ = -1;  // after "--": the index of the next operand
};

// The option as the help lists it: "-d, --device NAME", "    --start TIME" (long names in one
// column when the table has short names), "-o IMAGE".
std::string optionTerm(const Option& option, bool shortColumn);

// The option as a synopsis shows it: "-o IMAGE", "[--cpp]" (brackets unless required).
std::string synopsisWord(const Option& option);

// Text wrapped at spaces into lines of at most `width` columns, every line indented to
// `indent`; the caller has already written `first` columns of the first line (a term before its
// description), and a word longer than a line stands alone on its own. A '\n' in the text starts
// a new line; an empty line stays empty.
std::string wrap(std::string_view text, int indent = 0, int first = 0, int width = kHelpWidth);

// Terms and their descriptions, one entry a line (or more when wrapped), the descriptions in
// one column two spaces after the longest term.
std::string describedList(std::span<const std::pair<std::string, std::string>> entries, int indent = 2);

// The options of a table as the help lists them.
std::string optionList(std::span<const Option> options, int indent = 2);

// "tessera-render [OPTIONS] [SONG] -o OUT": the program, "[OPTIONS]" when it has an option that
// is not required, its operands, then each required option.
std::string synopsis(std::string_view program, std::span<const Option> options, std::string_view operands);

// A whole decimal number of at most nine digits in [lo, hi], nothing else (no sign, no space).
bool parseWhole(const std::string& text, long lo, long hi, long& value);

// The whole help: "usage: " and the synopsis, the introduction, the options, the closing text
// (both wrapped, each line of them a paragraph).
std::string helpText(std::string_view program, std::span<const Option> options, std::string_view operands,
                     std::string_view introduction, std::string_view closing);

}  // namespace tessera::cli
