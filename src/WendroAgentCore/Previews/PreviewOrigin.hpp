#pragma once

// What a preview serves, the record of a held preview and the refusal texts of preview sharing.

#include "WendroProtocol/URL.hpp"
#include "WendroAgentCore/Previews/PreviewTunnelHandler.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

// A handler inside the daemon (the workspace channel). Origins with one key are the same origin.
struct InProcessOrigin {
    std::string key;
    PreviewHandlerFactory makeHandler;
    friend bool operator==(const InProcessOrigin& a, const InProcessOrigin& b) { return a.key == b.key; }
};

struct PreviewOrigin {
    // A server that already listens on this computer, at http://localhost:<port>.
    struct Port {
        std::int64_t port = 0;
        friend bool operator==(const Port&, const Port&) = default;
    };
    // A folder served read-only; `path` is absolute.
    struct Directory {
        std::string path;
        friend bool operator==(const Directory&, const Directory&) = default;
    };
    // A dev server the host starts: `command` in `cwd`, to listen on `port`; `path` goes in front
    // of the command's PATH.
    struct Command {
        std::string command;
        std::string cwd;
        std::int64_t port = 0;
        std::optional<std::string> path;
        friend bool operator==(const Command&, const Command&) = default;
    };

    std::variant<Port, Directory, Command, InProcessOrigin> value;

    static PreviewOrigin port(std::int64_t p) { return {Port{p}}; }
    static PreviewOrigin directory(std::string path) { return {Directory{std::move(path)}}; }
    static PreviewOrigin command(std::string command, std::string cwd, std::int64_t port,
                                 std::optional<std::string> path = std::nullopt) {
        return {Command{std::move(command), std::move(cwd), port, std::move(path)}};
    }
    static PreviewOrigin inProcess(InProcessOrigin origin) { return {std::move(origin)}; }

    friend bool operator==(const PreviewOrigin&, const PreviewOrigin&) = default;

    // "port:<p>" for a port and a command alike, "dir:<standardized path>", "inproc:<key>".
    std::string shareKey() const;
    // The port the origin is reached at, for port and command origins.
    std::optional<std::int64_t> servedPort() const;
};

// One shared preview as listed; its identity is previewId.
struct ActivePreview {
    std::string previewId;
    std::string taskId;
    std::string title;
    PreviewOrigin origin;
    std::chrono::system_clock::time_point expiresAt;
    bool connected = false;
    friend bool operator==(const ActivePreview&, const ActivePreview&) = default;
};

// A refusal or failure of preview sharing; its message is the complete sentence shown to the
// agent and the phone.
class PreviewError : public std::runtime_error {
public:
    explicit PreviewError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string description() const { return message_; }
    friend bool operator==(const PreviewError& a, const PreviewError& b) { return a.message_ == b.message_; }

private:
    std::string message_;
};

// "<scheme>://localhost:<port><path>" when the path begins with "/" and the URL still names
// localhost on that port; none otherwise, so a request path can never name another host.
std::optional<URL> localhostURL(std::string_view scheme, std::int64_t port, std::string_view path);

}  // namespace wendro
