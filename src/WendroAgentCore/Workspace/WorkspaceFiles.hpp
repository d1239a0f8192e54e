#pragma once

// The workspace's shared file routines: the phone's paths resolved, directories checked and
// system errors named as workspace failures.

#include "WendroProtocol/WorkspaceRequest.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct WorkspaceFiles {
    // The normalised absolute form, purely textual ("." dropped, ".." climbs but never above "/",
    // repeated slashes collapsed); `invalid` for an empty, relative or NUL-carrying path.
    static std::string resolve(std::string_view path);
    // Throws the errno failure, or `notDirectory` when the path is something else. Blocking.
    static void requireDirectory(const std::string& path);
    static std::optional<WorkspaceFailure> workspaceFailure(int error);
    // workspaceFailure(error), else `failed` with "errno <n>".
    static WorkspaceFailure errnoFailure(int error);
};

}  // namespace wendro
