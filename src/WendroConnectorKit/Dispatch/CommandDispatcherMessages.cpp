#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcherSupport.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptFileRefs.hpp"

#include <algorithm>

namespace wendro {

using namespace dispatching;

// ---------------------------------------------------------------------------------------------
// Task messages and resends

std::pair<std::shared_ptr<MessageReader>, ConnectorKind> CommandDispatcher::readerForTask(const std::string& taskId) const {
    const ConnectorKind kind = kindOfTaskId(taskId);
    auto found = readers_.find(kind);
    if (found == readers_.end()) {
        throw DispatchFailure("本机读不了 " + kindName(kind) + " 的对话记录", taskId);
    }
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用", taskId);
    }
    return {found->second, kind};
}

namespace {

// A failed task whose agent recorded nothing shows why it failed, as the agent said it.
std::optional<Message> failureMessage(const TaskRecord& task) {
    if (task.status != TaskStatus::failed || !task.lastMessage || UnicodeText::trimmed(*task.lastMessage).empty())
        return std::nullopt;
    return Message{"failure", Message::Role::agent, *task.lastMessage, task.updatedAt};
}

}  // namespace

asio::awaitable<void> CommandDispatcher::fetchMessages(std::string taskId, std::optional<std::int64_t> limit) {
    auto [reader, kind] = readerForTask(taskId);
    // Only tasks this host shows reach a reader, which builds paths from the id.
    const std::optional<TaskRecord> task = co_await store_->task(taskId);
    if (!task || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    const std::int64_t effective = limit ? std::min(*limit, transcriptLimit) : transcriptLimit;
    MessageReader::Transcript transcript;
    std::exception_ptr missing;
    try {
        transcript = co_await reader->transcript(taskId, effective);
    } catch (const SessionRecordMissing&) {
        missing = std::current_exception();
    }
    if (transcript.entries.empty()) {
        if (std::optional<Message> failure = failureMessage(*task)) {
            std::vector<Message> shown;
            shown.push_back(std::move(*failure));
            co_await publishTaskMessages(taskId, std::move(shown), false);
            co_return;
        }
    }
    if (missing) std::rethrow_exception(missing);
    auto [messages, pending] = co_await messagesFrom(std::move(transcript.entries), taskId);
    co_await publishTaskMessages(taskId, std::move(messages), transcript.hasMore);
    if (pending && services_.attachments) {
        startRefreshAfterUploads(taskId, kind, reader, effective);
    }
}

asio::awaitable<std::pair<std::vector<Message>, bool>> CommandDispatcher::messagesFrom(std::vector<TranscriptEntry> entries,
                                                                                       std::string taskId) {
    std::vector<Message> messages;
    std::vector<bool> pending;
    if (services_.attachments) {
        const std::string agentId = co_await store_->agentId();
        auto resolved = co_await services_.attachments->resolveAttachments(entries, agentId);
        messages = std::move(resolved.messages);
        pending = std::move(resolved.pending);
    } else {
        for (const auto& entry : entries) {
            messages.push_back(entry.message);
            pending.push_back(false);
        }
    }
    const bool mentionsFiles = std::any_of(entries.begin(), entries.end(), [](const TranscriptEntry& entry) {
        return entry.message.role == Message::Role::agent && !entry.pathCandidates.empty();
    });
    if (mentionsFiles) {
        if (auto record = co_await store_->task(taskId)) {
            const std::string folder = taskFolder(*record);
            for (std::size_t i = 0; i < entries.size() && i < messages.size(); ++i) {
                if (entries[i].message.role != Message::Role::agent) {
                    continue;
                }
                auto refs = TranscriptFileRefs::resolve(entries[i].pathCandidates, folder);
                if (refs.empty()) {
                    continue;
                }
                if (services_.files) {
                    for (auto& ref : refs) {
                        auto cached = co_await services_.files->cachedFetch(ref.path);
                        ref.artifactId = cached ? std::optional(cached->id) : std::nullopt;
                    }
                }
                messages[i].files = std::move(refs);
            }
        }
    }
    std::vector<Message> kept;
    bool anyPending = false;
    for (std::size_t i = 0; i < messages.size() && i < pending.size(); ++i) {
        anyPending = anyPending || pending[i];
        const auto& message = messages[i];
        const bool hasContent = !UnicodeText::trimmed(message.text).empty() ||
                                (message.attachments && !message.attachments->empty()) ||
                                (message.files && !message.files->empty());
        if (pending[i] || hasContent) {
            kept.push_back(message);
        }
    }
    for (std::size_t i = messages.size(); i < pending.size(); ++i) {
        anyPending = anyPending || pending[i];
    }
    co_return std::pair{std::move(kept), anyPending};
}

asio::awaitable<void> CommandDispatcher::publishTaskMessages(std::string taskId, std::vector<Message> messages, bool hasMore) {
    TaskMessages page;
    page.taskId = std::move(taskId);
    page.agentId = "";
    page.messages = std::move(messages);
    page.hasMore = hasMore;
    page.fetchedAt = ProtocolJSON::timestamp(clock_->now());
    co_await store_->publish(Event::makeTaskMessages(std::move(page)));
}

void CommandDispatcher::startRefreshAfterUploads(const std::string& taskId, ConnectorKind kind,
                                                 std::shared_ptr<MessageReader> reader, std::int64_t limit) {
    spawnTask(strand(), "dispatcher.resend",
              refreshAfterPendingUploads(services_.attachments, weak_from_this(), taskId, kind, std::move(reader), limit));
}

asio::awaitable<void> CommandDispatcher::refreshAfterPendingUploads(std::shared_ptr<MessageAttachmentResolving> attachments,
                                                                    std::weak_ptr<CommandDispatcher> weak, std::string taskId,
                                                                    ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                                                                    std::int64_t limit) {
    co_await attachments->uploadPendingAttachments();
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    co_await self->onActor(self->resendConversation(std::move(taskId), kind, std::move(reader), limit));
}

asio::awaitable<void> CommandDispatcher::resendConversation(std::string taskId, ConnectorKind kind,
                                                            std::shared_ptr<MessageReader> reader, std::int64_t limit) {
    if (!store_->connectorRegistry().isEnabled(kind)) {
        log().info(logPublic(kindName(kind)), " 已停用，不补发 ", logPublic(taskId), " 的对话");
        co_return;
    }
    MessageReader::Transcript transcript;
    std::exception_ptr error;
    try {
        transcript = co_await reader->transcript(taskId, limit);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        bool privateDetail = false;
        try {
            std::rethrow_exception(error);
        } catch (const ConnectorError& connectorError) {
            privateDetail = connectorError.containsPrivateDetail();
        } catch (...) {
        }
        const std::string text = errorText(error);
        log().error("补发 ", logPublic(taskId), " 的对话失败：", privateDetail ? logPrivate(text) : logPublic(text));
        co_return;
    }
    auto built = co_await messagesFrom(std::move(transcript.entries), taskId);
    co_await publishTaskMessages(taskId, std::move(built.first), transcript.hasMore);
}

// ---------------------------------------------------------------------------------------------
// Files, attachments and working changes

asio::awaitable<ImageFiles> CommandDispatcher::acceptAttachment(
    const Command& command, const std::optional<std::vector<MessageAttachment>>& attachments, ConnectorKind kind) {
    if (!attachments || attachments->empty()) {
        co_return ImageFiles{};
    }
    if (!capabilitiesOf(kind).images) {
        throw DispatchFailure(std::string(ConnectorRefusal::noImages));
    }
    if (!services_.inbox) {
        throw DispatchFailure("本机无法接收图片");
    }
    co_return co_await services_.inbox->receiveAttachments(command.id, *attachments, command.agentId);
}

namespace {

// Opens the checked file without following a final link and confirms that the descriptor is a
// regular file at exactly `path`, below `folder`; a file swapped in after the check fails here.
UniqueFd openCheckedFile(const std::string& path, const std::string& folder) {
    GuardedFile opened = GuardedFile::open(path);
    if (!opened) {
        return {};
    }
    auto named = GuardedFile::descriptorPath(opened.fd.get());
    if (!named || *named != path || !liesBelow(*named, folder)) {
        return {};
    }
    return std::move(opened.fd);
}

}  // namespace

asio::awaitable<void> CommandDispatcher::fetchFile(Command::FetchFile payload) {
    const std::string& taskId = payload.taskId;
    auto [reader, kind] = readerForTask(taskId);
    if (!services_.files) {
        throw DispatchFailure("本机无法取回文件", taskId);
    }
    auto record = co_await store_->task(taskId);
    if (!record || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    const std::string folder = taskFolder(*record);
    auto transcript = co_await reader->transcript(taskId, transcriptLimit);
    const std::string notInConversation = "这个文件不在对话里";
    auto entry = std::find_if(transcript.entries.begin(), transcript.entries.end(),
                              [&](const TranscriptEntry& e) { return e.message.id == payload.messageId; });
    if (entry == transcript.entries.end() || entry->message.role != Message::Role::agent) {
        throw DispatchFailure(notInConversation, taskId);
    }
    auto refs = TranscriptFileRefs::resolve(entry->pathCandidates, folder);
    if (std::none_of(refs.begin(), refs.end(), [&](const MessageFileRef& ref) { return ref.path == payload.path; })) {
        throw DispatchFailure(notInConversation, taskId);
    }
    const std::string gone = "这个文件已经不在项目里了";
    auto canonical = TranscriptFileRefs::canonicalFolder(folder);
    std::optional<std::string> location;
    if (canonical) {
        location = TranscriptFileRefs::resolveCandidate(payload.path, *canonical);
    }
    if (!canonical || !location || *location != payload.path) {
        throw DispatchFailure(gone, taskId);
    }
    UniqueFd file = openCheckedFile(*location, *canonical);
    if (!file) {
        throw DispatchFailure(gone, taskId);
    }
    co_await services_.files->fetchFile(*location, std::move(file));
    auto [messages, pending] = co_await messagesFrom(std::move(transcript.entries), taskId);
    co_await publishTaskMessages(taskId, std::move(messages), transcript.hasMore);
    if (pending && services_.attachments) {
        startRefreshAfterUploads(taskId, kind, reader, transcriptLimit);
    }
}

asio::awaitable<std::optional<std::string>> CommandDispatcher::fetchChanges(std::string taskId) {
    const ConnectorKind kind = kindOfTaskId(taskId);
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用", taskId);
    }
    auto record = co_await store_->task(taskId);
    if (!record || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    if (record->outsideProject.value_or(false)) {
        throw DispatchFailure("这个会话不在项目中，没有可看的改动", taskId);
    }
    if (!services_.changes) {
        throw DispatchFailure("本机无法读取改动", taskId);
    }
    const std::string folder = taskFolder(*record);
    std::optional<ManagedWorktree> managed;
    if (services_.worktrees) {
        managed = co_await services_.worktrees->managedWorktree(folder);
    }
    auto directory = TranscriptFileRefs::canonicalFolder(managed ? managed->path : folder);
    if (!directory) {
        throw DispatchFailure("这个任务的目录已经不在了，或者不能读取", taskId);
    }
    std::exception_ptr error;
    std::optional<std::string> artifactId;
    try {
        artifactId = co_await services_.changes->uploadWorkingChanges(*directory, managed);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        throw DispatchFailure(errorText(error), taskId);
    }
    co_return artifactId;
}

}  // namespace wendro
