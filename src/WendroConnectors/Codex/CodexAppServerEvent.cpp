#include "WendroConnectors/Codex/CodexAppServerEvent.hpp"

namespace wendro {

namespace {

const std::string* stringMember(const JSONValue* object, std::string_view key) {
    if (!object) return nullptr;
    const JSONValue* value = (*object)[key];
    return value ? value->stringValue() : nullptr;
}

std::optional<std::string> optionalString(const JSONValue* object, std::string_view key) {
    if (const std::string* s = stringMember(object, key)) return *s;
    return std::nullopt;
}

}  // namespace

CodexThreadStatus CodexThreadStatus::fromText(std::string_view text) {
    using C = Case;
    if (text == "notLoaded") return {C::notLoaded, {}};
    if (text == "idle") return {C::idle, {}};
    if (text == "active") return {C::active, {}};
    if (text == "systemError") return {C::systemError, {}};
    return {C::unknown, std::string(text)};
}

CodexTurnStatus CodexTurnStatus::fromText(std::string_view text) {
    using C = Case;
    if (text == "inProgress") return {C::inProgress, {}};
    if (text == "completed") return {C::completed, {}};
    if (text == "interrupted") return {C::interrupted, {}};
    if (text == "failed") return {C::failed, {}};
    return {C::unknown, std::string(text)};
}

std::optional<CodexFileChange> CodexFileChange::fromJSON(const JSONValue& value) {
    const std::string* path = stringMember(&value, "path");
    if (!path) return std::nullopt;
    CodexFileChange change;
    change.path = *path;
    if (const std::string* kind = stringMember(&value, "kind")) change.kind = *kind;
    if (const std::string* diff = stringMember(&value, "diff")) change.diff = *diff;
    return change;
}

std::optional<CodexItem> CodexItem::fromJSON(const JSONValue& value) {
    const std::string* id = stringMember(&value, "id");
    const std::string* type = stringMember(&value, "type");
    if (!id || !type) return std::nullopt;
    CodexItem item;
    item.id = *id;
    item.type = *type;
    item.text = optionalString(&value, "text");
    item.command = optionalString(&value, "command");
    if (const JSONValue* changes = value["changes"]; changes && changes->arrayValue()) {
        for (const JSONValue& element : *changes->arrayValue()) {
            if (auto change = CodexFileChange::fromJSON(element)) item.changes.push_back(std::move(*change));
        }
    }
    item.raw = value;
    return item;
}

std::optional<std::string> codexTurnErrorMessage(const JSONValue* error) {
    if (!error || error->isNull()) return std::nullopt;
    if (const std::string* text = error->stringValue()) return *text;
    return optionalString(error, "message");
}

std::optional<std::string> codexTurnErrorInfo(const JSONValue* error) {
    if (!error || error->kind() != JSONValue::Kind::object) return std::nullopt;
    const JSONValue* info = (*error)["codexErrorInfo"];
    if (!info) return std::nullopt;
    if (const std::string* text = info->stringValue()) return *text;
    if (const auto* object = info->objectValue(); object && object->size() == 1) return object->begin()->first;
    return std::nullopt;
}

CodexNotification CodexNotification::parse(const std::string& method, const JSONValue& params) {
    CodexNotification n;
    n.method = method;
    n.params = params;
    auto other = [&] {
        CodexNotification o;
        o.method = method;
        o.params = params;
        return o;
    };
    if (method == "error") {
        n.value = Case::serverError;
        n.message = optionalString(&params, "message").value_or("app-server 报错");
        return n;
    }
    if (method == "thread/started") {
        const JSONValue* thread = params["thread"];
        const std::string* id = stringMember(thread, "id");
        if (!id) return other();
        n.value = Case::threadStarted;
        n.threadId = *id;
        n.thread = *thread;
        return n;
    }
    const std::string* threadId = stringMember(&params, "threadId");
    if (method == "thread/status/changed") {
        if (!threadId) return other();
        n.value = Case::threadStatusChanged;
        n.threadId = *threadId;
        const std::string* type = stringMember(params["status"], "type");
        n.threadStatus = CodexThreadStatus::fromText(type ? std::string_view(*type) : std::string_view());
        return n;
    }
    if (method == "turn/started") {
        if (!threadId) return other();
        n.value = Case::turnStarted;
        n.threadId = *threadId;
        n.turnId = optionalString(params["turn"], "id").value_or("");
        return n;
    }
    if (method == "turn/completed") {
        if (!threadId) return other();
        n.value = Case::turnCompleted;
        n.threadId = *threadId;
        const JSONValue* turn = params["turn"];
        const std::string* status = stringMember(turn, "status");
        n.turnStatus = CodexTurnStatus::fromText(status ? std::string_view(*status) : std::string_view());
        n.turnId = optionalString(turn, "id").value_or("");
        const JSONValue* error = turn ? (*turn)["error"] : nullptr;
        n.error = codexTurnErrorMessage(error);
        n.errorInfo = codexTurnErrorInfo(error);
        return n;
    }
    if (method == "item/agentMessage/delta") {
        const std::string* delta = stringMember(&params, "delta");
        if (!threadId || !delta) return other();
        n.value = Case::agentMessageDelta;
        n.threadId = *threadId;
        n.delta = *delta;
        n.itemId = optionalString(&params, "itemId").value_or("");
        return n;
    }
    if (method == "item/started" || method == "item/completed") {
        const JSONValue* itemJSON = params["item"];
        auto item = itemJSON ? CodexItem::fromJSON(*itemJSON) : std::nullopt;
        if (!threadId || !item) return other();
        n.value = method == "item/started" ? Case::itemStarted : Case::itemCompleted;
        n.threadId = *threadId;
        n.item = std::move(item);
        n.turnId = optionalString(&params, "turnId");
        return n;
    }
    return other();
}

CodexServerRequest::Kind CodexServerRequest::Kind::fromMethod(std::string_view method) {
    using C = Case;
    if (method == "item/commandExecution/requestApproval") return {C::commandExecution, {}};
    if (method == "item/fileChange/requestApproval") return {C::fileChange, {}};
    if (method == "item/permissions/requestApproval") return {C::permissions, {}};
    if (method == "item/tool/requestUserInput") return {C::userInput, {}};
    return {C::other, std::string(method)};
}

CodexServerRequest CodexServerRequest::make(CodexRequestID id, std::string method, JSONValue params,
                                            std::vector<CodexFileChange> fileChanges) {
    CodexServerRequest r;
    r.id = std::move(id);
    r.kind = Kind::fromMethod(method);
    r.method = std::move(method);
    r.threadId = optionalString(&params, "threadId");
    r.turnId = optionalString(&params, "turnId");
    r.itemId = optionalString(&params, "itemId");
    r.params = std::move(params);
    r.fileChanges = std::move(fileChanges);
    return r;
}

}  // namespace wendro
