#pragma once

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace wendro {

// The common shape of the host's small list files: {"version": <integer>, "<listKey>": [...]}.
// Reading is lenient: a missing or unreadable file is empty without a log line; a file that
// is not such an object is logged and empty; an element that does not decode is logged and
// skipped while the others load, so the next save keeps them.
struct HostFileArchive {
    struct FileLayout {
        std::string_view fileName;  // for the log lines, e.g. "hidden-tasks.json"
        LogArea area;
        std::string_view listKey;  // "tasks", "projects"
    };

    // Calls `element` for each element of the list in file order; it throws
    // std::exception (with a description) for an element it rejects.
    static void load(const std::filesystem::path& file, const FileLayout& layout,
                     const std::function<void(const nlohmann::json& element, const std::string& path)>& element);

    // Writes {"version":1,"<listKey>":list} atomically (mode 0600); logs a failure. True on success.
    static bool save(const std::filesystem::path& file, const FileLayout& layout, nlohmann::json list);

    // Writes an already encoded document atomically; logs a failure. True on success.
    static bool saveBytes(const std::filesystem::path& file, const FileLayout& layout, std::string_view bytes);

    // "写 <file> 失败：<error>" at ERROR in the file's log area.
    static void logWriteFailure(const FileLayout& layout, std::string_view error);

    // The protocol writer's form of a document made of strings, integers and containers.
    static std::string encode(const nlohmann::json& doc);

    // Reads a required string member; throws a description naming the path otherwise.
    static std::string requiredString(const nlohmann::json& object, std::string_view key, const std::string& path);
};

}  // namespace wendro
