#include "WendroAgentCore/Worktrees/WorkingChangesService.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroAgentCore/Artifacts/VideoPreparer.hpp"

namespace wendro {

WorkingChangesService::WorkingChangesService(const asio::any_io_executor& executor, Dependencies dependencies)
    : Actor(executor), dependencies_(std::move(dependencies)) {}

std::shared_ptr<WorkingChangesService> WorkingChangesService::make(const asio::any_io_executor& executor,
                                                                   Dependencies dependencies) {
    return std::make_shared<WorkingChangesService>(executor, std::move(dependencies));
}

asio::awaitable<std::optional<std::string>> WorkingChangesService::uploadWorkingChanges(
    std::string folder, std::optional<ManagedWorktree> worktree) {
    co_return co_await onActor(uploadHere(shared_from_this(), std::move(folder), std::move(worktree)));
}

asio::awaitable<std::optional<std::string>> WorkingChangesService::uploadHere(std::shared_ptr<WorkingChangesService> self,
                                                                              std::string folder,
                                                                              std::optional<ManagedWorktree> worktree) {
    auto& d = self->dependencies_;
    WorkingChanges changes = co_await d.reader.read(folder, worktree);
    if (changes.totalFiles <= 0) co_return std::nullopt;

    // The same changes read at another time give the same fingerprint.
    WorkingChanges timeless = changes;
    timeless.generatedAt.clear();
    const std::string fingerprint = ProtocolJSON::encode(timeless);
    const std::string key = folder + "\n" + (worktree ? worktree->baseBranch : std::string());

    const auto owner = co_await d.credentials();
    if (auto found = self->cache_.find(key); found != self->cache_.end()) {
        const Cached& cached = found->second;
        if (cached.owner == owner && cached.fingerprint == fingerprint && cached.expiresAt > d.now() + reuseMargin) {
            co_return cached.artifactId;
        }
    }

    const std::string document = ProtocolJSON::encode(changes);
    if (document.size() > maxDocumentBytes) {
        throw ConnectorError("改动太多了（" + VideoPreparer::formatByteCount(static_cast<std::int64_t>(document.size())) +
                             "），在电脑上看吧");
    }
    const std::string id = d.makeId();
    auto response = co_await d.uploader(id, Bytes(document.begin(), document.end()), std::string(WorkingChanges::contentType));
    Clock::WallTime expiresAt = d.now() + assumedLifetime;
    if (auto parsed = parseInternetDateTime(response.expiresAt)) expiresAt = *parsed;

    const auto after = co_await d.credentials();
    if (after == owner) {
        self->cache_.insert_or_assign(key, Cached{fingerprint, id, expiresAt, owner});
    }
    co_return id;
}

}  // namespace wendro
