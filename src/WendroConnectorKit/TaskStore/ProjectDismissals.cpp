#include "WendroConnectorKit/TaskStore/ProjectDismissals.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include <exception>

namespace wendro {

void ProjectDismissals::load(const std::optional<std::filesystem::path>& hiddenTasksFile) {
    if (!hiddenTasksFile) return;
    file_ = hiddenTasksFile->parent_path() / fileName;
    auto text = AtomicFile::read(*file_);
    if (!text) return;
    try {
        auto doc = ProtocolJSON::parse(*text);
        if (doc.is_object()) {
            if (auto it = doc.find("sessions"); it != doc.end() && it->is_array())
                for (auto& e : *it) try {
                        dismissals_.sessions.push_back(ProtocolJSON::decodeJSON<ListDismissals::Session>(e));
                    } catch (const DecodingError&) {
                    }
            if (auto it = doc.find("projects"); it != doc.end() && it->is_array())
                for (auto& e : *it) try {
                        dismissals_.projects.push_back(ProtocolJSON::decodeJSON<ListDismissals::ProjectEntry>(e));
                    } catch (const DecodingError&) {
                    }
        }
    } catch (const DecodingError&) {
        dismissals_ = ListDismissals{};
    }
}

void ProjectDismissals::save() const {
    if (!file_) return;
    AtomicFile::write(*file_, ProtocolJSON::encode(dismissals_));
}

bool ProjectDismissals::revive(const TaskRecord& task) {
    if (!dismissals_.prune(std::span<const TaskRecord>(&task, 1))) return false;
    try {
        save();
    } catch (const std::exception&) {
        // The dismissals stay changed in memory; the next change writes them again.
    }
    return true;
}

void ProjectDismissals::dismissProject(std::string_view agentId, std::string_view path, std::span<const TaskRecord> tasks,
                                       std::string_view minimumCutoff) {
    auto previous = dismissals_;
    dismissals_.dismissProject(agentId, path, tasks, minimumCutoff);
    try {
        save();
    } catch (...) {
        dismissals_ = std::move(previous);
        throw;
    }
}

}  // namespace wendro
