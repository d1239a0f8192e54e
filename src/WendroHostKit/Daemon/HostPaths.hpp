#pragma once
// Where the host keeps its files: the one resolver for the daemon, the agent host and the command line.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace wendro {

struct HostPaths {
    using Environment = std::map<std::string, std::string>;
    using OwnerProbe = std::function<std::optional<uid_t>(const std::string&)>;

    std::string home;
    std::string configDirectory;
    std::string dataDirectory;
    std::string runtimeDirectory;
    std::vector<std::string> runtimeCandidates;
    std::string binDirectory;
    std::string systemdUserDirectory;

    bool operator==(const HostPaths&) const = default;

    // XDG values that are empty or relative count as absent. Creates nothing.
    static HostPaths resolve(const Environment& environment, const std::string& home, uid_t uid);
    static HostPaths resolve(const Environment& environment, const std::string& home, uid_t uid,
                             const OwnerProbe& directoryOwner);
    // The process's own: its environment, the user's home and the real user id.
    static HostPaths current();

    // The owner of a folder; none when it is no folder or cannot be read.
    static std::optional<uid_t> directoryOwner(const std::string& path);
    // A private folder (PlatformPath::makeFolderPrivate). Throws std::system_error.
    static void ensureDirectory(const std::string& path);

    // What another user left in one of the host's private folders while it stood open, and a
    // symbolic link where the daemon writes one of `ownFiles`: never read nor followed, each is
    // renamed aside, to "<name>.foreign" (another user's, a folder whole) or "<name>.link", and
    // left so. The user's own folders are searched too; the user's other links stay as they are.
    struct SetAsideEntry {
        std::string path;
        std::optional<uid_t> owner;          // none: a link of the user's own
        std::optional<std::string> movedTo;  // none: it could not be moved
    };
    static std::vector<SetAsideEntry> setAsideForeignEntries(const std::string& folder,
                                                             const std::vector<std::string>& ownFiles);
    // The files the daemon writes at fixed names in the data and runtime folders.
    std::vector<std::string> ownFiles() const;

    // The data folder of every role: $XDG_DATA_HOME/wendro when absolute, else ~/.local/share/wendro.
    static std::string dataDirectoryFor(const Environment& environment, const std::string& home);

    std::string lockFile() const { return configDirectory + "/daemon.lock"; }
    std::string credentialsFile() const { return configDirectory + "/credentials.json"; }
    std::string settingsFile() const { return configDirectory + "/settings.json"; }
    std::string pidFile() const { return runtimeDirectory + "/daemon.pid"; }
    std::vector<std::string> pidFileCandidates() const;
    std::string adminSocketPath() const { return runtimeDirectory + "/admin.sock"; }
    std::vector<std::string> adminSocketCandidates() const;
    std::string logFile() const { return dataDirectory + "/daemon.log"; }
    std::string runsFile() const { return dataDirectory + "/daemon-runs.json"; }
    std::string updateCheckFile() const { return dataDirectory + "/update-check.json"; }
    std::string executableFile() const { return binDirectory + "/wendro"; }
    std::string unitFile() const { return systemdUserDirectory + "/wendro.service"; }
};

}  // namespace wendro
