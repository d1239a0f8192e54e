#pragma once
// Which entries of the phone's task list the user dismissed, with each entry's activity at that
// moment, so that an entry stays hidden only until it shows new activity.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct TaskRecord;

struct ListDismissals {
    struct Activity {
        std::string updatedAt{};
        std::uint64_t message = 0;  // fingerprint of the task's last message

        Activity() = default;
        Activity(std::string updatedAtValue, std::uint64_t messageValue)
            : updatedAt(std::move(updatedAtValue)), message(messageValue) {}
        explicit Activity(const TaskRecord& task);

        // The task shows newer activity than this record: a later updatedAt, or the same one with
        // another last message.
        bool isSupersededBy(const TaskRecord& task) const;

        bool operator==(const Activity&) const = default;
        void toJSON(Encoder& e) const;
        static Activity fromJSON(const Decoder& d);
    };

    struct Session {
        std::string agentId{};
        std::string taskId{};
        Activity activity{};

        bool operator==(const Session&) const = default;
        void toJSON(Encoder& e) const;
        static Session fromJSON(const Decoder& d);
    };

    struct ProjectEntry {
        std::string agentId{};
        std::string path{};
        std::map<std::string, Activity> activities{};  // task id -> activity when dismissed
        std::string cutoff{};                          // tasks without an entry are measured against it

        bool operator==(const ProjectEntry&) const = default;
        void toJSON(Encoder& e) const;
        static ProjectEntry fromJSON(const Decoder& d);
    };

    std::vector<Session> sessions{};       // oldest first
    std::vector<ProjectEntry> projects{};  // oldest first

    // 64-bit FNV-1a over the UTF-8 bytes, without normalisation.
    static std::uint64_t messageFingerprint(std::string_view text) noexcept;

    bool isDismissed(const TaskRecord& task) const;
    bool containsProject(std::string_view agentId, std::string_view path) const;

    void dismissSession(const TaskRecord& task);
    void dismissProject(std::string_view agentId, std::string_view path, std::span<const TaskRecord> tasks,
                        std::string_view minimumCutoff);
    // Drops every dismissal that one of the tasks has outgrown; true when anything was dropped.
    bool prune(std::span<const TaskRecord> tasks);
    // Adds the other value's entries, replacing entries with the same key.
    void merge(const ListDismissals& other);
    // Removes every entry exactly equal to one of the other value's entries.
    void subtract(const ListDismissals& other);

    bool operator==(const ListDismissals&) const = default;
    void toJSON(Encoder& e) const;
    static ListDismissals fromJSON(const Decoder& d);
};

}  // namespace wendro
