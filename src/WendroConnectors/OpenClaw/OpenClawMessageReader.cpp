#include "WendroConnectors/OpenClaw/OpenClawMessageReader.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"
#include "WendroConnectors/OpenClaw/OpenClawMessageText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace wendro {

namespace {

using Role = Message::Role;

std::optional<std::chrono::duration<double, std::milli>> messageTime(const JSONValue* value) {
    using namespace std::chrono;
    if (!value) return std::nullopt;
    if (value->kind() == JSONValue::Kind::integer || value->kind() == JSONValue::Kind::number) {
        double ms = *value->doubleValue();
        if (ms > 0) return duration<double, std::milli>(ms);
        return std::nullopt;
    }
    if (const std::string* text = value->stringValue()) {
        if (auto whole = parseInternetDateTime(*text))
            return duration<double, std::milli>(duration_cast<milliseconds>(whole->time_since_epoch()).count());
        if (auto fraction = parseInternetDateTimeWithFraction(*text))
            return duration<double, std::milli>(fraction->time_since_epoch().count());
    }
    return std::nullopt;
}

std::vector<ImageSource> imageSources(const JSONValue& content) {
    std::vector<ImageSource> images;
    const JSONValue::Array* parts = content.arrayValue();
    if (!parts) return images;
    for (const JSONValue& part : *parts) {
        const JSONValue* type = part["type"];
        if (!type || !type->stringValue() || *type->stringValue() != "image") continue;
        const JSONValue* data = part["data"];
        const JSONValue* mime = part["mimeType"];
        if (!data || !data->stringValue() || !mime || !mime->stringValue()) continue;
        if (auto image = ImageSource::fromBase64(*data->stringValue(), *mime->stringValue()))
            images.push_back(std::move(*image));
    }
    return images;
}

const std::string* stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->stringValue() : nullptr;
}

}  // namespace

std::string OpenClawMessageReader::toolCallText(const JSONValue& part) {
    const std::string* nameValue = stringMember(part, "name");
    const std::string name = nameValue ? *nameValue : "工具";
    const JSONValue* arguments = part["arguments"];
    if (!arguments) arguments = part["input"];
    std::optional<JSONValue> decoded;
    if (arguments && arguments->stringValue()) {
        decoded = JSONValue::tryParse(*arguments->stringValue());
        arguments = decoded ? &*decoded : nullptr;
    }
    if (arguments) {
        const std::string* command = stringMember(*arguments, "command");
        if (!command) command = stringMember(*arguments, "cmd");
        if (command) {
            std::string_view trimmed = UnicodeText::trimmed(*command);
            if (!trimmed.empty()) return "$ " + std::string(trimmed);
        }
        for (auto key : {"path", "file_path", "filePath"})
            if (const std::string* path = stringMember(*arguments, key); path && !path->empty())
                return "调用 " + name + "：" + storetext::lastPathComponent(*path);
    }
    return "调用 " + name;
}

std::vector<TranscriptEntry> OpenClawMessageReader::messageEntries(const JSONValue& message) {
    std::vector<TranscriptEntry> entries;
    if (!message.objectValue()) return entries;
    const JSONValue* meta = message["__openclaw"];
    if (meta && !meta->objectValue()) meta = nullptr;
    if (meta && stringMember(*meta, "kind")) return entries;

    const auto time = messageTime(message["timestamp"]);
    const auto instant = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        time.value_or(std::chrono::duration<double, std::milli>(0))));
    const std::string createdAt = ProtocolJSON::timestamp(instant);

    const std::string* role = stringMember(message, "role");
    std::string id;
    if (const std::string* metaId = meta ? stringMember(*meta, "id") : nullptr) {
        id = *metaId;
    } else if (const JSONValue* seq = meta ? (*meta)["seq"] : nullptr; seq && seq->intValue()) {
        id = "seq-" + std::to_string(*seq->intValue());
    } else if (const std::string* ownId = stringMember(message, "id")) {
        id = *ownId;
    } else {
        id = (role ? *role : std::string()) + "-" + std::to_string(time ? std::llround(time->count()) : 0);
    }
    if (!role) return entries;

    const JSONValue empty;
    const JSONValue* contentMember = message["content"];
    const JSONValue& content = contentMember ? *contentMember : empty;
    if (*role == "user") {
        if (const JSONValue* carrier = message["runtimeContextCarrier"]; carrier && carrier->boolValue() == true)
            return entries;
        auto text = OpenClawMessageText::of(content);
        if (auto entry = TranscriptEntry::make(id, Role::user, text ? std::optional<std::string_view>(*text) : std::nullopt,
                                               createdAt, imageSources(content), true))
            entries.push_back(std::move(*entry));
        return entries;
    }
    if (*role != "assistant") return entries;

    auto add = [&](Role entryRole, const std::string& text) {
        std::string entryId = entries.empty() ? id : id + "#" + std::to_string(entries.size());
        if (auto entry = TranscriptEntry::make(std::move(entryId), entryRole, std::string_view(text), createdAt, {}, true))
            entries.push_back(std::move(*entry));
    };
    if (const std::string* text = content.stringValue()) {
        add(Role::agent, *text);
        return entries;
    }
    const JSONValue::Array* parts = content.arrayValue();
    if (!parts) return entries;
    std::vector<std::string> buffer;
    auto flush = [&] {
        if (buffer.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < buffer.size(); ++i) joined += (i ? "\n" : "") + buffer[i];
        buffer.clear();
        if (!joined.empty()) add(Role::agent, joined);
    };
    for (const JSONValue& part : *parts) {
        const std::string* type = stringMember(part, "type");
        if (!type) continue;
        if (*type == "text") {
            if (const std::string* text = stringMember(part, "text")) buffer.push_back(*text);
        } else if (*type == "toolCall" || *type == "tool_use") {
            flush();
            add(Role::tool, toolCallText(part));
        }
    }
    flush();
    return entries;
}

