#include "WendroProtocol/WorkspaceRecords.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <algorithm>

namespace wendro {

void WorkspaceStatus::Display::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("x", x);
    e.field("y", y);
    e.field("width", width);
    e.field("height", height);
}

WorkspaceStatus::Display WorkspaceStatus::Display::fromJSON(const Decoder& d) {
    Display r;
    d.required("id", r.id);
    d.required("x", r.x);
    d.required("y", r.y);
    d.required("width", r.width);
    d.required("height", r.height);
    return r;
}

bool WorkspaceStatus::supports(std::string_view feature) const {
    if (!features) return feature == WorkspaceFeature::screen;
    return std::find(features->begin(), features->end(), feature) != features->end();
}

void WorkspaceStatus::toJSON(Encoder& e) const {
    e.field("features", features);
    e.field("armed", armed);
    e.field("armedUntil", armedUntil);
    e.field("home", home);
    e.field("platform", platform);
    e.field("accessibility", accessibility);
    e.field("screenCapture", screenCapture);
    e.field("secureInput", secureInput);
    e.field("streaming", streaming);
    e.field("frontmost", frontmost);
    e.field("displays", displays);
}

WorkspaceStatus WorkspaceStatus::fromJSON(const Decoder& d) {
    WorkspaceStatus r;
    d.optional("features", r.features);
    d.required("armed", r.armed);
    d.optional("armedUntil", r.armedUntil);
    d.optional("home", r.home);
    d.optional("platform", r.platform);
    d.optional("accessibility", r.accessibility);
    d.optional("screenCapture", r.screenCapture);
    d.optional("secureInput", r.secureInput);
    d.optional("streaming", r.streaming);
    d.optional("frontmost", r.frontmost);
    d.optional("displays", r.displays);
    return r;
}

std::optional<WorkspaceEntry::Kind> WorkspaceEntry::kindFromRaw(std::string_view text) { return fromRawValue<Kind>(text); }

void WorkspaceEntry::toJSON(Encoder& e) const {
    e.field("name", name);
    e.field("kind", kind);
    e.field("link", link);
    e.field("size", size);
    e.field("mtimeMs", mtimeMs);
    e.field("hidden", hidden);
    e.field("git", git);
    e.field("undecodable", undecodable);
}

WorkspaceEntry WorkspaceEntry::fromJSON(const Decoder& d) {
    WorkspaceEntry r;
    d.required("name", r.name);
    std::string kind;
    d.required("kind", kind);
    r.kind = kindFromRaw(kind).value_or(Kind::other);
    d.optional("link", r.link);
    d.optional("size", r.size);
    d.required("mtimeMs", r.mtimeMs);
    d.optional("hidden", r.hidden);
    d.optional("git", r.git);
    d.optional("undecodable", r.undecodable);
    return r;
}

void WorkspaceListing::toJSON(Encoder& e) const {
    e.field("path", path);
    e.field("entries", entries);
    e.field("truncated", truncated);
    e.field("repoRoot", repoRoot);
}

WorkspaceListing WorkspaceListing::fromJSON(const Decoder& d) {
    WorkspaceListing r;
    d.required("path", r.path);
    d.required("entries", r.entries);
    d.optional("truncated", r.truncated);
    d.optional("repoRoot", r.repoRoot);
    return r;
}

void WorkspaceFileStamp::toJSON(Encoder& e) const {
    e.field("mtimeMs", mtimeMs);
    e.field("size", size);
}

WorkspaceFileStamp WorkspaceFileStamp::fromJSON(const Decoder& d) {
    WorkspaceFileStamp r;
    d.required("mtimeMs", r.mtimeMs);
    d.required("size", r.size);
    return r;
}

void WorkspaceFileHeader::toJSON(Encoder& e) const {
    e.field("size", size);
    e.field("mtimeMs", mtimeMs);
    e.field("contentType", contentType);
}

WorkspaceFileHeader WorkspaceFileHeader::fromJSON(const Decoder& d) {
    WorkspaceFileHeader r;
    d.required("size", r.size);
    d.required("mtimeMs", r.mtimeMs);
    d.optional("contentType", r.contentType);
    return r;
}

void WorkspaceReadEnd::toJSON(Encoder& e) const { e.field("size", size); }

WorkspaceReadEnd WorkspaceReadEnd::fromJSON(const Decoder& d) {
    WorkspaceReadEnd r;
    d.required("size", r.size);
    return r;
}

}  // namespace wendro
