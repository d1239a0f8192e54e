#pragma once
// What each first word of the command line accepts after it, checked before the command does
// anything: `--help`/`-h` anywhere asks for the command's usage; an option the command does not
// know, a missing value or a stray argument is a usage error that changes nothing.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct CommandSpec {
    std::string_view word;
    // The usage line after "用法：" and the lines that explain it (each ended by a newline).
    std::string_view usage;
    std::string_view details;
    std::vector<std::string_view> flags{};
    // Options followed by a value of their own ("--env NAME=VALUE").
    std::vector<std::string_view> valueOptions{};
    // Plain words after the command; the command itself judges how many and which.
    bool takesArguments = false;
    // False for the commands this build does not have yet.
    bool available = true;

    // "用法：" + usage, then the details.
    std::string helpText() const;
};

struct CommandOptions {
    bool help = false;
    std::set<std::string, std::less<>> flags;
    std::vector<std::pair<std::string, std::string>> values;  // in the order given
    std::vector<std::string> arguments;
    // The whole usage-error text (without the "wendro：" prefix) when the words do not fit.
    std::optional<std::string> usageError;

    bool has(std::string_view flag) const { return flags.count(flag) > 0; }

    static CommandOptions parse(const CommandSpec& spec, std::span<const std::string> words);
};

// Bad input of a command, without the "wendro：" prefix: what is wrong, then "用法：" and the usage.
std::string usageErrorText(std::string_view wrong, std::string_view usage);
// The words from `from` on, joined by single blanks, as a usage error quotes the extra ones.
std::string joinedFrom(const std::vector<std::string>& words, std::size_t from);

// Every first word the program knows, in the order of the help text.
const std::vector<CommandSpec>& commandSpecs();
const CommandSpec* findCommandSpec(std::string_view word);

}  // namespace wendro
