#include "WendroHostKit/Admin/AdminRequest.hpp"

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <optional>

namespace wendro {

std::optional<std::string> AdminRequest::connectorKindRefusal(std::string_view kind) {
    if (kind.starts_with("acp:") && kind.size() > 4) return std::nullopt;
    const auto parsed = fromRawValue<ConnectorKind>(kind);
    if (parsed && *parsed != ConnectorKind::acp) return std::nullopt;
    std::string choices;
    for (auto each : allCases<ConnectorKind>()) {
        if (each == ConnectorKind::acp) continue;
        if (!choices.empty()) choices += "、";
        choices += rawValue(each);
    }
    return "没有这个 agent：" + std::string(kind) + "（可选：" + choices + "，ACP agent 写 acp:<id>）";
}

namespace {

struct Payload {
    const AdminRequest* request;
    void toJSON(Encoder& e) const {
        const AdminRequest& r = *request;
        switch (r.kind) {
        case AdminRequest::Kind::removePhone: e.field("id", r.id); break;
        case AdminRequest::Kind::setConnector:
            e.field("kind", r.connector);
            e.field("enabled", r.enabled);
            break;
        case AdminRequest::Kind::updateSettings: e.field("update", r.update); break;
        case AdminRequest::Kind::resumeCommand: e.field("taskId", r.taskId); break;
        case AdminRequest::Kind::setRelay:
            e.field("url", r.url);
            e.field("unpair", r.unpair);
            break;
        default: break;
        }
    }
};

}  // namespace

void AdminRequest::encodeJSONValue(Encoder& e) const {
    e.beginObject();
    e.beginMember(caseName());
    e.beginObject();
    Payload{this}.toJSON(e);
    e.endObject();
    e.endMember();
    e.endObject();
}

AdminRequest AdminRequest::decodeJSONValue(const Decoder& d) {
    if (!d.json().is_object()) d.typeMismatch("Dictionary", false);
    std::optional<Kind> found;
    int count = 0;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        if (d.find(caseNames[i])) {
            found = static_cast<Kind>(i);
            ++count;
        }
    }
    if (count != 1) d.failHere(DecodingError::Kind::wrongType, "Invalid number of keys found, expected one.");
    std::string_view name = caseNames[static_cast<std::size_t>(*found)];
    Decoder payload(d, name, *d.find(name));
    if (!payload.json().is_object()) payload.typeMismatch("Dictionary", true);

    AdminRequest r{.kind = *found};
    switch (r.kind) {
    case Kind::removePhone: payload.required("id", r.id); break;
    case Kind::setConnector:
        payload.required("kind", r.connector);
        payload.required("enabled", r.enabled);
        break;
    case Kind::updateSettings:
        if (!payload.has("update"))
            payload.fail(DecodingError::Kind::missingKey, "update", "No value associated with key \"update\"");
        payload.required("update", r.update);
        break;
    case Kind::resumeCommand: payload.required("taskId", r.taskId); break;
    case Kind::setRelay:
        payload.required("url", r.url);
        payload.required("unpair", r.unpair);
        break;
    default: break;
    }
    return r;
}

}  // namespace wendro
