#pragma once

// The HTTP RPC of a running DeepSeek Harness web host: one POST of a "client-request" to
// http://127.0.0.1:<port>/api/<method> per call, signed with a fresh login cookie. The client is a
// plain value with no state between calls; it writes no log lines (callers log the error's summary).

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Dsh/DshSessionRecords.hpp"
#include "WendroConnectors/Dsh/DshWebCookie.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class URLSession;

struct DshWebEndpoint {
    int port = 0;

    bool operator==(const DshWebEndpoint&) const = default;

    // "127.0.0.1:<port>", the name the login cookie is bound to.
    std::string authority() const;
    std::string rpcURL(std::string_view method) const;
    std::string muxURL() const;
};

// The error of the web-host link, raised by the RPC client and the multiplexer. what() is the
// summary (English, for log lines); description() is the text the phone shows.
class DshWebError : public std::exception {
public:
    enum class Kind { httpStatus, malformedResponse, remote, streamFailed, unauthorized, disconnected, timeout };

    static DshWebError httpStatus(int status);
    static DshWebError malformedResponse(std::string method);
    static DshWebError remote(std::optional<std::string> code, std::string message);
    static DshWebError streamFailed(std::optional<std::string> code, std::string message);
    static DshWebError unauthorized() { return DshWebError(Kind::unauthorized); }
    static DshWebError disconnected() { return DshWebError(Kind::disconnected); }
    static DshWebError timeout() { return DshWebError(Kind::timeout); }

    Kind kind() const { return kind_; }
    int status() const { return status_; }                            // httpStatus
    const std::string& method() const { return text_; }               // malformedResponse
    const std::optional<std::string>& code() const { return code_; }  // remote, streamFailed
    const std::string& message() const { return text_; }              // remote, streamFailed

    std::string summary() const;
    std::string description() const;
    const char* what() const noexcept override { return summary_.c_str(); }

    bool operator==(const DshWebError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && code_ == other.code_ && text_ == other.text_;
    }

private:
    explicit DshWebError(Kind kind, int status = 0, std::optional<std::string> code = std::nullopt, std::string text = {});

    Kind kind_;
    int status_ = 0;
    std::optional<std::string> code_;
    std::string text_;
    std::string summary_;
};

struct DshHTTPReply {
    int status = 0;
    std::string body;
};

// One HTTP POST; throws on a transport failure (nothing listening, time-out, reset).
class DshHTTPTransport {
public:
    virtual ~DshHTTPTransport() = default;
    virtual asio::awaitable<DshHTTPReply> send(std::string url, std::map<std::string, std::string> headers,
                                               std::string body) = 0;
};

// Over the process's uncached URL session (no cookie store, no cache, no proxy for loopback),
// each request with a 15-second time-out.
class URLSessionDshHTTPTransport final : public DshHTTPTransport {
public:
    static constexpr std::chrono::seconds requestTimeout{15};
    // A session page of 200 messages with tool output can be large; beyond this it is refused.
    static constexpr std::size_t maxReplyBytes = 32 << 20;

    explicit URLSessionDshHTTPTransport(URLSession& session) : session_(session) {}
    asio::awaitable<DshHTTPReply> send(std::string url, std::map<std::string, std::string> headers, std::string body) override;

private:
    URLSession& session_;
};

struct DshQuestionAnswer {
    std::string id;
    std::vector<std::string> selected;
    std::optional<std::string> custom;

    bool operator==(const DshQuestionAnswer&) const = default;
    JSONValue toJSON() const;
};

struct DshWebPage {
    std::vector<DshSessionEvent> records;
    bool hasMore = false;
};

class DshWebClient {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // 2^53 - 1: the largest sequence number a JSON number carries exactly.
    static constexpr std::int64_t latestSeq = 9007199254740991;

    DshWebClient(DshWebEndpoint endpoint, DshWebSecret secret, std::shared_ptr<DshHTTPTransport> http, Now now);

    const DshWebEndpoint& endpoint() const { return endpoint_; }

    // The Cookie header value, made anew for every request and WebSocket connect.
    std::string cookie() const;

    // The answer's value; none when it carries none. Throws DshWebError or the transport's error.
    asio::awaitable<std::optional<JSONValue>> call(std::string method, JSONValue payload) const;

    // "workspace/create" for the folder, then "session/create" under the given id.
    asio::awaitable<void> createSession(std::string sessionId, std::string path) const;
    // Whether the host took the prompt (queued behind a running turn).
    asio::awaitable<bool> prompt(std::string sessionId, std::string requestId, std::string text) const;
    asio::awaitable<void> answerQuestions(std::string clientId, std::string eventId,
                                          std::vector<DshQuestionAnswer> answers) const;
    asio::awaitable<void> resolve(std::string clientId, std::string eventId, JSONValue outcome) const;
    asio::awaitable<std::vector<DshWebSessionSummary>> listSessions() const;
    asio::awaitable<DshWebPage> page(std::string sessionId, std::int64_t throughSeq, std::int64_t maxMessages,
                                     std::optional<std::int64_t> beforeSeq = std::nullopt) const;
    // The newest records, retried once at the cursor the host names when asked past its end.
    asio::awaitable<DshWebPage> recentPage(std::string sessionId, std::int64_t maxMessages) const;

    // The cursor in a "gateway/bad-request" message "... past cursor <n> ..."; none without one.
    static std::optional<std::int64_t> pastCursor(std::string_view message);

private:
    DshWebEndpoint endpoint_;
    DshWebSecret secret_;
    std::shared_ptr<DshHTTPTransport> http_;
    Now now_;
};

}  // namespace wendro
