#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

enum class TaskSource;

// Decides whether a folder is outside any project: the home folder, its Desktop,
// Downloads and Documents, temporary folders, agents' default workspaces and the
// projects root itself. Exact text comparison only; no file system access.
struct OutsideProjectRule {
    std::string homeDirectory{};
    std::map<TaskSource, std::string> agentWorkspaces{};
    std::optional<std::string> projectsRoot{};

    static std::string normalize(std::string_view path, std::string_view home);
    bool isOutside(std::string_view path) const;

    bool operator==(const OutsideProjectRule&) const = default;
};

}  // namespace wendro
