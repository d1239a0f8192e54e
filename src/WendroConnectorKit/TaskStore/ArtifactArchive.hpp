#pragma once

#include "WendroProtocol/Artifact.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

// An artifact as the task store keeps it: with the caller's optional origin text.
struct StoredArtifact {
    Artifact artifact{};
    std::optional<std::string> origin{};

    bool operator==(const StoredArtifact&) const = default;
    void toJSON(Encoder& e) const;
    static StoredArtifact fromJSON(const Decoder& d);
};

using ArtifactMap = std::map<std::string, std::vector<StoredArtifact>>;

// artifacts.json: the artifacts of the tasks across restarts.
struct ArtifactArchive {
    static constexpr int currentVersion = 1;
    static constexpr std::size_t maxArtifactsPerEntry = 10;

    // Drops previews, expired artifacts and all but the first 10 of an entry; a damaged
    // artifact or entry is skipped alone.
    static ArtifactMap load(const std::filesystem::path& file, std::chrono::system_clock::time_point now);
    static void save(const ArtifactMap& artifacts, const std::filesystem::path& file);
    static bool isExpired(const Artifact& artifact, std::chrono::system_clock::time_point now);
};

}  // namespace wendro
