#pragma once

// The desktop trash: what the phone deletes is moved where the file manager can show and
// restore it — the home trash, or a per-user trash at the top of the item's own file system —
// with a .trashinfo record of where it was and when. Items never cross file systems.

#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

namespace wendro {

class WorkspaceTrash {
public:
    struct Context {
        std::string homeTrash;
        uid_t uid = 0;
        std::function<dev_t(const std::string& path)> deviceOf;  // throws the errno failure
        Clock* clock = nullptr;                                  // required
    };

    static Context context(const std::map<std::string, std::string>& environment, const std::string& home, Clock& clock);
    // The trasher of the workspace's file operations: a fresh context from this process on every call.
    static void trashWithDefaults(const std::string& path, Clock& clock);

    // Throws WorkspaceFailure; std::invalid_argument for a context without a clock.
    static void trash(const Context& context, const std::string& path);

    // "[Trash Info]", the encoded path, the local deletion time; three lines.
    static std::string record(const std::string& pathValue, Clock::WallTime deleted);
    static std::string candidateName(const std::string& name, int n);
};

}  // namespace wendro
