#include "WendroAgentCore/Worktrees/GitSafety.hpp"

#include "WendroAgentCore/Worktrees/WorkingChangesParsing.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace wendro {

namespace {

bool passable(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 33 && u <= 126 && c != '=';
    });
}

bool allPassable(const std::vector<std::string>& names) {
    return names.size() <= WorkingChangesParsing::maxFilterNames && std::all_of(names.begin(), names.end(), passable);
}

}  // namespace

const GitSafety::Arguments& GitSafety::commonOptions() {
    static const Arguments options{"-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "-c", "diff.external=",
                                   "-c", "color.ui=false",       "-c", "core.pager=cat",       "-c", "protocol.allow=never"};
    return options;
}

const GitSafety::Arguments& GitSafety::driverQuery() {
    static const Arguments query{"config", "-z", "--get-regexp", "^(filter|merge)\\."};
    return query;
}

std::optional<GitSafety::Drivers> GitSafety::drivers(std::string_view configOutput) {
    Drivers found{WorkingChangesParsing::driverNames(configOutput, "filter."),
                  {},
                  WorkingChangesParsing::driverNames(configOutput, "merge.")};
    if (!allPassable(found.filters) || !allPassable(found.merges)) return std::nullopt;
    // The last value of a key is the one git uses.
    std::map<std::string, bool> required;
    for (const auto& record : WorkingChangesParsing::splitNulRecords(configOutput)) {
        const auto newline = record.find('\n');
        const std::string key = record.substr(0, newline);
        if (!key.starts_with("filter.") || !key.ends_with(".required") || key.size() <= 16) continue;
        std::string value = newline == std::string::npos ? "true" : record.substr(newline + 1);
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        required[key.substr(7, key.size() - 16)] = value == "true" || value == "yes" || value == "on" || value == "1";
    }
    for (const auto& name : found.filters)
        if (auto it = required.find(name); it != required.end() && it->second) found.required.push_back(name);
    return found;
}

GitSafety::Arguments GitSafety::overrides(const Drivers& drivers) {
    Arguments arguments;
    for (const auto& name : drivers.filters) {
        for (auto& argument : WorkingChangesParsing::filterOverrideArguments(name)) arguments.push_back(std::move(argument));
        arguments.insert(arguments.end(), {"-c", "filter." + name + ".smudge="});
    }
    for (const auto& name : drivers.merges) arguments.insert(arguments.end(), {"-c", "merge." + name + ".driver=false"});
    return arguments;
}

std::vector<std::string> GitSafety::filtersSetBy(std::string_view attributes) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < attributes.size()) {
        const auto start = attributes.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(attributes.find_first_of(" \t\r\n", start), attributes.size());
        const std::string_view word = attributes.substr(start, end - start);
        if (word.starts_with("filter=") && word.size() > 7) {
            std::string name(word.substr(7));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
        at = end;
    }
    return names;
}

}  // namespace wendro
