#pragma once

// The workspace channel's paths, features, limits and metadata records.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct WorkspacePath {
    static constexpr std::string_view status = "/status";
    static constexpr std::string_view arm = "/arm";
    static constexpr std::string_view fsList = "/fs/list";
    static constexpr std::string_view fsRead = "/fs/read";
    static constexpr std::string_view fsWrite = "/fs/write";
    static constexpr std::string_view fsMkdir = "/fs/mkdir";
    static constexpr std::string_view fsCreate = "/fs/create";
    static constexpr std::string_view fsRename = "/fs/rename";
    static constexpr std::string_view fsTrash = "/fs/trash";
    static constexpr std::string_view uploadBegin = "/fs/upload/begin";
    static constexpr std::string_view uploadChunk = "/fs/upload/chunk";
    static constexpr std::string_view uploadCommit = "/fs/upload/commit";
    static constexpr std::string_view termList = "/term/list";
    static constexpr std::string_view termCreate = "/term/create";
    static constexpr std::string_view termClose = "/term/close";
    static constexpr std::string_view termAttach = "/term/attach";
};

struct WorkspaceFeature {
    static constexpr std::string_view files = "files";
    static constexpr std::string_view terminal = "terminal";
    static constexpr std::string_view screen = "screen";
    static constexpr std::string_view pointer = "pointer";
};

struct WorkspaceLimits {
    static constexpr std::int64_t maxWriteBytes = 1'000'000;
    static constexpr std::int64_t maxChunkBytes = 4'194'304;
    static constexpr std::int64_t maxUploadBytes = 2'147'483'648;
    static constexpr std::int64_t maxListEntries = 5'000;
    // Base64 text of maxWriteBytes bytes; anything longer is refused before decoding.
    static constexpr std::int64_t maxWriteContentCharacters = 1'333'336;
};

struct WorkspaceStatus {
    struct Display {
        std::uint32_t id = 0;
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;

        bool operator==(const Display&) const = default;
        void toJSON(Encoder& e) const;
        static Display fromJSON(const Decoder& d);
    };

    std::optional<std::vector<std::string>> features;
    bool armed = false;
    std::optional<std::int64_t> armedUntil;
    std::optional<std::string> home;
    std::optional<std::string> platform;
    std::optional<bool> accessibility;
    std::optional<bool> screenCapture;
    std::optional<bool> secureInput;
    std::optional<bool> streaming;
    std::optional<std::string> frontmost;
    std::optional<std::vector<Display>> displays;

    // Without a features list, hosts of old offered the screen and nothing else.
    bool supports(std::string_view feature) const;

    bool operator==(const WorkspaceStatus&) const = default;
    void toJSON(Encoder& e) const;
    static WorkspaceStatus fromJSON(const Decoder& d);
};

struct WorkspaceEntry {
    enum class Kind { file, dir, other };
    static std::optional<Kind> kindFromRaw(std::string_view text);

    std::string name;
    Kind kind = Kind::other;
    std::optional<bool> link;
    std::optional<std::int64_t> size;
    std::int64_t mtimeMs = 0;
    std::optional<bool> hidden;
    std::optional<std::string> git;
    std::optional<bool> undecodable;

    bool operator==(const WorkspaceEntry&) const = default;
    void toJSON(Encoder& e) const;
    // An unknown kind text reads as `other`.
    static WorkspaceEntry fromJSON(const Decoder& d);
};

struct WorkspaceListing {
    std::string path;
    std::vector<WorkspaceEntry> entries;
    std::optional<bool> truncated;
    std::optional<std::string> repoRoot;

    bool operator==(const WorkspaceListing&) const = default;
    void toJSON(Encoder& e) const;
    static WorkspaceListing fromJSON(const Decoder& d);
};

struct WorkspaceFileStamp {
    std::int64_t mtimeMs = 0;
    std::int64_t size = 0;

    bool operator==(const WorkspaceFileStamp&) const = default;
    void toJSON(Encoder& e) const;
    static WorkspaceFileStamp fromJSON(const Decoder& d);
};

struct WorkspaceFileHeader {
    std::int64_t size = 0;
    std::int64_t mtimeMs = 0;
    std::optional<std::string> contentType;

    bool operator==(const WorkspaceFileHeader&) const = default;
    void toJSON(Encoder& e) const;
    static WorkspaceFileHeader fromJSON(const Decoder& d);
};

struct WorkspaceReadEnd {
    std::int64_t size = 0;

    bool operator==(const WorkspaceReadEnd&) const = default;
    void toJSON(Encoder& e) const;
    static WorkspaceReadEnd fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<WorkspaceEntry::Kind> {
    static constexpr std::string_view typeName = "Kind";
    static constexpr std::array<std::string_view, 3> rawValues = {"file", "dir", "other"};
};

}  // namespace wendro
