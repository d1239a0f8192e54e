#include "WendroTools/MCPServer.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroTools/PortText.hpp"
#include "WendroTools/ShareSummaries.hpp"
#include "WendroTools/ToolsError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace wendro {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 3> supportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

json errorReply(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}
json successReply(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringArgument(const json& arguments, const char* key) {
    const json* value = member(arguments, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw MCPArgumentError(std::string("`") + key + "` must be a string.");
    std::string text = value->get<std::string>();
    if (UnicodeText::trimmed(text).empty()) return std::nullopt;
    return text;
}

std::string requiredStringArgument(const json& arguments, const char* key, const char* explanation) {
    auto value = stringArgument(arguments, key);
    if (!value) throw MCPArgumentError(std::string("`") + key + "` is required: " + explanation + ".");
    return *value;
}

std::optional<std::int64_t> portArgument(const json& arguments, const char* key) {
    const json* value = member(arguments, key);
    if (!value || value->is_null()) return std::nullopt;
    const MCPArgumentError refusal(std::string("`") + key + "` must be an integer between 1 and 65535.");
    std::int64_t port = 0;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > 65535) throw refusal;
        port = value->get<std::int64_t>();
    } else if (value->is_number_float()) {
        const double number = value->get<double>();
        if (std::floor(number) != number || std::fabs(number) > 9.2e18) throw refusal;
        port = static_cast<std::int64_t>(number);
    } else if (value->is_string()) {
        std::string text = value->get<std::string>();
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::nullopt;
        auto parsed = portFromText(std::string_view(text).substr(first, text.find_last_not_of(" \t") - first + 1));
        if (!parsed) throw refusal;
        port = *parsed;
    } else {
        throw refusal;
    }
    if (port < 1 || port > 65535) throw refusal;
    return port;
}

json objectSchema(json properties, std::vector<std::string> required) {
    json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

const json& titleProperty() {
    static const json title = {{"type", "string"}, {"description", "Short title shown on the phone."}};
    return title;
}

asio::awaitable<void> answer(const MCPServer* server, std::string line,
                             std::shared_ptr<std::function<void(const std::string&)>> write,
                             std::shared_ptr<Channel<bool>> finished) {
    try {
        if (auto reply = co_await server->handleLine(std::move(line))) {
            std::string text;
            try {
                text = ProtocolJSON::encode(*reply);
            } catch (const std::exception&) {
                text = ProtocolJSON::encode(errorReply((*reply)["id"], -32603, "Internal error"));
            }
            (*write)(text);
        }
    } catch (...) {
    }
    finished->send(true);
}

}  // namespace

