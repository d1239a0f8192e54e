#include "WendroConnectors/Claude/ClaudeDesktopSessionIndex.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Claude/ClaudeFiles.hpp"

#include <sys/stat.h>

namespace wendro {

using ClaudeFiles::isFolder;
using ClaudeFiles::listFolder;

std::optional<ClaudeDesktopSessionIndex::Record> ClaudeDesktopSessionIndex::readRecord(const std::string& file,
                                                                                       const Record* cached) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    Record record;
    record.stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "|" +
                   std::to_string(static_cast<long long>(st.st_size));
    if (cached && cached->stamp == record.stamp) return *cached;
    auto text = AtomicFile::read(file);
    if (!text) return std::nullopt;
    auto json = JSONValue::tryParse(utf8Replacing(*text));
    if (!json || !json->objectValue()) return std::nullopt;
    if (const JSONValue* id = (*json)["cliSessionId"]; id && id->stringValue() && !id->stringValue()->empty())
        record.sessionID = *id->stringValue();
    if (const JSONValue* archived = (*json)["isArchived"]; archived && archived->boolValue())
        record.isArchived = *archived->boolValue();
    return record;
}

std::optional<ClaudeDesktopSessionIndex> ClaudeDesktopSessionIndex::scan(const std::vector<std::string>& roots, Cache& cache) {
    ClaudeDesktopSessionIndex index;
    Cache fresh;
    for (const std::string& root : roots) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        auto levels = listFolder(root);
        if (!levels) return std::nullopt;
        for (const std::string& level : *levels) {
            const std::string levelPath = root + "/" + level;
            if (!isFolder(levelPath)) continue;
            auto accounts = listFolder(levelPath);
            if (!accounts) return std::nullopt;
            for (const std::string& account : *accounts) {
                const std::string accountPath = levelPath + "/" + account;
                if (!isFolder(accountPath)) continue;
                auto files = listFolder(accountPath);
                if (!files) return std::nullopt;
                index.accounts.insert(accountPath);
                for (const std::string& name : *files) {
                    if (!name.starts_with("local_") || !name.ends_with(".json")) continue;
                    const std::string file = accountPath + "/" + name;
                    auto cached = cache.find(file);
                    auto record = readRecord(file, cached == cache.end() ? nullptr : &cached->second);
                    if (!record) return std::nullopt;
                    if (record->sessionID) {
                        index.recorded[*record->sessionID] = accountPath;
                        if (record->isArchived) index.archived.insert(*record->sessionID);
                    }
                    fresh.insert_or_assign(file, std::move(*record));
                }
            }
        }
    }
    cache = std::move(fresh);
    return index;
}

std::optional<std::set<std::string>> ClaudeDesktopSessionIndex::transcriptSessionIDs(const std::string& projectsFolder) {
    auto folders = listFolder(projectsFolder);
    if (!folders) return std::nullopt;
    std::set<std::string> ids;
    for (const std::string& folder : *folders) {
        const std::string path = projectsFolder + "/" + folder;
        if (!isFolder(path)) continue;
        auto names = listFolder(path);
        if (!names) return std::nullopt;
        for (const std::string& name : *names)
            if (name.size() > 6 && name.ends_with(".jsonl")) ids.insert(name.substr(0, name.size() - 6));
    }
    return ids;
}

}  // namespace wendro
