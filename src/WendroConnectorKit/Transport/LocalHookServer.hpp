#pragma once

#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Transport/HookTransport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

std::string HTTPReasonPhrase(int status);

// The host's loopback HTTP server for hook scripts, the tool API and local bridges: one POST request
// per connection, an optional shared secret, and replies given at once or held until resolved.
class LocalHookServer : public std::enable_shared_from_this<LocalHookServer> {
public:
    using ReceivedChunk = HookReceivedChunk;

    struct Request {
        std::string method;                          // upper-cased
        std::string target;                          // as sent
        std::string path;                            // target before the first "?"
        std::map<std::string, std::string> headers;  // lower-cased names
        std::string body;

        std::optional<std::string> header(std::string_view name) const;
        std::string bodyText() const;
    };

    struct Response {
        int status = 200;
        std::optional<std::string> contentType;
        std::string body;

        static Response json(std::string body);
        static Response text(int status, std::string_view text);
        static const Response& noContent();
        static const Response& forbidden();
        static const Response& unavailable();

        std::string serialized() const;
        bool operator==(const Response&) const = default;
    };

    class BadRequest : public std::runtime_error {
    public:
        BadRequest(int statusValue, std::string messageValue)
            : std::runtime_error(messageValue), status(statusValue), message(std::move(messageValue)) {}
        int status;
        std::string message;
    };

    // A reply that waits: the owner keeps it and calls resolve() once the answer is known.
    class Hold {
    public:
        Hold(double timeout, std::function<Response()> fallback);
        static std::shared_ptr<Hold> make(double timeout, std::function<Response()> fallback) {
            return std::make_shared<Hold>(timeout, std::move(fallback));
        }
        bool resolve(Response response) { return box->resumeReturning(std::move(response)); }

        const double timeout;
        const std::shared_ptr<OneShotContinuation<Response>> box;
        const std::function<Response()> fallback;
    };

    using Reply = std::variant<Response, std::shared_ptr<Hold>>;
    using Handler = std::function<boost::asio::awaitable<Reply>(Request)>;
    using ErrorResponder = std::function<Response(int status, const std::string& message)>;

    struct SharedSecret {
        enum class Enforcement { required, whenPresent };
        std::string fileName;
        Enforcement enforcement = Enforcement::required;
        bool operator==(const SharedSecret&) const = default;
        static SharedSecret standard() { return {defaultSecretFileName, Enforcement::required}; }
    };

    // Bounds on what local peers may hold of the server. The loopback port and the Unix socket
    // are two rooms, each with its own connections and held replies.
    struct Limits {
        // From the accept to the request's last byte: a peer that has not shown its request (and
        // with it the secret or token) by then gets 408 and loses its seat.
        std::chrono::milliseconds requestDeadline{10'000};
        std::size_t maxConnections = 128;  // open connections of a room; more get 503
        std::size_t maxHeldReplies = 64;   // held replies of a room; more get 503
        // Loopback peers of another user (by the kernel's owner of their socket, else by address):
        // each may hold this many connections, and all of them together `maxOtherUsersConnections`.
        std::size_t maxConnectionsPerPeer = 8;
        std::size_t maxOtherUsersConnections = 32;
    };

    class Failure : public std::runtime_error {
    public:
        enum class Kind { listenerFailed, alreadyRunning, noPortAssigned, secretFileFailed };
        Failure(Kind kindValue, std::string textValue)
            : std::runtime_error(textValue), kind(kindValue), text(std::move(textValue)) {}
        Kind kind;
        std::string text;
    };

    struct Settings {
        std::filesystem::path supportDirectory = defaultSupportDirectory();
        std::optional<std::string> portFileName;
        std::size_t maxBodyBytes = defaultMaxBodyBytes;
        std::optional<std::uint16_t> requestedPort;
        std::optional<SharedSecret> sharedSecret;
        // Also listen on a Unix socket of this name in the support directory (0600, this user's
        // peers only), for clients that must know that the answer comes from this server.
        std::optional<std::string> unixSocketName;
        ErrorResponder errorResponder;  // default: a plain-text response with the message
        Limits limits;
    };

    static constexpr const char* defaultPortFileName = "agent.json";
    static constexpr std::size_t defaultMaxBodyBytes = 1'048'576;
    static constexpr double defaultHoldTimeout = 1800.0;
    static constexpr const char* secretHeaderName = "X-Wendro-Hook-Secret";
    static constexpr const char* defaultSecretFileName = "agent-secret.curlrc";

    static std::shared_ptr<LocalHookServer> create(boost::asio::any_io_executor executor, Settings settings, Handler handler);
    ~LocalHookServer();

    // Binds, writes the secret and port files and starts accepting; returns the port. Throws Failure,
    // also when the secret file cannot be written (scripts could never pass the check otherwise).
    std::uint16_t start();
    // Stops accepting, ends every connection (held replies get 503), removes both files, and
    // returns once every connection is closed and its serving has ended. A handler still at work
    // is the owner's: its answer is dropped.
    boost::asio::awaitable<void> stop();

    std::optional<std::uint16_t> port() const;
    std::optional<std::string> activeSecret() const;
    std::optional<std::filesystem::path> portFileURL() const;
    std::optional<std::filesystem::path> unixSocketPath() const;
    std::size_t openConnectionCount() const;
    std::size_t heldReplyCount() const;

    // $XDG_DATA_HOME/wendro when XDG_DATA_HOME is an absolute path, else ~/.local/share/wendro.
    static std::filesystem::path defaultSupportDirectory();
    static bool isLoopbackAddress(std::string_view address);

    // Reads exactly one request; throws BadRequest, or passes on the transport's failure.
    // `onHeadRead` runs once the header block is complete.
    static boost::asio::awaitable<Request> readRequest(HookTransport& transport, std::size_t maxBodyBytes,
                                                       const std::function<void()>& onHeadRead = {});

    struct Impl;

private:
    LocalHookServer() = default;
    // stop() without the wait, for the destructor: the connections then end on their own.
    void stopNow();
    std::shared_ptr<Impl> impl_;
};

}  // namespace wendro
