#pragma once
// The uncommitted changes of a task's working folder, uploaded to the phone as a JSON document.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ChangedFile {
    enum class Status { modified, added, deleted, renamed, untracked, conflicted };

    std::string path{};
    std::optional<std::string> oldPath{};
    Status status = Status::modified;
    std::optional<std::int64_t> added{};
    std::optional<std::int64_t> removed{};
    std::optional<bool> binary{};
    std::optional<std::string> patch{};
    std::optional<bool> truncated{};

    // Lists of changed files tell entries apart by path; equality still compares every field.
    const std::string& id() const noexcept { return path; }

    bool operator==(const ChangedFile&) const = default;
    void toJSON(Encoder& e) const;
    static ChangedFile fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<ChangedFile::Status> {
    static constexpr std::string_view typeName = "Status";
    static constexpr std::array<std::string_view, 6> rawValues = {"modified", "added",     "deleted",
                                                                  "renamed",  "untracked", "conflicted"};
};

struct WorkingChanges {
    // Limits the producer applies; neither building nor decoding enforces them.
    static constexpr std::size_t maxFiles = 300;
    static constexpr std::size_t maxPatchBytes = 200000;
    static constexpr std::size_t maxTotalPatchBytes = 4000000;
    static constexpr std::string_view contentType = "application/json";

    std::string directory{};
    std::optional<std::string> branch{};
    std::string generatedAt{};
    std::vector<ChangedFile> files{};
    std::int64_t totalFiles = 0;
    std::optional<std::string> mergeTarget{};

    WorkingChanges() = default;
    // Without totalFiles the count of `files` is taken.
    WorkingChanges(std::string directory, std::optional<std::string> branch, std::string generatedAt,
                   std::vector<ChangedFile> files, std::optional<std::int64_t> totalFiles = std::nullopt,
                   std::optional<std::string> mergeTarget = std::nullopt);

    bool operator==(const WorkingChanges&) const = default;
    void toJSON(Encoder& e) const;
    static WorkingChanges fromJSON(const Decoder& d);
};

}  // namespace wendro
