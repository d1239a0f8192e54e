#pragma once

// The small index files of the artifact services (fetch-index.json, attachment-index.json):
// {"entries": {id: entry, ...}, "version": n}, read leniently and replaced atomically.

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace wendro {

struct IndexFile {
    nlohmann::json entries = nlohmann::json::object();  // each entry is read on its own by the caller
    std::optional<std::int64_t> version;

    // None when the file cannot be read (silently) or parsed ("<name> 解析失败，忽略：…" on `log`).
    static std::optional<IndexFile> read(const std::filesystem::path& path, const PlatformLogger& log);
    // Failures are logged ("写 <name> 失败：…"); the caller keeps its state in memory.
    static void write(const std::filesystem::path& path, std::int64_t version, nlohmann::json entries,
                      const PlatformLogger& log);
};

}  // namespace wendro
