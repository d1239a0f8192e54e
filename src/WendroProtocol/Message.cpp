#include "WendroProtocol/Message.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void MessageAttachment::toJSON(Encoder& e) const {
    e.field("artifactId", artifactId);
    e.field("contentType", contentType);
    e.field("size", size);
    e.field("width", width);
    e.field("height", height);
}

MessageAttachment MessageAttachment::fromJSON(const Decoder& d) {
    MessageAttachment r;
    d.required("artifactId", r.artifactId);
    d.required("contentType", r.contentType);
    d.required("size", r.size);
    d.optional("width", r.width);
    d.optional("height", r.height);
    return r;
}

void MessageFileRef::toJSON(Encoder& e) const {
    e.field("path", path);
    e.field("name", name);
    e.field("contentType", contentType);
    e.field("size", size);
    e.field("artifactId", artifactId);
}

MessageFileRef MessageFileRef::fromJSON(const Decoder& d) {
    MessageFileRef r;
    d.required("path", r.path);
    d.required("name", r.name);
    d.required("contentType", r.contentType);
    d.required("size", r.size);
    d.optional("artifactId", r.artifactId);
    return r;
}

void Message::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("role", role);
    e.field("text", text);
    e.field("createdAt", createdAt);
    e.field("attachments", attachments);
    e.field("files", files);
}

Message Message::fromJSON(const Decoder& d) {
    Message r;
    d.required("id", r.id);
    d.required("role", r.role);
    d.required("text", r.text);
    d.required("createdAt", r.createdAt);
    d.optional("attachments", r.attachments);
    d.optional("files", r.files);
    return r;
}

void TaskMessages::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("agentId", agentId);
    e.field("messages", messages);
    e.field("hasMore", hasMore);
    e.field("fetchedAt", fetchedAt);
}

TaskMessages TaskMessages::fromJSON(const Decoder& d) {
    TaskMessages r;
    d.required("taskId", r.taskId);
    d.required("agentId", r.agentId);
    d.required("messages", r.messages);
    d.required("hasMore", r.hasMore);
    d.required("fetchedAt", r.fetchedAt);
    return r;
}

}  // namespace wendro
