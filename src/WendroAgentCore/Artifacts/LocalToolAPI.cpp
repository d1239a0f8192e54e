#include "WendroAgentCore/Artifacts/LocalToolAPI.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ToolsAPIPath.hpp"
#include "WendroProtocol/ToolsAPIReply.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroAgentCore/Artifacts/ArtifactService.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <filesystem>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::tools); }

constexpr std::array<std::string_view, 5> routes = {ToolsAPIPath::file, ToolsAPIPath::link, ToolsAPIPath::preview,
                                                    ToolsAPIPath::stop, ToolsAPIPath::list};

LocalToolAPI::ToolError badRequest(std::string text, std::string english) {
    return LocalToolAPI::ToolError(400, std::move(text), std::move(english));
}

LocalToolAPI::ToolError wrongType(const std::string& field) {
    return badRequest("请求字段 " + field + " 的类型不对", "The request field " + field + " has the wrong type.");
}

LocalToolAPI::ToolError previewsOff(const AgentToolOffer& offer) {
    return LocalToolAPI::ToolError(503, ArtifactService::previewsRefusal(offer),
                                   ArtifactService::previewsRefusalInEnglish(offer));
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The body as a JSON object; an empty body is "{}". Read with the plain reader, nothing converted.
nlohmann::json bodyObject(const std::string& body) {
    nlohmann::json value;
    try {
        value = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body);
    } catch (const std::exception&) {
        throw badRequest("请求体不是合法的 JSON 对象", "The request body is not a JSON object.");
    }
    if (!value.is_object()) throw badRequest("请求字段 (根) 的类型不对", "The request (its root) has the wrong type.");
    return value;
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end())
        throw badRequest(std::string("请求缺少字段 ") + key, std::string("The request lacks the field ") + key + ".");
    if (!found->is_string()) throw wrongType(key);
    return found->get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw wrongType(key);
    return found->get<std::string>();
}

// A string field that may be absent or null.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key, const std::string& where) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw wrongType(where);
    return found->get<std::string>();
}

