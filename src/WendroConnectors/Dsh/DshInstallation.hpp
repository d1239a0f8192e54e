#pragma once

// Where DeepSeek Harness keeps its sessions, and how its `dsh` can be started here: a `dsh`
// executable, or the npm package in the npx cache run by a node new enough for it. Detection
// never fails loudly: whatever cannot be read only removes that candidate.

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct AcpAgentSpec;

struct DshVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::vector<std::string> prerelease;  // empty for a release; build metadata is not kept

    // "1.2.3", "1.2.3-rc.1", "1.2.3+build"; none for "1.2", "v1.2.3", "1.2.3-" and the like.
    static std::optional<DshVersion> parse(std::string_view text);
    std::string description() const;

    bool operator==(const DshVersion&) const = default;
    // Semantic Versioning precedence (numeric identifiers with leading zeros count as numbers).
    std::strong_ordering operator<=>(const DshVersion& other) const;
};

struct DshPaths {
    std::string home;  // the DeepSeek Harness home folder

    explicit DshPaths(std::string homeFolder) : home(std::move(homeFolder)) {}
    // Where DeepSeek Harness keeps its files: DSH_HOME when it names an absolute folder, else
    // <user home>/.dsh.
    static std::string defaultHome();
    static std::string homeFor(const std::optional<std::string>& dshHome, const std::string& userHome);
    // homeFor with this process's DSH_HOME.
    static std::string homeUnder(const std::string& userHome);
    static std::string defaultNpxCache();  // <user home>/.npm/_npx
    // The host's archive of DeepSeek Harness sessions: <host data folder>/dsh-sessions.json.
    static std::string sessionArchiveUnder(const std::string& dataFolder);

    std::string sessionsDirectory() const;
    std::string projectionCacheDirectory() const;
    // None for an id that is not safe to join to a folder.
    std::optional<std::string> projectionCacheFile(std::string_view sessionId) const;
    std::string credentialsFile() const;
    bool hasSessionsDirectory() const;

    struct NpxPackage {
        std::string directory;  // <cache>/<entry>/node_modules/@deepseek-ai/dsh
        DshVersion version;
        bool operator==(const NpxPackage&) const = default;
    };
    // The highest version among the cache's copies; equal versions keep the entry sorting first.
    static std::optional<NpxPackage> newestNpxPackage(const std::string& npxCache,
                                                      const FileSystemAccess& fs = FileSystemAccess::standard());
};

struct DshInstallation {
    enum class Kind { binary, npxCache };

    Kind kind = Kind::binary;
    std::string executable;                     // dsh itself, or the node that runs the package
    std::vector<std::string> leadingArguments;  // npxCache: the package's lib/bin.js
    std::optional<std::string> version;         // npxCache only
    std::optional<std::string> node;            // a node of at least minimumNodeVersion

    bool operator==(const DshInstallation&) const = default;

    static const DshVersion minimumNodeVersion;

    using Locate = std::function<std::optional<std::string>(std::string_view name)>;
    using VersionOf = std::function<std::optional<DshVersion>(const std::string& path)>;
    struct Detection {
        Locate locate;                                           // empty: the agents' executable search
        std::optional<std::string> npxCache;                     // none: defaultNpxCache
        std::optional<std::vector<std::string>> nodeCandidates;  // none: nodeCandidates(fs)
        VersionOf versionOf;                                     // empty: cachedVersion
        const FileSystemAccess* fs = nullptr;                    // none: the standard one
    };
    static std::optional<DshInstallation> detect(const Detection& detection);
    static std::optional<DshInstallation> detect();

    // The agents' fixed folders, then the nvm folders, each with "node".
    static std::vector<std::string> nodeCandidates(const FileSystemAccess& fs = FileSystemAccess::standard());
    // The first executable candidate of at least minimumNodeVersion, as written; a file reached
    // twice through links is asked once.
    static std::optional<std::string> pickNode(const std::vector<std::string>& candidates, const VersionOf& versionOf,
                                               const FileSystemAccess& fs = FileSystemAccess::standard());
    // "<path> --version", ended after 3 seconds; blocks.
    static std::optional<DshVersion> probeVersion(const std::string& path);
    // The same, remembered per resolved path and modification time, failures included.
    static std::optional<DshVersion> cachedVersion(const std::string& path);

    std::vector<std::string> acpArguments() const;
    AcpAgentSpec agentSpec(const std::string& home) const;
    // Without a program: the embedded agent's description that cannot start.
    static AcpAgentSpec agentSpecWithoutProgram(const std::string& home);
    // An installation, or else a sessions folder to read.
    static bool isPresent(const std::optional<DshInstallation>& installation, const std::string& home);
};

// Detection once, and again on request; safe from any thread. Detection never runs under the lock.
class DshInstallationProbe {
public:
    using Detect = std::function<std::optional<DshInstallation>()>;

    explicit DshInstallationProbe(Detect detect) : detect_(std::move(detect)) {}

    std::optional<DshInstallation> current();
    std::optional<DshInstallation> refresh();

    // Detects with every default.
    static DshInstallationProbe& shared();

private:
    std::mutex lock_;
    std::optional<std::optional<DshInstallation>> cached_;
    const Detect detect_;
};

}  // namespace wendro
