#pragma once

// The change review behind the phone's "fetch changes": the folder's working changes read by the
// reader, written as one JSON document and uploaded as a relay artifact. An unchanged review is
// answered with the artifact of the last upload while it lives for more than ten more minutes
// and the relay identity is the same.

#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroAgentCore/Artifacts/RelayUploader.hpp"
#include "WendroAgentCore/Worktrees/WorkingChangesReader.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class WorkingChangesService final : public WorkingChangesUploading,
                                    public Actor,
                                    public std::enable_shared_from_this<WorkingChangesService> {
public:
    static constexpr std::size_t maxDocumentBytes = 10u << 20;
    static constexpr std::chrono::seconds reuseMargin{600};
    static constexpr std::chrono::seconds assumedLifetime{604800};

    struct Dependencies {
        WorkingChangesReader reader;
        ArtifactUploader uploader;
        RelayCredentialsProvider credentials;
        std::function<Clock::WallTime()> now;
        std::function<std::string()> makeId;
    };

    static std::shared_ptr<WorkingChangesService> make(const asio::any_io_executor& executor, Dependencies dependencies);

    // The id of the uploaded document; none when the folder has no changes.
    asio::awaitable<std::optional<std::string>> uploadWorkingChanges(std::string folder,
                                                                     std::optional<ManagedWorktree> worktree) override;

    WorkingChangesService(const asio::any_io_executor& executor, Dependencies dependencies);

private:
    struct Cached {
        std::string fingerprint;
        std::string artifactId;
        Clock::WallTime expiresAt;
        std::optional<RelayCredentials> owner;
    };

    static asio::awaitable<std::optional<std::string>> uploadHere(std::shared_ptr<WorkingChangesService> self,
                                                                  std::string folder, std::optional<ManagedWorktree> worktree);

    Dependencies dependencies_;
    std::map<std::string, Cached> cache_;
};

}  // namespace wendro
