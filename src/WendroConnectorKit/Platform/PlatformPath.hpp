#pragma once

// Text-level path arithmetic. Only realPath and the resolved* helpers touch the
// file system; everything else works on the text as given.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct PlatformPath {
    static constexpr std::string_view separator = "/";
    static constexpr std::string_view searchPathSeparator = ":";
    static constexpr std::string_view pathVariable = "PATH";

    using Environment = std::map<std::string, std::string>;

    // first (one trailing "/" removed) + "/" + second.
    static std::string join(std::string_view first, std::string_view second);

    // True when path lies strictly below base. Textual: "." and ".." are not
    // resolved, so never use this alone to guard a folder boundary against
    // outside input; use isResolvedInside.
    static bool isInside(std::string_view path, std::string_view base);

    // The part of path below base, never empty; nothing when not inside.
    static std::optional<std::string> relativePath(std::string_view path, std::string_view base);

    static std::string trimTrailingSlashes(std::string_view path);
    // The same as a view into `path`.
    static std::string_view withoutTrailingSlashes(std::string_view path);
    static std::vector<std::string> components(std::string_view path);

    // The operating system's realpath; nothing when it fails.
    static std::optional<std::string> realPath(std::string_view path);

    static bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }
    static bool isRoot(std::string_view path) { return path == "/"; }
    static bool equal(std::string_view a, std::string_view b) { return a == b; }

    // An absolute path with ".", ".." and every symbolic link resolved, also for
    // paths whose trailing components do not exist yet (those are kept as
    // written, without "." and ".."). Nothing for a relative path, a symlink
    // loop, or a component that cannot be examined.
    static std::optional<std::string> resolved(std::string_view path);

    // The inside test on resolved forms of both paths: the check to use
    // wherever a folder boundary guards access.
    static bool isResolvedInside(std::string_view path, std::string_view base);
    // The same, also true when both resolve to the same folder.
    static bool isResolvedInsideOrEqual(std::string_view path, std::string_view base);

    // The search path of an environment ("PATH"), if set.
    static std::optional<std::string> searchPath(const Environment& environment);
    static void setSearchPath(Environment& environment, std::string_view value);
    // Non-empty entries of a ":"-separated search path.
    static std::vector<std::string> splitSearchPath(std::string_view value);
    static std::string joinSearchPath(const std::vector<std::string>& entries);
    // The first entry joined with name that passes test.
    static std::optional<std::string> findInSearchPath(const std::vector<std::string>& entries, std::string_view name,
                                                       const std::function<bool(const std::string&)>& test);

    // The current user's home folder: $HOME when set and absolute, else the
    // password database.
    static std::string homeDirectory();
    // The path with a leading "~" (alone or before "/") standing for home: "~/x" gives home/x
    // with one trailing "/" of home dropped. "~user" and every other path stay as written, and so
    // does every path when home is empty, which leaves nothing to put there.
    static std::string expandingTilde(std::string_view path, std::string_view home);
    // The same below the current user's home folder.
    static std::string expandingTilde(std::string_view path);
    // Whether path names a regular file the current user may execute.
    static bool isExecutableFile(const std::string& path);
    // Whether path exists and is a directory (symbolic links followed).
    static bool isDirectory(const std::string& path);
    // The one way a private folder comes to be: a missing folder is created with its missing
    // parents, each new one with mode 0700. What already stands at the path (or a parent) is left as
    // it is, for the caller to judge. Returns false with errno set when a step fails (ENOTDIR where
    // a parent is not a folder).
    static bool createPrivateFolders(const std::string& path);
    // The one rule for private folders (state, secrets, sockets): a missing folder is created
    // with its missing parents, each new one with mode 0700; existing parents keep their mode. The
    // folder itself is then made exactly 0700, unless it is sticky: a shared folder such as /tmp,
    // which closing would lock other users out of. Returns false with errno set when a step fails
    // (ENOTDIR where something else stands in the folder's place, EPERM for a folder of another
    // user, which is never taken over). With SharedFolder::close a sticky folder is made 0700 too
    // (a folder that must be ours alone, such as the host's own).
    enum class SharedFolder { leaveOpen, close };
    static bool makeFolderPrivate(const std::string& path, SharedFolder shared = SharedFolder::leaveOpen);

    // A private folder whose files another program opens by path (a configuration an agent
    // reads), made and checked through descriptors, from "/" down, links not followed: every folder
    // on the way belongs to this user or root and no other user may write in it (a sticky one such
    // as /tmp excepted: there only an entry's owner may rename it, and that entry is checked next);
    // the folder itself is this user's, made exactly 0700; missing folders are made 0700. Links
    // above the folder are resolved first, and `path` is where the folder then lies. Throws
    // std::system_error naming the folder at fault.
    struct OpenFolder {
        UniqueFd fd;
        std::string path;
    };
    static OpenFolder openPrivateFolder(const std::string& path);
};

}  // namespace wendro
