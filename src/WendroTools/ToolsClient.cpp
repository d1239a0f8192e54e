#include "WendroTools/ToolsClient.hpp"

#include "WendroProtocol/ToolsAPIReply.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroTools/ToolsError.hpp"

namespace wendro {

namespace {

// The body of the small share routes: a file's path, a link's url or a share's id, and the title
// when there is one.
struct ShareBody {
    std::optional<std::string> path{}, url{}, id{}, title{};
    void toJSON(Encoder& e) const {
        e.field("path", path);
        e.field("url", url);
        e.field("id", id);
        e.field("title", title);
    }
    static ShareBody fromJSON(const Decoder& d) {
        ShareBody r;
        d.optional("path", r.path);
        d.optional("url", r.url);
        d.optional("id", r.id);
        d.optional("title", r.title);
        return r;
    }
};

// A reply that is not the operation's shape is refused with its preview.
template <class Read>
auto decodeReply(const std::string& body, Read read) {
    try {
        return read(body);
    } catch (const std::exception&) {
        throw ToolsError::invalidResponse(ToolsClient::bodyPreview(body));
    }
}

}  // namespace

void SharePreviewRequest::toJSON(Encoder& e) const {
    e.field("port", port);
    e.field("directory", directory);
    e.field("command", command);
    e.field("cwd", cwd);
    e.field("env", env);
    e.field("title", title);
}

SharePreviewRequest SharePreviewRequest::fromJSON(const Decoder& d) {
    SharePreviewRequest r;
    d.optional("port", r.port);
    d.optional("directory", r.directory);
    d.optional("command", r.command);
    d.optional("cwd", r.cwd);
    d.optional("env", r.env);
    d.optional("title", r.title);
    return r;
}

SharePreviewRequest SharePreviewRequest::fromUserInput(std::optional<std::int64_t> port, std::optional<std::string> directory,
                                                       std::optional<std::string> command, std::optional<std::string> cwd,
                                                       std::optional<std::string> title, const LocalContext& local) {
    SharePreviewRequest request;
    request.port = port;
    request.title = std::move(title);
    if (directory) request.directory = local.resolve(*directory);
    if (command) {
        request.command = std::move(command);
        request.cwd = local.resolve(cwd ? *cwd : local.currentDirectory);
        if (local.path) request.env = PreviewCommandEnvironment{local.path};
    }
    return request;
}

ToolsClient::ToolsClient(ToolsEnvironment environment, std::shared_ptr<URLSession> transport)
    : environment_(std::move(environment)), transport_(std::move(transport)) {}

std::shared_ptr<URLSession> ToolsClient::makeDefaultTransport() {
    UncachedURLSession::Configuration configuration;
    configuration.resourceTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(resourceTimeout);
    return std::make_shared<UncachedURLSession>(configuration);
}

std::string ToolsClient::bodyPreview(const std::string& body) {
    std::string preview(UnicodeText::trimmed(utf8Replacing(std::string_view(body).substr(0, previewBytes))));
    if (body.size() > previewBytes) preview += "…";
    return preview;
}

std::string ToolsClient::serverMessage(int status, const std::string& body) {
    if (auto refusal = ToolsAPIReply::readError(body)) {
        std::string text(UnicodeText::trimmed(*refusal));
        if (!text.empty()) return text;
    }
    const std::string preview = bodyPreview(body);
    const std::string head = "Wendro 返回 HTTP " + std::to_string(status);
    return preview.empty() ? head : head + "：" + preview;
}

std::string ToolsClient::englishServerMessage(int status, const std::string& body) {
    std::string english(UnicodeText::trimmed(ToolsAPIReply::readEnglishError(body).value_or("")));
    if (!english.empty()) return english;
    if (!UnicodeText::trimmed(ToolsAPIReply::readError(body).value_or("")).empty()) return {};
    const std::string preview = bodyPreview(body);
    const std::string head = "Wendro answered HTTP " + std::to_string(status);
    return preview.empty() ? head : head + ": " + preview;
}

asio::awaitable<std::string> ToolsClient::post(const char* route, std::string body) {
    std::string base = environment_.toolsURL.text;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = URL::parse(base + route);
    if (!url) throw ToolsError::invalidToolsURL(environment_.toolsURL.text);
    URLRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.timeout = timeout;
    request.headers = {{"Authorization", "Bearer " + environment_.taskToken}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.maxResponseBytes = 16u << 20;
    URLResponse response;
    try {
        response = co_await transport_->data(std::move(request));
    } catch (const URLSessionError& error) {
        if (error.kind() == URLSessionError::Kind::timedOut) throw ToolsError::timedOut();
        throw ToolsError::unreachable(error.what());
    } catch (const std::exception& error) {
        throw ToolsError::unreachable(error.what());
    }
    if (response.status < 200 || response.status > 299)
        throw ToolsError::server(response.status, serverMessage(response.status, response.body),
                                 englishServerMessage(response.status, response.body));
    co_return std::move(response.body);
}

asio::awaitable<Artifact> ToolsClient::shareFile(std::string path, std::optional<std::string> title) {
    // Bodies are built in statements of their own: GCC 12 mishandles temporaries inside co_await.
    std::string request = ProtocolJSON::encode(ShareBody{.path = std::move(path), .title = std::move(title)});
    auto body = co_await post(ToolsAPIPath::file, std::move(request));
    co_return decodeReply(body, ToolsAPIReply::readArtifact);
}

asio::awaitable<Artifact> ToolsClient::shareLink(std::string url, std::optional<std::string> title) {
    std::string request = ProtocolJSON::encode(ShareBody{.url = std::move(url), .title = std::move(title)});
    auto body = co_await post(ToolsAPIPath::link, std::move(request));
    co_return decodeReply(body, ToolsAPIReply::readArtifact);
}

asio::awaitable<Artifact> ToolsClient::sharePreview(SharePreviewRequest request) {
    std::string encoded = ProtocolJSON::encode(request);
    auto body = co_await post(ToolsAPIPath::preview, std::move(encoded));
    co_return decodeReply(body, ToolsAPIReply::readArtifact);
}

asio::awaitable<void> ToolsClient::stopShare(std::string id) {
    std::string request = ProtocolJSON::encode(ShareBody{.id = std::move(id)});
    auto body = co_await post(ToolsAPIPath::stop, std::move(request));
    decodeReply(body, ToolsAPIReply::readStopped);
}

asio::awaitable<std::vector<Artifact>> ToolsClient::listShares() {
    std::string request = "{}";
    auto body = co_await post(ToolsAPIPath::list, std::move(request));
    co_return decodeReply(body, ToolsAPIReply::readArtifacts);
}

}  // namespace wendro
