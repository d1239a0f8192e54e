#include "WendroConnectorKit/AgentClientProtocol/AcpSessionArchive.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <algorithm>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

}  // namespace

TaskRecord AcpSessionArchive::sanitized(TaskRecord record) {
    record.lastMessage.reset();
    record.pendingRequest.reset();
    record.systemPermission.reset();
    record.artifacts.reset();
    return record;
}

AcpSessionArchive::AcpSessionArchive(std::optional<std::filesystem::path> file, Clock& clock)
    : file_(std::move(file)), clock_(clock) {
    if (!file_) return;
    auto bytes = AtomicFile::read(*file_);
    if (!bytes) return;
    nlohmann::json document;
    try {
        document = ProtocolJSON::parse(*bytes);
    } catch (const std::exception&) {
        log().error("acp archive unreadable, starting empty: ", logPublic(file_->string()));
        return;
    }
    if (!document.is_object()) {
        log().error("acp archive is not a JSON object, starting empty: ", logPublic(file_->string()));
        return;
    }
    std::size_t skipped = 0;
    for (const auto& [connectorId, list] : document.items()) {
        if (!list.is_array()) {
            ++skipped;
            continue;
        }
        std::vector<TaskRecord> records;
        for (const auto& element : list) {
            try {
                records.push_back(sanitized(ProtocolJSON::decodeJSON<TaskRecord>(element)));
            } catch (const std::exception&) {
                ++skipped;
            }
        }
        if (!records.empty()) byConnector_[connectorId] = std::move(records);
    }
    if (skipped) log().error("acp archive: skipped ", logPublic(skipped), " unreadable entries");
    expire(clock_.now());
}

std::vector<TaskRecord> AcpSessionArchive::records(const std::string& connectorId) const {
    std::lock_guard lock(mutex_);
    auto found = byConnector_.find(connectorId);
    return found == byConnector_.end() ? std::vector<TaskRecord>{} : found->second;
}

void AcpSessionArchive::upsertRecord(const std::string& connectorId, const TaskRecord& record) {
    std::lock_guard lock(mutex_);
    TaskRecord kept = sanitized(record);
    auto& list = byConnector_[connectorId];
    std::erase_if(list, [&](const TaskRecord& existing) { return existing.id == kept.id; });
    list.push_back(std::move(kept));
    std::stable_sort(list.begin(), list.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.updatedAt > b.updatedAt; });
    if (list.size() > maxRecordsPerConnector) list.resize(maxRecordsPerConnector);
    expire(clock_.now());
    save();
}

void AcpSessionArchive::removeRecords(const std::string& connectorId, const std::set<std::string>& taskIds) {
    std::lock_guard lock(mutex_);
    auto found = byConnector_.find(connectorId);
    if (found == byConnector_.end()) return;
    const auto removed = std::erase_if(found->second, [&](const TaskRecord& r) { return taskIds.count(r.id) > 0; });
    if (removed == 0) return;
    if (found->second.empty()) byConnector_.erase(found);
    save();
}

void AcpSessionArchive::expire(std::chrono::system_clock::time_point now) {
    for (auto it = byConnector_.begin(); it != byConnector_.end();) {
        std::erase_if(it->second, [&](const TaskRecord& record) {
            auto updated = parseInternetDateTime(record.updatedAt);
            return updated && now - *updated > expiryAge;
        });
        if (it->second.empty()) it = byConnector_.erase(it);
        else ++it;
    }
}

void AcpSessionArchive::save() const {
    if (!file_) return;
    try {
        AtomicFile::write(*file_, ProtocolJSON::encode(byConnector_));
    } catch (const std::exception& error) {
        log().error("acp archive save failed: ", logPublic(std::string(error.what())));
    }
}

}  // namespace wendro