json MCPServer::initializeResult(const json* params, const std::optional<std::string>& cliPath, const std::string& version,
                                 const AgentToolOffer& offer) {
    std::string chosen = latestProtocolVersion;
    if (params) {
        if (const json* asked = member(*params, "protocolVersion"); asked && asked->is_string())
            for (const char* supported : supportedVersions)
                if (asked->get<std::string>() == supported) chosen = supported;
    }
    std::string instructions =
        "Use these tools to show your work to the user. They sent this task from their phone through Wendro and "
        "cannot see this computer's screen or open its localhost URLs. ";
    instructions += offer.previews
                        ? "Use share_preview for web pages (pass `command` so Wendro keeps the dev server running, or "
                          "`directory` for a static build), share_file for screenshots and other files, and share_link "
                          "for public URLs."
                        : "Use share_file for screenshots and other files, and share_link for public URLs. This "
                          "computer cannot share web previews: to show a page, take a screenshot and share it with "
                          "share_file.";
    if (cliPath) instructions += " The same tools are available as a command-line program at " + *cliPath + " (see --help).";
    return {{"protocolVersion", chosen},
            {"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "wendro"}, {"version", version}}},
            {"instructions", instructions}};
}

namespace {

json toolEntry(const char* name, const char* title, std::string description, json schema) {
    return json{{"name", name}, {"title", title}, {"description", std::move(description)}, {"inputSchema", std::move(schema)}};
}

json sharePreviewTool() {
    const std::string previewDescription =
        "Let the user open a web page from this computer on their phone. The user sent this task from their "
        "phone through Wendro: they are not at this computer and cannot open localhost URLs, so use this whenever "
        "you build or change something visual. It creates a temporary preview (about 2 hours) that the user opens "
        "from this task in the Wendro app.\n\nGive exactly one of:\n- `port`: a web server on this computer. To "
        "run a dev server, also pass its `command` (and `cwd`) instead of starting it yourself: background "
        "processes you start may be killed when your turn ends, while Wendro keeps a command it started running "
        "until the preview stops. The call returns once the port accepts connections (it waits up to about a "
        "minute).\n- `directory`: a folder of static files such as a build output; directory requests serve "
        "`index.html`.\n\nIn the page, call APIs through relative URLs or the dev server's proxy: hard-coded "
        "`http://localhost:<other port>` URLs do not work on the phone. Sharing the same port or directory again "
        "replaces the earlier preview.";
    json preview = objectSchema(
        {{"port",
          {{"type", "integer"},
           {"minimum", 1},
           {"maximum", 65535},
           {"description", "Port of the web server on this computer. Required together with `command`."}}},
         {"directory",
          {{"type", "string"},
           {"description",
            "Folder of static files to serve instead of a port. Absolute, or relative to this MCP server's "
            "working directory."}}},
         {"command",
          {{"type", "string"},
           {"description",
            "Shell command that starts a dev server listening on `port`, for example `npm run dev -- --port "
            "5173`. Wendro runs it in a login shell with your PATH, keeps it running while the preview is shared "
            "and stops it afterwards. Do not also start the same server yourself."}}},
         {"cwd",
          {{"type", "string"},
           {"description",
            "Directory to run `command` in, usually the project root. Absolute, or relative to this MCP server's "
            "working directory, which is also the default."}}},
         {"title", titleProperty()}},
        {});
    return toolEntry("share_preview", "Share a web page preview", previewDescription, std::move(preview));
}

json shareFileTool(const AgentToolOffer& offer) {
    json file = objectSchema(
        {{"path",
          {{"type", "string"},
           {"description", "File to share. Absolute, or relative to this MCP server's working directory."}}},
         {"title", titleProperty()}},
        {"path"});
    return toolEntry(
        "share_file", "Share a file",
        std::string("Send a file from this computer to the user's phone: a screenshot, an image, a video, a PDF, a "
                    "document or any other file type (archives, data files, design files…) up to 10 MB. ") +
            (offer.compressesVideos ? "Videos are compressed automatically. "
                                    : "Videos are sent as they are: this computer does not compress them. ") +
            "Images and videos are shown in the task on the phone; other files open in the phone's viewer when it "
            "supports the type and can always be saved from there. The user cannot see this computer's screen, so "
            "when something visual matters, take a screenshot and share it.",
        std::move(file));
}

json shareLinkTool(const AgentToolOffer& offer) {
    json link = objectSchema(
        {{"url", {{"type", "string"}, {"description", "Public http:// or https:// URL."}}}, {"title", titleProperty()}},
        {"url"});
    return toolEntry("share_link", "Share a link",
                     std::string("Send a public http(s) link to the user's phone, such as a deployed site, a pull "
                                 "request or documentation. ") +
                         (offer.previews ? "For pages served from this computer (localhost), use share_preview instead."
                                         : "Pages served from this computer (localhost) do not open on the phone: take a "
                                           "screenshot and share it with share_file."),
                     std::move(link));
}

json stopTool(const AgentToolOffer& offer) {
    if (offer.previews) {
        json stop = objectSchema(
            {{"id", {{"type", "string"}, {"description", "Preview id returned by share_preview or list_shares."}}}}, {"id"});
        return toolEntry("stop_preview", "Stop a preview",
                         "Stop sharing a preview created with share_preview. This closes the link on the phone "
                         "and stops the dev server command Wendro started for it. Previews also expire on their "
                         "own after about 2 hours.",
                         std::move(stop));
    }
    // Without previews the ids list_shares hands out still need a tool that takes them.
    return toolEntry("stop_share", "Stop sharing an item",
                     "Stop sharing an image, file, video or link this task shared to the user's phone: it "
                     "disappears from the task there.",
                     objectSchema({{"id", {{"type", "string"}, {"description", "Id returned by list_shares."}}}}, {"id"}));
}

json listSharesTool(const AgentToolOffer& offer) {
    return toolEntry("list_shares", "List shared items",
                     offer.previews ? "List what this task has shared to the user's phone (previews, images, "
                                      "files and links), newest first, with their ids."
                                    : "List what this task has shared to the user's phone (images, files and "
                                      "links), newest first, with their ids.",
                     objectSchema(json::object(), {}));
}

}  // namespace

json MCPServer::toolDefinitions(const AgentToolOffer& offer) {
    json tools = json::array();
    if (offer.previews) tools.push_back(sharePreviewTool());
    tools.push_back(shareFileTool(offer));
    tools.push_back(shareLinkTool(offer));
    tools.push_back(stopTool(offer));
    tools.push_back(listSharesTool(offer));
    return json{{"tools", std::move(tools)}};
}

std::string MCPServer::shareText(const Artifact& artifact, std::chrono::system_clock::time_point now,
                                 const AgentToolOffer& offer) {
    std::string text = "Shared with the user's phone: " + ShareSummaries::summaryLine(artifact, true, now) + ".";
    if (artifact.kind == ArtifactKind::preview)
        text += " The user opens it from this task in the Wendro app. Preview id: " + artifact.id +
                " (pass it to stop_preview to stop sharing).";
    else if (offer.previews) text += " Id: " + artifact.id + ".";
    else text += " Id: " + artifact.id + " (pass it to stop_share to stop sharing).";
    return text;
}

std::string MCPServer::listText(const std::vector<Artifact>& artifacts, std::chrono::system_clock::time_point now) {
    if (artifacts.empty()) return "Nothing has been shared from this task yet.";
    std::string text = "Shared from this task, newest first:";
    for (const auto& artifact : artifacts) {
        text += "\n- [" + std::string(rawValue(artifact.kind)) + "] \"" + artifact.title + "\"";
        const auto details = ShareSummaries::summaryDetails(artifact, true, now);
        if (!details.empty()) {
            std::string joined;
            for (const auto& detail : details) joined += (joined.empty() ? "" : ", ") + detail;
            text += " (" + joined + ")";
        }
        text += ", id " + artifact.id;
    }
    return text;
}

asio::awaitable<std::optional<json>> MCPServer::handleLine(std::string line) const {
    if (line == overlongLine) co_return errorReply(nullptr, -32700, "Parse error: line longer than 4 MiB");
    const std::string_view trimmed = UnicodeText::trimmed(line);
    if (trimmed.empty()) co_return std::nullopt;
    json message;
    try {
        message = json::parse(trimmed);
    } catch (const std::exception&) {
        co_return errorReply(nullptr, -32700, "Parse error: not valid JSON");
    }
    if (message.is_array()) co_return errorReply(nullptr, -32600, "Invalid Request: batches are not supported");
    if (!message.is_object()) co_return errorReply(nullptr, -32600, "Invalid Request: expected a JSON object");
    const json* method = member(message, "method");
    const json* id = member(message, "id");
    if (!method || !method->is_string()) {
        if (member(message, "result") || member(message, "error")) co_return std::nullopt;
        co_return errorReply(id ? *id : json(nullptr), -32600, "Invalid Request: missing method");
    }
    if (!id) co_return std::nullopt;  // a notification
    if (!id->is_number() && !id->is_string())
        co_return errorReply(nullptr, -32600, "Invalid Request: id must be a string or number");
    const json* jsonrpc = member(message, "jsonrpc");
    if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->get<std::string>() != "2.0")
        co_return errorReply(*id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
    const json* params = member(message, "params");
    const std::string name = method->get<std::string>();
    if (name == "initialize") co_return successReply(*id, initializeResult(params, cliPath, version, offer));
    if (name == "ping") co_return successReply(*id, json::object());
    if (name == "tools/list") co_return successReply(*id, toolDefinitions(offer));
    if (name == "tools/call") co_return co_await callTool(*id, params);
    co_return errorReply(*id, -32601, "Method not found: " + name);
}

asio::awaitable<json> MCPServer::callTool(const json& id, const json* params) const {
    const json* name = params ? member(*params, "name") : nullptr;
    if (!name || !name->is_string()) co_return errorReply(id, -32602, "Invalid params: tools/call needs a tool name");
    const std::string tool = name->get<std::string>();
    bool known = false;
    const json offered = toolDefinitions(offer);
    for (const auto& definition : offered["tools"]) known = known || definition["name"] == tool;
    if (!known) co_return errorReply(id, -32602, "Unknown tool: " + tool);
    json arguments = json::object();
    if (const json* given = member(*params, "arguments"); given && !given->is_null()) {
        if (!given->is_object()) co_return errorReply(id, -32602, "Invalid params: arguments must be an object");
        arguments = *given;
    }
    auto [text, isError] = co_await runTool(tool, arguments);
    json result = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
    if (isError) result["isError"] = true;
    co_return successReply(id, std::move(result));
}

asio::awaitable<std::pair<std::string, bool>> MCPServer::runTool(const std::string& name, const json& arguments) const {
    if (!service) co_return std::pair{unavailableReason, true};
    const auto at = now();
    std::exception_ptr failure;
    try {
        if (name == "share_preview") {
            auto port = portArgument(arguments, "port");
            auto directory = stringArgument(arguments, "directory");
            auto command = stringArgument(arguments, "command");
            auto cwd = stringArgument(arguments, "cwd");
            auto title = stringArgument(arguments, "title");
            if (port && directory) throw MCPArgumentError("Give either `port` or `directory`, not both.");
            if (command && !port) throw MCPArgumentError("`command` needs `port`: the port the dev server will listen on.");
            if (cwd && !command) throw MCPArgumentError("`cwd` only applies together with `command`.");
            if (!port && !directory)
                throw MCPArgumentError(
                    "Give `port` (a web server on this computer, optionally with the `command` that starts it) or "
                    "`directory` (a folder of static files).");
            auto request = SharePreviewRequest::fromUserInput(port, directory, command, cwd, title, local);
            co_return std::pair{shareText(co_await service->sharePreview(std::move(request)), at, offer), false};
        }
        if (name == "share_file") {
            const std::string path = local.resolve(requiredStringArgument(arguments, "path", "the file to share"));
            auto title = stringArgument(arguments, "title");
            co_return std::pair{shareText(co_await service->shareFile(path, std::move(title)), at, offer), false};
        }
        if (name == "share_link") {
            std::string url = requiredStringArgument(arguments, "url", "the public http(s) URL to share");
            auto title = stringArgument(arguments, "title");
            co_return std::pair{shareText(co_await service->shareLink(std::move(url), std::move(title)), at, offer), false};
        }
        if (name == "stop_preview") {
            const std::string id = requiredStringArgument(arguments, "id", "the preview id from share_preview or list_shares");
            co_await service->stopShare(id);
            co_return std::pair{"Stopped sharing preview " + id + ".", false};
        }
        if (name == "stop_share") {
            const std::string id = requiredStringArgument(arguments, "id", "the id from list_shares");
            co_await service->stopShare(id);
            co_return std::pair{"Stopped sharing " + id + ".", false};
        }
        co_return std::pair{listText(co_await service->listShares(), at), false};
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const MCPArgumentError& error) {
        co_return std::pair{error.message, true};
    } catch (const ToolsError& error) {
        if (error.kind() == ToolsError::Case::server)
            co_return std::pair{"Wendro refused " + name + ": " + error.englishPayload(), true};
        if (log) log("wendro mcp: " + name + " failed: " + error.englishMessage());
        co_return std::pair{error.englishMessage(), true};
    } catch (...) {
        co_return std::pair{name + " failed: " + describeException(std::current_exception()), true};
    }
}

asio::awaitable<void> MCPServer::run(std::shared_ptr<Channel<std::string>> lines,
                                     std::function<void(const std::string&)> write) const {
    auto executor = co_await asio::this_coro::executor;
    auto writer = std::make_shared<std::function<void(const std::string&)>>(std::move(write));
    auto finished = std::make_shared<Channel<bool>>();
    std::size_t started = 0;
    while (auto line = co_await lines->receive()) {
        ++started;
        asio::co_spawn(executor, answer(this, std::move(*line), writer, finished), asio::detached);
    }
    for (std::size_t done = 0; done < started; ++done) (void)co_await finished->receive();
}

}  // namespace wendro
