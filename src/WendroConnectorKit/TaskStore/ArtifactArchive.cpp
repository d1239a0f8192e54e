#include "WendroConnectorKit/TaskStore/ArtifactArchive.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"

namespace wendro {
namespace {

constexpr HostFileArchive::FileLayout artifactsLayout{"artifacts.json", LogArea::artifacts, "tasks"};

}  // namespace

void StoredArtifact::toJSON(Encoder& e) const {
    e.field("artifact", artifact);
    e.field("origin", origin);
}

StoredArtifact StoredArtifact::fromJSON(const Decoder& d) {
    StoredArtifact s;
    d.required("artifact", s.artifact);
    d.optional("origin", s.origin);
    return s;
}

bool ArtifactArchive::isExpired(const Artifact& artifact, std::chrono::system_clock::time_point now) {
    if (!artifact.expiresAt) return false;
    auto at = parseInternetDateTimeWithFraction(*artifact.expiresAt);
    if (!at) return false;
    return std::chrono::floor<std::chrono::seconds>(*at) <= now;  // the fraction does not count
}

ArtifactMap ArtifactArchive::load(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    ArtifactMap out;
    HostFileArchive::load(file, artifactsLayout, [&](const nlohmann::json& entry, const std::string& path) {
        auto taskId = HostFileArchive::requiredString(entry, "taskId", path);
        auto list = entry.find("artifacts");
        if (list == entry.end()) throw std::runtime_error(path + ": missing key \"artifacts\"");
        if (!list->is_array()) throw std::runtime_error(path + ".artifacts is not an array");
        if (taskId.empty()) return;
        std::vector<StoredArtifact> kept;
        for (auto& element : *list) {
            StoredArtifact stored;
            try {
                stored = ProtocolJSON::decodeJSON<StoredArtifact>(element);
            } catch (const DecodingError&) {
                continue;  // a damaged artifact is dropped alone, silently
            }
            if (stored.artifact.kind == ArtifactKind::preview || isExpired(stored.artifact, now)) continue;
            if (kept.size() == maxArtifactsPerEntry) break;
            kept.push_back(std::move(stored));
        }
        if (kept.empty()) return;
        auto& target = out[taskId];
        target.insert(target.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    });
    return out;
}

void ArtifactArchive::save(const ArtifactMap& artifacts, const std::filesystem::path& file) {
    struct Entry {
        const std::string* taskId;
        const std::vector<StoredArtifact>* artifacts;
        void toJSON(Encoder& e) const {
            e.field("taskId", *taskId);
            e.field("artifacts", *artifacts);
        }
        static Entry fromJSON(const Decoder&) { return {}; }
    };
    struct File {
        std::vector<Entry> tasks;
        void toJSON(Encoder& e) const {
            e.field("version", currentVersion);
            e.field("tasks", tasks);
        }
        static File fromJSON(const Decoder&) { return {}; }
    };
    File f;
    for (auto& [id, list] : artifacts)
        if (!list.empty()) f.tasks.push_back({&id, &list});
    std::string bytes;
    try {
        bytes = ProtocolJSON::encode(f);
    } catch (const std::exception& e) {
        HostFileArchive::logWriteFailure(artifactsLayout, e.what());
        return;
    }
    HostFileArchive::saveBytes(file, artifactsLayout, bytes);
}

}  // namespace wendro
