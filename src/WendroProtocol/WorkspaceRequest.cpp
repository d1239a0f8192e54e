#include "WendroProtocol/WorkspaceRequest.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void WorkspaceRequest::List::toJSON(Encoder& e) const {
    e.field("path", path);
    e.field("hidden", hidden);
}
WorkspaceRequest::List WorkspaceRequest::List::fromJSON(const Decoder& d) {
    List r;
    d.required("path", r.path);
    d.optional("hidden", r.hidden);
    return r;
}

void WorkspaceRequest::Target::toJSON(Encoder& e) const { e.field("path", path); }
WorkspaceRequest::Target WorkspaceRequest::Target::fromJSON(const Decoder& d) {
    Target r;
    d.required("path", r.path);
    return r;
}

void WorkspaceRequest::Write::toJSON(Encoder& e) const {
    e.field("path", path);
    e.field("content", content);
    e.field("expect", expect);
}
WorkspaceRequest::Write WorkspaceRequest::Write::fromJSON(const Decoder& d) {
    Write r;
    d.required("path", r.path);
    d.required("content", r.content);
    d.optional("expect", r.expect);
    return r;
}

void WorkspaceRequest::Rename::toJSON(Encoder& e) const {
    e.field("from", from);
    e.field("to", to);
}
WorkspaceRequest::Rename WorkspaceRequest::Rename::fromJSON(const Decoder& d) {
    Rename r;
    d.required("from", r.from);
    d.required("to", r.to);
    return r;
}

void WorkspaceRequest::UploadBegin::toJSON(Encoder& e) const {
    e.field("dir", dir);
    e.field("name", name);
    e.field("size", size);
}
WorkspaceRequest::UploadBegin WorkspaceRequest::UploadBegin::fromJSON(const Decoder& d) {
    UploadBegin r;
    d.required("dir", r.dir);
    d.required("name", r.name);
    d.required("size", r.size);
    return r;
}

void WorkspaceRequest::UploadChunk::toJSON(Encoder& e) const {
    e.field("uploadId", uploadId);
    e.field("offset", offset);
    e.field("bytes", bytes);
}
WorkspaceRequest::UploadChunk WorkspaceRequest::UploadChunk::fromJSON(const Decoder& d) {
    UploadChunk r;
    d.required("uploadId", r.uploadId);
    d.required("offset", r.offset);
    d.required("bytes", r.bytes);
    return r;
}

void WorkspaceRequest::UploadCommit::toJSON(Encoder& e) const { e.field("uploadId", uploadId); }
WorkspaceRequest::UploadCommit WorkspaceRequest::UploadCommit::fromJSON(const Decoder& d) {
    UploadCommit r;
    d.required("uploadId", r.uploadId);
    return r;
}

void WorkspaceRequest::Arm::toJSON(Encoder& e) const { e.field("on", on); }
WorkspaceRequest::Arm WorkspaceRequest::Arm::fromJSON(const Decoder& d) {
    Arm r;
    d.required("on", r.on);
    return r;
}

void WorkspaceRequest::TermCreate::toJSON(Encoder& e) const {
    e.field("cwd", cwd);
    e.field("cols", cols);
    e.field("rows", rows);
}
WorkspaceRequest::TermCreate WorkspaceRequest::TermCreate::fromJSON(const Decoder& d) {
    TermCreate r;
    d.required("cwd", r.cwd);
    d.required("cols", r.cols);
    d.required("rows", r.rows);
    return r;
}

void WorkspaceRequest::TermClose::toJSON(Encoder& e) const { e.field("id", id); }
WorkspaceRequest::TermClose WorkspaceRequest::TermClose::fromJSON(const Decoder& d) {
    TermClose r;
    d.required("id", r.id);
    return r;
}

void WorkspaceUploadStarted::toJSON(Encoder& e) const { e.field("uploadId", uploadId); }
WorkspaceUploadStarted WorkspaceUploadStarted::fromJSON(const Decoder& d) {
    WorkspaceUploadStarted r;
    d.required("uploadId", r.uploadId);
    return r;
}

void WorkspaceUploadProgress::toJSON(Encoder& e) const { e.field("received", received); }
WorkspaceUploadProgress WorkspaceUploadProgress::fromJSON(const Decoder& d) {
    WorkspaceUploadProgress r;
    d.required("received", r.received);
    return r;
}

void WorkspaceCommitted::toJSON(Encoder& e) const { e.field("path", path); }
WorkspaceCommitted WorkspaceCommitted::fromJSON(const Decoder& d) {
    WorkspaceCommitted r;
    d.required("path", r.path);
    return r;
}

void WorkspaceEmpty::toJSON(Encoder&) const {}
WorkspaceEmpty WorkspaceEmpty::fromJSON(const Decoder&) { return {}; }

const char* WorkspaceFailure::what() const noexcept { return rawValue(code).data(); }

void WorkspaceFailure::toJSON(Encoder& e) const {
    e.field("code", code);
    e.field("detail", detail);
    e.field("current", current);
}

WorkspaceFailure WorkspaceFailure::fromJSON(const Decoder& d) {
    WorkspaceFailure r;
    std::string code;
    d.required("code", code);
    r.code = fromRawValue<Code>(code).value_or(Code::failed);
    d.optional("detail", r.detail);
    d.optional("current", r.current);
    return r;
}

namespace {
struct FailureBox {
    WorkspaceFailure failure;
    void toJSON(Encoder& e) const { e.field("failure", failure); }
    static FailureBox fromJSON(const Decoder&) { return {}; }
};
}  // namespace

std::string WorkspaceReply::failureBody(const WorkspaceFailure& failure) {
    try {
        return ProtocolJSON::encode(FailureBox{failure});
    } catch (const std::exception&) {
        return R"({"failure":{"code":"failed"}})";
    }
}

std::optional<WorkspaceFailure> WorkspaceReply::probeFailure(std::string_view bytes) {
    nlohmann::json json;
    try {
        json = ProtocolJSON::parse(bytes);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("failure");
    if (it == json.end()) return std::nullopt;
    try {
        nlohmann::json wrapped = {{"failure", *it}};
        Decoder root(wrapped);
        WorkspaceFailure failure;
        root.required("failure", failure);
        return failure;
    } catch (const DecodingError&) {
        return WorkspaceFailure(WorkspaceFailure::Code::failed, "malformed failure");
    }
}

}  // namespace wendro