std::vector<TranscriptEntry> OpenClawMessageReader::transcriptEntries(const JSONValue& reply) {
    const JSONValue::Array* messages = reply.arrayValue();
    if (!messages)
        if (const JSONValue* member = reply["messages"]) messages = member->arrayValue();
    std::vector<TranscriptEntry> entries;
    if (!messages) return entries;
    for (const JSONValue& message : *messages)
        for (auto& entry : messageEntries(message)) entries.push_back(std::move(entry));
    std::map<std::string, int> seen;
    for (auto& entry : entries) {
        int repeats = seen[entry.message.id]++;
        if (repeats > 0) entry.message.id += "~" + std::to_string(repeats);
    }
    return entries;
}

std::int64_t OpenClawMessageReader::requestLimit(std::int64_t limit) {
    return 8 * (std::clamp<std::int64_t>(limit, 1, 40) + 1);
}

asio::awaitable<MessageReader::Transcript> OpenClawMessageReader::transcript(std::string taskId, std::int64_t limit) {
    const std::string key = sessionIdFromTaskId(ConnectorKind::openclaw, taskId);
    JSONValue reply = co_await fetch_(key, requestLimit(limit));
    std::vector<TranscriptEntry> entries = transcriptEntries(reply);
    // The gateway's history knows nothing of the folder the phone asked for; the notice opens it.
    if (notice_)
        if (auto notice = co_await notice_(key))
            if (auto entry = TranscriptEntry::make("folder-notice", Role::agent, std::string_view(notice->text),
                                                   ProtocolJSON::timestamp(notice->at), {}, false))
                entries.insert(entries.begin(), std::move(*entry));
    auto window = TranscriptWindow::recent(std::move(entries), limit);
    bool hasMore = window.hasEarlier;
    if (const JSONValue* more = reply["hasMore"]; more && more->boolValue() == true) hasMore = true;
    co_return Transcript{std::move(window.entries), hasMore};
}

namespace {

asio::awaitable<JSONValue> fetchHistoryOnce(asio::any_io_executor executor, OpenClawConnector::ConfigProvider provider,
                                            std::shared_ptr<WebSocketTransport> transport, std::string clientVersion,
                                            Clock* clock, std::string key, std::int64_t limit) {
    auto gateway = OpenClawGateway::create(executor, std::move(transport),
                                           OpenClawGateway::Configuration::make(provider(), std::move(clientVersion)), *clock);
    std::exception_ptr failure;
    JSONValue reply;
    try {
        co_await gateway->connect();
        reply = co_await gateway->request("chat.history", OpenClawConnector::historyParams(key, limit));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await gateway->close();
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

asio::awaitable<JSONValue> fetchHistory(asio::any_io_executor executor, OpenClawMessageReader::ConnectorLookup lookup,
                                        OpenClawConnector::ConfigProvider provider,
                                        std::shared_ptr<WebSocketTransport> transport, std::string clientVersion, Clock* clock,
                                        std::string key, std::int64_t limit) {
    auto connector = lookup ? lookup() : nullptr;
    if (connector && co_await connector->isConnected()) co_return co_await connector->chatHistory(std::move(key), limit);
    co_return co_await fetchHistoryOnce(std::move(executor), std::move(provider), std::move(transport),
                                        std::move(clientVersion), clock, std::move(key), limit);
}

asio::awaitable<std::optional<OpenClawConnector::FolderNotice>> folderNoticeOf(OpenClawMessageReader::ConnectorLookup lookup,
                                                                               std::string key) {
    auto connector = lookup ? lookup() : nullptr;
    if (!connector) co_return std::nullopt;
    co_return co_await connector->folderNotice(std::move(key));
}

}  // namespace

std::shared_ptr<OpenClawMessageReader> OpenClawMessageReader::make(const asio::any_io_executor& executor,
                                                                   ConnectorLookup connector,
                                                                   OpenClawConnector::ConfigProvider configProvider,
                                                                   std::shared_ptr<WebSocketTransport> transport,
                                                                   std::string clientVersion, Clock& clock) {
    Clock* clockPointer = &clock;
    return std::make_shared<OpenClawMessageReader>(
        [executor, connector, configProvider, transport, clientVersion, clockPointer](std::string key, std::int64_t limit) {
            return fetchHistory(executor, connector, configProvider, transport, clientVersion, clockPointer, std::move(key),
                                limit);
        },
        [connector](std::string key) { return folderNoticeOf(connector, std::move(key)); });
}

}  // namespace wendro
