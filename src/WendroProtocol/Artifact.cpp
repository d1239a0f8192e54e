#include "WendroProtocol/Artifact.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void Artifact::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("kind", kind);
    e.field("title", title);
    e.field("createdAt", createdAt);
    e.field("contentType", contentType);
    e.field("size", size);
    e.field("url", url);
    e.field("port", port);
    e.field("expiresAt", expiresAt);
    e.field("posterId", posterId);
    e.field("duration", duration);
    e.field("remoteControl", remoteControl);
}

Artifact Artifact::fromJSON(const Decoder& d) {
    Artifact r;
    d.required("id", r.id);
    d.required("kind", r.kind);
    d.required("title", r.title);
    d.required("createdAt", r.createdAt);
    d.optional("contentType", r.contentType);
    d.optional("size", r.size);
    d.optional("url", r.url);
    d.optional("port", r.port);
    d.optional("expiresAt", r.expiresAt);
    d.optional("posterId", r.posterId);
    d.optional("duration", r.duration);
    d.optional("remoteControl", r.remoteControl);
    return r;
}

}  // namespace wendro
