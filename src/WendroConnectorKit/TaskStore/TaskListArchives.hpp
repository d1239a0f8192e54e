#pragma once

#include <filesystem>
#include <map>
#include <optional>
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

// The hidden tasks as the task store holds them, each change written to hidden-tasks.json at once.
class HiddenTasks {
public:
    explicit HiddenTasks(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    const std::optional<std::filesystem::path>& file() const { return file_; }
    void load();
    bool contains(const std::string& taskId) const { return tasks_.count(taskId) > 0; }
    // Hidden since `at`; the oldest beyond maxEntries go.
    void hide(const std::string& taskId, std::string at);
    void save() const;

private:
    TaskTimeMap tasks_;
    std::optional<std::filesystem::path> file_;
};

// The tasks started from the phone as the task store holds them, kept in phone-tasks.json.
class PhoneStartedTasks {
public:
    static constexpr std::size_t maxPhoneStartedTasks = 500;

    explicit PhoneStartedTasks(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    const std::optional<std::filesystem::path>& file() const { return file_; }
    void load();
    bool contains(const std::string& taskId) const { return tasks_.count(taskId) > 0; }
    // Started `at`; false when the task was noted before. The oldest beyond the limit go.
    bool note(const std::string& taskId, std::string at);
    // False when the file could not be written; true without a file.
    bool save() const;

private:
    TaskTimeMap tasks_;
    std::optional<std::filesystem::path> file_;
};

// The projects whose approval requests are answered automatically, each change written to
// auto-approve.json at once.
class AutoApprovedProjects {
public:
    explicit AutoApprovedProjects(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    void load();
    bool contains(const std::string& project) const { return projects_.count(project) > 0; }
    // False when the project already was so.
    bool set(const std::string& project, bool enabled);

private:
    std::set<std::string> projects_;
    std::optional<std::filesystem::path> file_;
};

}  // namespace wendro
