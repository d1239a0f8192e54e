#pragma once

// What a tool process needs to reach its task's daemon: the loopback tool API, the task's bearer
// token and the tool command line's path, from the environment (optionally merged with the
// context pipe's record); and the process's folders, against which user paths are made absolute.

#include "WendroProtocol/URL.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace wendro {

using ToolsVariables = std::map<std::string, std::string>;

struct ToolsEnvironment {
    static constexpr std::string_view toolsURLKey = "WENDRO_TOOLS_URL";
    static constexpr std::string_view taskTokenKey = "WENDRO_TASK_TOKEN";
    static constexpr std::string_view cliKey = "WENDRO_CLI";
    static constexpr std::string_view contextPipeKey = "WENDRO_CONTEXT_PIPE";
    static const std::set<std::string, std::less<>>& contextKeys();

    URL toolsURL;
    std::string taskToken;
    std::optional<std::string> cliPath;

    bool operator==(const ToolsEnvironment&) const = default;

    // Throws ToolsError: missingEnvironment, or invalidToolsURL also for a URL that is not on this
    // computer's loopback (the token goes nowhere else).
    static ToolsEnvironment fromEnvironment(const ToolsVariables& environment);
    // At most the three context keys; throws ToolsError::missingEnvironment for any failure.
    static boost::asio::awaitable<ToolsVariables> readContextPipe(std::string path);
};

struct LocalContext {
    std::string currentDirectory;
    std::string homeDirectory;
    std::optional<std::string> path;  // the process's PATH

    bool operator==(const LocalContext&) const = default;

    // "~" and "~/…" against the home folder, relative paths against the working folder, then
    // normalised; nothing is looked up on disk.
    std::string resolve(std::string_view userPath) const;
    static std::string normalize(std::string_view absolutePath);
};

}  // namespace wendro
