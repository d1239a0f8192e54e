#pragma once

// The tool process's client of the daemon's loopback tool API: one POST per operation with the
// task's bearer token, the reply read as the operation's result or turned into a ToolsError.
// No state between calls, no retries, no log.

#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ToolsAPIPath.hpp"
#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroTools/ToolsEnvironment.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

struct PreviewCommandEnvironment {
    std::optional<std::string> path{};  // JSON key "PATH"
    bool operator==(const PreviewCommandEnvironment&) const = default;
    void toJSON(Encoder& e) const { e.field("PATH", path); }
    static PreviewCommandEnvironment fromJSON(const Decoder& d) {
        PreviewCommandEnvironment r;
        d.optional("PATH", r.path);
        return r;
    }
};

struct SharePreviewRequest {
    std::optional<std::int64_t> port{};
    std::optional<std::string> directory{};
    std::optional<std::string> command{};
    std::optional<std::string> cwd{};
    std::optional<PreviewCommandEnvironment> env{};
    std::optional<std::string> title{};

    bool operator==(const SharePreviewRequest&) const = default;
    void toJSON(Encoder& e) const;
    static SharePreviewRequest fromJSON(const Decoder& d);
    // Paths resolved against `local`; `cwd` and `env` only with a command.
    static SharePreviewRequest fromUserInput(std::optional<std::int64_t> port, std::optional<std::string> directory,
                                             std::optional<std::string> command, std::optional<std::string> cwd,
                                             std::optional<std::string> title, const LocalContext& local);
};

class ToolsService {
public:
    virtual ~ToolsService() = default;
    virtual asio::awaitable<Artifact> shareFile(std::string path, std::optional<std::string> title) = 0;
    virtual asio::awaitable<Artifact> shareLink(std::string url, std::optional<std::string> title) = 0;
    virtual asio::awaitable<Artifact> sharePreview(SharePreviewRequest request) = 0;
    virtual asio::awaitable<void> stopShare(std::string id) = 0;
    virtual asio::awaitable<std::vector<Artifact>> listShares() = 0;
};

class ToolsClient final : public ToolsService {
public:
    static constexpr std::chrono::seconds timeout{120};
    static constexpr std::chrono::seconds resourceTimeout{130};
    static constexpr std::size_t previewBytes = 300;

    // The transport defaults to a session of its own: nothing kept, no proxy (the URL is loopback).
    explicit ToolsClient(ToolsEnvironment environment, std::shared_ptr<URLSession> transport = makeDefaultTransport());
    static std::shared_ptr<URLSession> makeDefaultTransport();

    asio::awaitable<Artifact> shareFile(std::string path, std::optional<std::string> title) override;
    asio::awaitable<Artifact> shareLink(std::string url, std::optional<std::string> title) override;
    asio::awaitable<Artifact> sharePreview(SharePreviewRequest request) override;
    asio::awaitable<void> stopShare(std::string id) override;
    asio::awaitable<std::vector<Artifact>> listShares() override;

    // The first 300 bytes as UTF-8 (bad sequences replaced), trimmed, "…" when there was more.
    static std::string bodyPreview(const std::string& body);
    static std::string serverMessage(int status, const std::string& body);
    // The same in English; empty for a refusal that gives its text in no English.
    static std::string englishServerMessage(int status, const std::string& body);

private:
    // The reply body of a 2xx answer; throws ToolsError otherwise.
    asio::awaitable<std::string> post(const char* route, std::string body);

    ToolsEnvironment environment_;
    std::shared_ptr<URLSession> transport_;
};

}  // namespace wendro
