// Command lines of the player and the tools: reading the arguments and writing the help.
#include "cli/options.h"

#include <algorithm>
#include <cstdlib>

namespace tessera::cli {
namespace {

// getopt_long reports an option by a code: its short name, or for a long-only option 256 and
// up by its place in the table.
constexpr int kLongOnlyCodes = 256;

bool isLongWord(const char* word) { return word[0] == '-' && word[1] == '-' && word[2] != '\0'; }

// " NAME" after an option that takes a value, "[=NAME]" when the value may be left out.
std::string valueWord(const Option& option) {
    return option.optionalValue ? std::string("[=") + option.value + "]" : std::string(" ") + option.value;
}

}  // namespace

ArgumentReader::ArgumentReader(std::span<const Option> options, int argc, char** argv)
    : options_(options), argc_(argc), argv_(argv) {
    // '+': stop at the first operand instead of moving the operands to the end (next() steps
    // over it and goes on), which also keeps POSIXLY_CORRECT out; ':': a missing value is
    // reported as ':' rather than '?'.
    shorts_ = "+:";
    for (std::size_t i = 0; i < options.size(); ++i) {
        const Option& entry = options[i];
        if (entry.shortName != 0) {
            shorts_ += entry.shortName;
            if (entry.value != nullptr) shorts_ += entry.optionalValue ? "::" : ":";
        }
        if (entry.longName != nullptr) {
            const int code = entry.shortName != 0 ? entry.shortName : kLongOnlyCodes + int(i);
            const int takes = entry.value == nullptr ? no_argument
                              : entry.optionalValue  ? optional_argument
                                                     : required_argument;
            longs_.push_back({entry.longName, takes, nullptr, code});
        }
    }
    longs_.push_back({nullptr, 0, nullptr, 0});
}

Argument ArgumentReader::found(Argument::Kind kind, int code, int at) const {
    Argument argument;
    argument.kind = kind;
    for (std::size_t i = 0; i < options_.size() && kind != Argument::Kind::UnknownOption; ++i) {
        const int own = options_[i].shortName != 0 ? options_[i].shortName : kLongOnlyCodes + int(i);
        if (own == code) argument.option = &options_[i];
    }
    // The option's word is the one getopt_long stood at when called: in a bundle ("-hj4") it
    // moves on only after the bundle's last option.
    const char* word = argv_[at];
    if (isLongWord(word)) {
        argument.word = word;
        argument.word = argument.word.substr(0, argument.word.find('='));
    } else {
        argument.word = std::string("-") + char(code);
    }
    return argument;
}

Argument ArgumentReader::next() {
    if (!started_) {
        started_ = true;
        optind = 0;  // a fresh scan, whatever a reader before this one left behind
        opterr = 0;  // the messages are the program's
    }
    while (true) {
        if (rest_ >= 0) {
            if (rest_ >= argc_) return {};
            Argument operand;
            operand.kind = Argument::Kind::Operand;
            operand.value = argv_[rest_++];
            return operand;
        }
        const int at = std::max(optind, 1);
        if (at >= argc_) return {};
        const int code = getopt_long(argc_, argv_, shorts_.c_str(), longs_.data(), nullptr);
        if (code == -1) {
            if (optind > at) {  // "--": every word after it is an operand
                rest_ = optind;
                continue;
            }
            if (optind >= argc_) return {};
            Argument operand;
            operand.kind = Argument::Kind::Operand;
            operand.value = argv_[optind++];
            return operand;
        }
        if (code == ':') return found(Argument::Kind::MissingValue, optopt, at);
        if (code == '?') {
            // A long option reports its own code when it was given a value it does not take,
            // and 0 when it is unknown or ambiguous.
            if (isLongWord(argv_[at]) && optopt != 0)
                return found(Argument::Kind::UnexpectedValue, optopt, at);
            return found(Argument::Kind::UnknownOption, optopt, at);
        }
        Argument option = found(Argument::Kind::Option, code, at);
        if (optarg != nullptr) option.value = optarg;
        return option;
    }
}

bool parseWhole(const std::string& text, long lo, long hi, long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

std::string optionTerm(const Option& option, bool shortColumn) {
    std::string term;
    if (option.shortName != 0) {
        term = std::string("-") + option.shortName;
        if (option.longName != nullptr) term += ", ";
    } else if (shortColumn && option.longName != nullptr) {
        term = "    ";
    }
    if (option.longName != nullptr) term += std::string("--") + option.longName;
    if (option.value != nullptr) term += valueWord(option);
    return term;
}

std::string synopsisWord(const Option& option) {
    std::string word =
        option.shortName != 0 ? std::string("-") + option.shortName : std::string("--") + option.longName;
    if (option.value != nullptr) word += valueWord(option);
    return option.required ? word : "[" + word + "]";
}

std::string wrap(std::string_view text, int indent, int first, int width) {
    std::string out;
    int column = first;
    bool lineHasWord = false;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        std::size_t from = 0;
        while (from < line.size()) {
            const std::size_t start = line.find_first_not_of(' ', from);
            if (start == std::string_view::npos) break;
            const std::size_t stop = std::min(line.find(' ', start), line.size());
            const std::string_view word = line.substr(start, stop - start);
            if (lineHasWord && column + 1 + int(word.size()) > width) {
                out += '\n';
                column = 0;
                lineHasWord = false;
            }
            if (!lineHasWord && column < indent) {
                out.append(std::size_t(indent - column), ' ');
                column = indent;
            } else if (lineHasWord) {
                out += ' ';
                ++column;
            }
            out += word;
            column += int(word.size());
            lineHasWord = true;
            from = stop;
        }
        out += '\n';
        column = 0;
        lineHasWord = false;
        if (end >= text.size()) break;
        at = end + 1;
    }
    return out;
}

std::string describedList(std::span<const std::pair<std::string, std::string>> entries, int indent) {
    std::size_t longest = 0;
    for (const auto& [term, description] : entries) longest = std::max(longest, term.size());
    const int column = indent + int(longest) + 2;
    std::string out;
    for (const auto& [term, description] : entries) {
        const std::string left = std::string(std::size_t(indent), ' ') + term;
        out += left + wrap(description, column, int(left.size()));
    }
    return out;
}

std::string optionList(std::span<const Option> options, int indent) {
    const bool shortColumn =
        std::any_of(options.begin(), options.end(), [](const Option& o) { return o.shortName != 0; });
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Option& option : options) entries.emplace_back(optionTerm(option, shortColumn), option.help);
    return describedList(entries, indent);
}

std::string synopsis(std::string_view program, std::span<const Option> options, std::string_view operands) {
    std::string line(program);
    if (std::any_of(options.begin(), options.end(), [](const Option& o) { return !o.required; }))
        line += " [OPTIONS]";
    if (!operands.empty()) line += " " + std::string(operands);
    for (const Option& option : options)
        if (option.required) line += " " + synopsisWord(option);
    return line;
}

std::string helpText(std::string_view program, std::span<const Option> options, std::string_view operands,
                     std::string_view introduction, std::string_view closing) {
    std::string text = "usage: " + synopsis(program, options, operands) + "\n";
    if (!introduction.empty()) text += wrap(introduction);
    text += "\n" + optionList(options);
    if (!closing.empty()) text += "\n" + wrap(closing);
    return text;
}

}  // namespace tessera::cli
