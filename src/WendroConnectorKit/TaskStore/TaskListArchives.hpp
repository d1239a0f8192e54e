#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace wendro {

// Task id -> time text, as phone-tasks.json and hidden-tasks.json hold them.
using TaskTimeMap = std::map<std::string, std::string>;

// phone-tasks.json: the tasks started from the phone, with the time first noted.
struct PhoneTaskArchive {
    static constexpr int currentVersion = 1;
    static TaskTimeMap load(const std::filesystem::path& file);
    // False when the file could not be written (the failure is logged).
    static bool save(const TaskTimeMap& tasks, const std::filesystem::path& file);
    static TaskTimeMap prune(TaskTimeMap tasks, std::size_t limit);
};

// hidden-tasks.json: the tasks the user deleted or a merge retired, with the time of hiding.
struct HiddenTaskArchive {
    static constexpr int currentVersion = 1;
    static constexpr std::size_t maxEntries = 2000;
    static TaskTimeMap load(const std::filesystem::path& file);
    static void save(const TaskTimeMap& tasks, const std::filesystem::path& file);
    static TaskTimeMap prune(TaskTimeMap tasks, std::size_t limit);
};

// auto-approve.json: the project folders whose approval requests are answered automatically.
struct AutoApproveArchive {
    static constexpr int currentVersion = 1;
    static std::set<std::string> load(const std::filesystem::path& file);
    static void save(const std::set<std::string>& projects, const std::filesystem::path& file);
};

}  // namespace wendro