// Trimmed; blank counts as absent.
std::optional<std::string> presentText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed(UnicodeText::trimmed(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

struct SharePreviewRequest {
    std::optional<std::int64_t> port;
    std::optional<std::string> directory, command, cwd, path, title;
};

SharePreviewRequest sharePreviewRequest(const std::string& text) {
    const nlohmann::json body = bodyObject(text);
    SharePreviewRequest request;
    if (auto found = body.find("port"); found != body.end() && !found->is_null()) {
        const bool fits = found->is_number_integer() &&
                          !(found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
        if (!fits) throw wrongType("port");
        request.port = found->get<std::int64_t>();
    }
    request.directory = optionalString(body, "directory", "directory");
    request.command = optionalString(body, "command", "command");
    request.cwd = optionalString(body, "cwd", "cwd");
    if (auto found = body.find("env"); found != body.end() && !found->is_null()) {
        if (!found->is_object()) throw wrongType("env");
        request.path = optionalString(*found, "PATH", "env.PATH");
    }
    request.title = optionalString(body, "title", "title");
    return request;
}

// An absolute folder that exists, "~" expanded and "." and ".." resolved.
std::string checkedFolder(const std::string& field, const std::string& path, const std::string& home) {
    const std::string expanded = PlatformPath::expandingTilde(path, home);
    if (!expanded.starts_with("/"))
        throw badRequest(field + " 必须是绝对路径：" + path, field + " must be an absolute path: " + path);
    std::string normal = std::filesystem::path(expanded).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (!PlatformPath::isDirectory(normal))
        throw badRequest(field + " 不存在或不是目录：" + normal, field + " does not exist or is not a folder: " + normal);
    return normal;
}

PreviewOrigin previewOrigin(const SharePreviewRequest& request, const std::optional<std::string>& defaultFolder,
                            const std::string& home) {
    const auto folder = presentText(request.directory);
    const auto command = presentText(request.command);
    if (request.port) {
        const std::int64_t port = *request.port;
        if (folder) throw badRequest("port 与 directory 只能给一个", "Give port or directory, not both.");
        if (port < 1 || port > 65'535)
            throw badRequest("port 必须在 1–65535 之间：" + std::to_string(port),
                             "port must be between 1 and 65535: " + std::to_string(port));
        if (!command) return PreviewOrigin::port(port);
        auto cwd = presentText(request.cwd);
        if (!cwd) cwd = defaultFolder;
        if (!cwd) throw badRequest("command 需要 cwd（在哪个目录里运行）", "command needs cwd (the folder to run it in).");
        return PreviewOrigin::command(*command, checkedFolder("cwd", *cwd, home), port, presentText(request.path));
    }
    if (!folder)
        throw badRequest("需要 port（正在运行的 dev server 端口）或 directory（静态文件目录）",
                         "Give port (of a running dev server) or directory (of static files).");
    if (command)
        throw badRequest("command 需要配 port，不能和 directory 一起用", "command goes with port, not with directory.");
    return PreviewOrigin::directory(checkedFolder("directory", *folder, home));
}

LocalHookServer::Response ok(std::string body) { return LocalHookServer::Response::json(std::move(body)); }

asio::awaitable<void> work(std::shared_ptr<const LocalToolAPI> api, LocalHookServer::Request request,
                           std::shared_ptr<LocalHookServer::Hold> hold) {
    // A late answer is dropped by the hold; what the work did stands.
    hold->resolve(co_await api->respond(std::move(request)));
}

}  // namespace

LocalToolAPI::LocalToolAPI(Dependencies dependencies) : d_(std::make_shared<const Dependencies>(std::move(dependencies))) {
    if (!d_->registry || !d_->store || !d_->artifacts || !d_->isPaired || !d_->clock)
        throw std::invalid_argument("the tool API needs its registry, store, artifact service, pairing and clock");
}

LocalHookServer::Response LocalToolAPI::errorResponse(int status, const std::string& message) {
    return refusalResponse(status, message, {});
}

LocalHookServer::Response LocalToolAPI::refusalResponse(int status, const std::string& message, const std::string& english) {
    LocalHookServer::Response response;
    response.status = status;
    response.contentType = "application/json";
    try {
        response.body = ToolsAPIReply::error(message, english);
    } catch (...) {
        response.body = ToolsAPIReply::internalError;
    }
    return response;
}

LocalHookServer::Settings LocalToolAPI::serverSettings(const std::filesystem::path& dataFolder) {
    LocalHookServer::Settings settings;
    settings.supportDirectory = dataFolder;
    settings.maxBodyBytes = maxBodyBytes;
    settings.errorResponder = errorResponse;
    return settings;
}

std::optional<std::string> LocalToolAPI::bearerToken(std::optional<std::string> header) {
    if (!header) return std::nullopt;
    std::string_view value = trimBlanks(*header);
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (UnicodeText::asciiLowercased(value.substr(0, space)) != "bearer") return std::nullopt;
    std::string_view token = trimBlanks(value.substr(space + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

LocalHookServer::Handler LocalToolAPI::handler() const {
    auto self = std::make_shared<const LocalToolAPI>(*this);
    return [self](LocalHookServer::Request request) { return self->handle(std::move(request)); };
}

asio::awaitable<LocalHookServer::Reply> LocalToolAPI::handle(LocalHookServer::Request request) const {
    auto hold = LocalHookServer::Hold::make(holdTimeout, [] {
        return refusalResponse(504, "Wendro 处理超时，请稍后重试", "Wendro took too long over this; try again later.");
    });
    // Not a child of the connection: a client that goes away does not cancel the share.
    auto self = std::make_shared<const LocalToolAPI>(*this);
    spawnTask(d_->executor, "tools.request", work(std::move(self), std::move(request), hold));
    co_return LocalHookServer::Reply(hold);
}

asio::awaitable<LocalHookServer::Response> LocalToolAPI::respond(LocalHookServer::Request request) const {
    std::exception_ptr failure;
    try {
        if (request.method != "POST") co_return refusalResponse(405, "只支持 POST", "Only POST is served.");
        auto found = std::find(routes.begin(), routes.end(), request.path);
        if (found == routes.end())
            co_return refusalResponse(404, "没有这个接口：" + request.path, "No such route: " + request.path);
        auto token = bearerToken(request.header("authorization"));
        if (!token)
            co_return refusalResponse(
                401, "缺少任务 token：只能在 Wendro 从手机下发的任务里使用（需要 WENDRO_TASK_TOKEN）",
                "The task token is missing: this works only in a task that Wendro started from the phone (it needs "
                "WENDRO_TASK_TOKEN).");
        auto taskId = co_await d_->registry->waitForTask(*token, d_->resolveWait, *d_->clock);
        if (!taskId)
            co_return refusalResponse(401, "任务 token 无效或已过期：只能在 Wendro 从手机下发的任务里使用",
                                      "The task token is invalid or expired: this works only in a task that Wendro "
                                      "started from the phone.");
        if (!co_await d_->isPaired())
            co_return refusalResponse(503, std::string(RelayUploader::notPairedMessage),
                                      std::string(RelayUploader::notPairedEnglish));
        co_return co_await route(*found, *taskId, request);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const ArtifactServiceError& error) {
        co_return refusalResponse(error.status, error.message, error.english);
    } catch (const ToolError& error) {
        co_return refusalResponse(error.status, error.message, error.english);
    } catch (...) {
        const std::string message = describeException(std::current_exception());
        log().error("工具请求失败 ", logPublic(request.path), "：", logPrivate(message));
        co_return errorResponse(500, message);
    }
}

asio::awaitable<LocalHookServer::Response> LocalToolAPI::route(std::string_view route, std::string taskId,
                                                               const LocalHookServer::Request& request) const {
    if (route == ToolsAPIPath::file) {
        auto body = bodyObject(request.body);
        std::string path = requiredString(body, "path");
        auto title = optionalString(body, "title");
        auto artifact = co_await d_->artifacts->shareFile(taskId, std::move(path), std::move(title));
        co_return ok(ToolsAPIReply::artifact(artifact));
    }
    if (route == ToolsAPIPath::link) {
        auto body = bodyObject(request.body);
        std::string url = requiredString(body, "url");
        auto title = optionalString(body, "title");
        auto artifact = co_await d_->artifacts->shareLink(taskId, std::move(url), std::move(title));
        co_return ok(ToolsAPIReply::artifact(artifact));
    }
    if (route == ToolsAPIPath::preview) co_return co_await sharePreview(std::move(taskId), request);
    if (route == ToolsAPIPath::stop) co_return co_await stopShare(std::move(taskId), request);
    co_return ok(ToolsAPIReply::artifacts(d_->store->artifacts(taskId)));
}

asio::awaitable<std::shared_ptr<PreviewSharing>> LocalToolAPI::previews() const {
    if (!d_->previews) co_return nullptr;
    co_return co_await d_->previews();
}

asio::awaitable<LocalHookServer::Response> LocalToolAPI::sharePreview(std::string taskId,
                                                                      const LocalHookServer::Request& request) const {
    // Checked before the body.
    auto previews = co_await this->previews();
    if (!previews) throw previewsOff(d_->artifacts->offer());
    const SharePreviewRequest body = sharePreviewRequest(request.body);
    std::optional<std::string> defaultFolder;
    if (auto task = d_->store->task(taskId)) defaultFolder = task->worktreePath ? *task->worktreePath : task->projectPath;
    const PreviewOrigin origin = previewOrigin(body, defaultFolder, d_->home);
    const std::optional<std::string> title = presentText(body.title);

    Artifact artifact = co_await previews->share(taskId, origin, title);
    auto change = d_->store->recordArtifact(artifact, taskId, origin.shareKey());
    // A preview shared again from the same port or folder replaces the task's earlier one.
    for (const auto& displaced : change.displaced)
        if (displaced.kind == ArtifactKind::preview && displaced.id != artifact.id) co_await previews->stop(displaced.id);
    for (const auto& stored : d_->store->artifacts(taskId)) {
        if (stored.id != artifact.id) continue;
        artifact = stored;
        break;
    }
    if (d_->previewShared) d_->previewShared(PreviewShareEvent{taskId, artifact, origin});
    co_return ok(ToolsAPIReply::artifact(artifact));
}

asio::awaitable<LocalHookServer::Response> LocalToolAPI::stopShare(std::string taskId,
                                                                   const LocalHookServer::Request& request) const {
    auto body = bodyObject(request.body);
    const std::string id(UnicodeText::trimmed(requiredString(body, "id")));
    if (id.empty()) throw badRequest("缺少 id", "The id is missing.");
    std::optional<Artifact> found;
    for (const auto& artifact : d_->store->artifacts(taskId)) {
        if (artifact.id != id) continue;
        found = artifact;
        break;
    }
    if (found && found->kind != ArtifactKind::preview) {
        (void)d_->store->removeArtifact(taskId, id);
        co_return ok(std::string(ToolsAPIReply::stopped));
    }
    const ToolError unknown(404, "这个任务没有 id 为 " + id + " 的分享", "This task has no share with id " + id + ".");
    auto previews = co_await this->previews();
    // Without previews, an id the task never shared is still just an unknown id.
    if (!previews && !found) throw unknown;
    if (!previews) throw previewsOff(d_->artifacts->offer());
    if (!found) {
        // A task reaches only its own shares.
        const auto active = co_await previews->activePreviews();
        const bool ours = std::any_of(active.begin(), active.end(), [&](const ActivePreview& preview) {
            return preview.previewId == id && preview.taskId == taskId;
        });
        if (!ours) throw unknown;
    }
    co_await previews->stop(id);
    (void)d_->store->removeArtifact(taskId, id);
    co_return ok(std::string(ToolsAPIReply::stopped));
}

}  // namespace wendro
