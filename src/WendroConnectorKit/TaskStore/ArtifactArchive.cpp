#include "WendroConnectorKit/TaskStore/ArtifactArchive.hpp"

#include <cctype>

#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {
namespace {

constexpr HostFileArchive::FileLayout artifactsLayout{"artifacts.json", LogArea::artifacts, "tasks"};

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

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

std::optional<std::chrono::system_clock::time_point> ArtifactArchive::parseTime(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {  // fractional seconds are dropped
        ++i;
        std::size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) return std::nullopt;
    }
    int offsetSeconds = 0;
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
            return std::nullopt;
        offsetSeconds = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offsetSeconds);
    return time_point_cast<system_clock::duration>(t);
}

bool ArtifactArchive::isExpired(const Artifact& artifact, std::chrono::system_clock::time_point now) {
    if (!artifact.expiresAt) return false;
    auto at = parseTime(*artifact.expiresAt);
    if (!at) return false;
    return *at <= now;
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
