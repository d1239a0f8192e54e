#include "WendroConnectors/Dsh/DshWebClient.hpp"

#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"

#include <cctype>
#include <charconv>

namespace wendro {

namespace {

// The text at value[first][second] (or value[first]); plain arguments, since GCC 12 cannot keep an
// initializer list in a coroutine frame.
const std::string* stringAt(const JSONValue* value, std::string_view first, std::string_view second = {}) {
    const JSONValue* leaf = value ? (*value)[first] : nullptr;
    if (leaf && !second.empty()) leaf = (*leaf)[second];
    return leaf ? leaf->stringValue() : nullptr;
}

std::optional<std::string> optionalString(const std::string* text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

JSONValue sessionAddress(const std::string& sessionId) {
    return JSONValue::object({{"kind", "session"}, {"sessionId", sessionId}});
}

}  // namespace

// --- endpoint and error ----------------------------------------------------------------------

std::string DshWebEndpoint::authority() const { return "127.0.0.1:" + std::to_string(port); }
std::string DshWebEndpoint::rpcURL(std::string_view method) const {
    return "http://" + authority() + "/api/" + std::string(method);
}
std::string DshWebEndpoint::muxURL() const { return "ws://" + authority() + "/api/remote.mux"; }

DshWebError::DshWebError(Kind kind, int status, std::optional<std::string> code, std::string text)
    : kind_(kind), status_(status), code_(std::move(code)), text_(std::move(text)) {
    summary_ = summary();
}

DshWebError DshWebError::httpStatus(int status) { return DshWebError(Kind::httpStatus, status); }
DshWebError DshWebError::malformedResponse(std::string method) {
    return DshWebError(Kind::malformedResponse, 0, std::nullopt, std::move(method));
}
DshWebError DshWebError::remote(std::optional<std::string> code, std::string message) {
    return DshWebError(Kind::remote, 0, std::move(code), std::move(message));
}
DshWebError DshWebError::streamFailed(std::optional<std::string> code, std::string message) {
    return DshWebError(Kind::streamFailed, 0, std::move(code), std::move(message));
}

std::string DshWebError::summary() const {
    switch (kind_) {
    case Kind::httpStatus: return "http " + std::to_string(status_);
    case Kind::malformedResponse: return "malformed " + text_;
    case Kind::remote: return "remote " + code_.value_or("?");
    case Kind::streamFailed: return "stream " + code_.value_or("?");
    case Kind::unauthorized: return "unauthorized";
    case Kind::disconnected: return "disconnected";
    case Kind::timeout: return "timeout";
    }
    return "?";
}

std::string DshWebError::description() const {
    switch (kind_) {
    case Kind::httpStatus: return "DeepSeek Harness 网页端返回 HTTP " + std::to_string(status_);
    case Kind::malformedResponse: return "看不懂 DeepSeek Harness 网页端的回应：" + text_;
    case Kind::remote:
    case Kind::streamFailed: return text_;
    case Kind::unauthorized: return "DeepSeek Harness 网页端拒绝了 Wendro 的登录";
    case Kind::disconnected: return "和 DeepSeek Harness 网页端的连接断开了";
    case Kind::timeout: return "DeepSeek Harness 网页端没有及时回应";
    }
    return {};
}

// --- transport -------------------------------------------------------------------------------

asio::awaitable<DshHTTPReply> URLSessionDshHTTPTransport::send(std::string url, std::map<std::string, std::string> headers,
                                                               std::string body) {
    auto parsed = URL::parse(url);
    if (!parsed) throw URLSessionError(URLSessionError::Kind::badURL, "bad URL");
    URLRequest request;
    request.method = "POST";
    request.url = std::move(*parsed);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = requestTimeout;
    request.maxResponseBytes = maxReplyBytes;
    URLResponse response = co_await session_.data(std::move(request));
    co_return DshHTTPReply{response.status, std::move(response.body)};
}

// --- answers ---------------------------------------------------------------------------------

JSONValue DshQuestionAnswer::toJSON() const {
    JSONValue::Array chosen(selected.begin(), selected.end());
    JSONValue::Object object{{"id", id}, {"selected", std::move(chosen)}};
    if (custom) object.emplace("custom", *custom);
    return JSONValue(std::move(object));
}

// --- client ----------------------------------------------------------------------------------

DshWebClient::DshWebClient(DshWebEndpoint endpoint, DshWebSecret secret, std::shared_ptr<DshHTTPTransport> http, Now now)
    : endpoint_(endpoint), secret_(secret), http_(std::move(http)), now_(std::move(now)) {}

std::string DshWebClient::cookie() const { return DshWebCookie::make(secret_, endpoint_.authority(), now_()); }

asio::awaitable<std::optional<JSONValue>> DshWebClient::call(std::string method, JSONValue payload) const {
    JSONValue args = method == "$events/result" ? std::move(payload)
                     : method == "session/list" ? JSONValue::object({{"_request", std::move(payload)}})
                                                : JSONValue::object({{"request", std::move(payload)}});
    const std::string body = JSONValue::object({{"type", "client-request"},
                                                {"rpcId", RandomID::uuid()},
                                                {"method", method},
                                                {"payload", JSONValue::object({{"args", std::move(args)}})}})
                                 .serialized();
    std::map<std::string, std::string> headers{{"Cookie", cookie()}, {"Content-Type", "application/json"}};
    const DshHTTPReply reply = co_await http_->send(endpoint_.rpcURL(method), std::move(headers), body);
    if (reply.status == 401 || reply.status == 403) throw DshWebError::unauthorized();
    if (reply.status < 200 || reply.status > 299) throw DshWebError::httpStatus(reply.status);
    auto answer = JSONValue::tryParse(reply.body);
    const JSONValue* result = answer ? (*answer)["result"] : nullptr;
    const JSONValue* ok = result && result->objectValue() ? (*result)["ok"] : nullptr;
    if (!ok || !ok->boolValue()) throw DshWebError::malformedResponse(method);
    if (!*ok->boolValue()) {
        const std::string* message = stringAt(result, "error", "message");
        throw DshWebError::remote(optionalString(stringAt(result, "error", "code")),
                                  message ? *message : std::string("DeepSeek Harness 报错"));
    }
    const JSONValue* value = (*result)["value"];
    co_return value ? std::optional<JSONValue>(*value) : std::nullopt;
}

asio::awaitable<void> DshWebClient::createSession(std::string sessionId, std::string path) const {
    // Payloads are built before each co_await: GCC 12 cannot keep an initializer list's array
    // across one in the same expression.
    JSONValue workspaceRequest = JSONValue::object({{"path", path}});
    auto workspace = co_await call("workspace/create", std::move(workspaceRequest));
    const std::string* workspaceId = stringAt(workspace ? &*workspace : nullptr, "workspace", "workspaceId");
    if (!workspaceId || workspaceId->empty()) throw DshWebError::malformedResponse("workspace/create");
    JSONValue createRequest = JSONValue::object({{"sessionId", sessionId}, {"workspaceId", *workspaceId}});
    auto created = co_await call("session/create", std::move(createRequest));
    const std::string* createdId = stringAt(created ? &*created : nullptr, "sessionId");
    if (!createdId || *createdId != sessionId) throw DshWebError::malformedResponse("session/create");
}

asio::awaitable<bool> DshWebClient::prompt(std::string sessionId, std::string requestId, std::string text) const {
    JSONValue request = JSONValue::object(
        {{"requestId", requestId},
         {"sessionId", sessionId},
         {"mode", "queue"},
         {"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})}});
    auto value = co_await call("session/prompt", std::move(request));
    const JSONValue* accepted = value ? (*value)["accepted"] : nullptr;
    co_return !accepted || !accepted->boolValue() || *accepted->boolValue();
}

asio::awaitable<void> DshWebClient::resolve(std::string clientId, std::string eventId, JSONValue outcome) const {
    JSONValue request = JSONValue::object(
        {{"clientId", clientId},
         {"eventId", eventId},
         {"outcome", JSONValue::object({{"kind", "result"}, {"value", std::move(outcome)}})}});
    co_await call("$events/result", std::move(request));
}

asio::awaitable<void> DshWebClient::answerQuestions(std::string clientId, std::string eventId,
                                                    std::vector<DshQuestionAnswer> answers) const {
    JSONValue::Array list;
    list.reserve(answers.size());
    for (const auto& answer : answers) list.push_back(answer.toJSON());
    JSONValue value = JSONValue::object({{"answers", std::move(list)}});
    co_await resolve(std::move(clientId), std::move(eventId), std::move(value));
}

asio::awaitable<std::vector<DshWebSessionSummary>> DshWebClient::listSessions() const {
    auto value = co_await call("session/list", JSONValue(JSONValue::Object{}));
    const JSONValue* items = value ? (*value)["items"] : nullptr;
    if (!items || !items->arrayValue()) throw DshWebError::malformedResponse("session/list");
    std::vector<DshWebSessionSummary> summaries;
    for (const auto& item : *items->arrayValue())
        if (auto summary = DshWebSessionSummary::decode(item)) summaries.push_back(std::move(*summary));
    co_return summaries;
}

asio::awaitable<DshWebPage> DshWebClient::page(std::string sessionId, std::int64_t throughSeq, std::int64_t maxMessages,
                                               std::optional<std::int64_t> beforeSeq) const {
    JSONValue::Object request{{"address", sessionAddress(sessionId)}, {"throughSeq", throughSeq}, {"maxMessages", maxMessages}};
    if (beforeSeq) request.emplace("beforeSeq", *beforeSeq);
    auto value = co_await call("session/page", JSONValue(std::move(request)));
    const JSONValue* records = value ? (*value)["records"] : nullptr;
    if (!records || !records->arrayValue()) throw DshWebError::malformedResponse("session/page");
    DshWebPage page;
    for (const auto& record : *records->arrayValue())
        if (auto event = DshSessionEvent::decode(record)) page.records.push_back(std::move(*event));
    const JSONValue* hasMore = (*value)["hasMore"];
    page.hasMore = hasMore && hasMore->boolValue().value_or(false);
    co_return page;
}

std::optional<std::int64_t> DshWebClient::pastCursor(std::string_view message) {
    constexpr std::string_view marker = "past cursor ";
    const auto at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = message.substr(at + marker.size());
    std::size_t length = 0;
    while (length < rest.size() && (rest[length] == '-' || std::isdigit(static_cast<unsigned char>(rest[length])))) ++length;
    const std::string_view run = rest.substr(0, length);
    // The run must read whole as an integer: an optional leading minus, then digits.
    std::int64_t cursor = 0;
    const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), cursor);
    if (error != std::errc() || end != run.data() + run.size() || run.empty()) return std::nullopt;
    return cursor;
}

asio::awaitable<DshWebPage> DshWebClient::recentPage(std::string sessionId, std::int64_t maxMessages) const {
    std::optional<std::int64_t> cursor;
    try {
        co_return co_await page(sessionId, latestSeq, maxMessages);
    } catch (const DshWebError& error) {
        if (error.kind() != DshWebError::Kind::remote || error.code() != "gateway/bad-request" ||
            error.message().find("past cursor ") == std::string::npos)
            throw;
        cursor = pastCursor(error.message());
        if (!cursor) throw;
    }
    if (*cursor < 0) co_return DshWebPage{};
    co_return co_await page(std::move(sessionId), *cursor, maxMessages);
}

}  // namespace wendro
