#pragma once

// The agent tool command line: `wendro share`, `link`, `preview`, `stop`, `list` and `mcp`, as
// parsed words (CLIParser) and as run in a tool process (CLIRunner) through an injected context,
// so tests run it with their own environment, writers and tools service.

#include "WendroConnectorKit/AgentEnvironment/AgentToolOffer.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroTools/ToolsClient.hpp"
#include "WendroTools/ToolsEnvironment.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace wendro {

struct CLICommand {
    // What `preview` shares. Scoped here: the preview manager has a PreviewTarget of its own, and
    // two classes of one name in one program break the one-definition rule.
    struct PreviewTarget {
        struct Port {
            std::int64_t port = 0;
            std::optional<std::string> command{};
            std::optional<std::string> cwd{};
            bool operator==(const Port&) const = default;
        };
        struct Directory {
            std::string path;
            bool operator==(const Directory&) const = default;
        };
        std::variant<Port, Directory> value;
        bool operator==(const PreviewTarget&) const = default;
    };
    struct Share {
        std::string path;
        std::optional<std::string> title;
        bool json = false;
        bool operator==(const Share&) const = default;
    };
    struct Link {
        std::string url;
        std::optional<std::string> title;
        bool json = false;
        bool operator==(const Link&) const = default;
    };
    struct Preview {
        PreviewTarget target;
        std::optional<std::string> title;
        bool json = false;
        bool operator==(const Preview&) const = default;
    };
    struct Stop {
        std::string id;
        bool json = false;
        bool operator==(const Stop&) const = default;
    };
    struct List {
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct MCP {
        bool operator==(const MCP&) const = default;
    };
    struct Help {
        bool operator==(const Help&) const = default;
    };
    struct Version {
        bool operator==(const Version&) const = default;
    };
    std::variant<Share, Link, Preview, Stop, List, MCP, Help, Version> value;
    bool operator==(const CLICommand&) const = default;
};

class CLIUsageError : public std::runtime_error {
public:
    explicit CLIUsageError(std::string messageValue) : std::runtime_error(messageValue), message(std::move(messageValue)) {}
    std::string message;
    bool operator==(const CLIUsageError& other) const { return message == other.message; }
};

struct CLIParser {
    enum class Option { title, json, port, dir, cmd, cwd };
    struct Options {
        std::map<Option, std::string> values;
        bool json = false;
        std::vector<std::string> positionals;
    };
    // Throws CLIUsageError.
    static CLICommand parse(const std::vector<std::string>& arguments);
    static Options parseOptions(const std::vector<std::string>& words, const std::string& command,
                                const std::vector<Option>& allowed);
};

struct CLIContext {
    ToolsVariables environment;
    std::string currentDirectory;
    std::string homeDirectory;
    std::string version;
    std::optional<std::string> build;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::shared_ptr<ToolsService>(const ToolsEnvironment&)> makeService;
    std::function<void(const std::string&)> standardOutput;
    std::function<void(const std::string&)> standardError;
    // A new stream of the lines of standard input, closed at its end.
    std::function<std::shared_ptr<Channel<std::string>>()> standardInputLines;
    // What the help text and the MCP server offer.
    AgentToolOffer offer = AgentToolOffer::thisHost();

    static CLIContext live(std::string version, std::optional<std::string> build);
    LocalContext localContext() const;
};

struct CLIRunner {
    // The help text, naming only what the host offers.
    static std::string usage(const AgentToolOffer& offer);
    static boost::asio::awaitable<std::int32_t> run(std::vector<std::string> arguments, CLIContext context);
    // Runs one tool command line to its end on a context of its own; the process's status.
    static std::int32_t runToCompletion(std::vector<std::string> arguments, CLIContext context);
};

}  // namespace wendro
