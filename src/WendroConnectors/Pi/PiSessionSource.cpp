#include "WendroConnectors/Pi/PiSessionSource.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"

#include <set>

namespace wendro {

TaskRecord piTaskRecord(const PiSessionSummary& summary, const std::string& agentId, PiTime now, PiTime fileModifiedAt) {
    using Tail = PiSessionSummary::Tail;
    const PiTime activity = summary.lastActivity.value_or(fileModifiedAt);
    TaskStatus status = TaskStatus::idle;
    if (now - activity > SessionFormatting::oneDay) status = TaskStatus::idle;
    else if (summary.tail == Tail::completed) status = TaskStatus::completed;
    else if (summary.tail == Tail::failed) status = TaskStatus::failed;
    else if (summary.tail == Tail::aborted) status = TaskStatus::interrupted;
    else if (summary.tail == Tail::open)
        status = now - fileModifiedAt > piOpenTurnWindow ? TaskStatus::interrupted : TaskStatus::running;

    TaskRecord record;
    record.id = "pi:" + summary.sessionID;
    record.agentId = agentId;
    record.source = TaskSource::pi;
    record.projectPath = summary.cwd;
    record.projectName = SessionFormatting::projectName(summary.cwd);
    record.title = summary.title ? *summary.title : !record.projectName.empty() ? record.projectName : std::string("Pi 会话");
    record.status = status;
    record.lastMessage = summary.lastAssistantText;
    record.origin = TaskOrigin::desktop;
    record.controllable = status != TaskStatus::running;
    record.startedAt = ProtocolJSON::timestamp(summary.startedAt.value_or(activity));
    record.updatedAt = ProtocolJSON::timestamp(activity);
    return record;
}

SessionSnapshot PiSessionSource::snapshot(const std::string& agentId) {
    std::lock_guard guard(lock_);
    const std::vector<PiSessionReader::FileInfo> files = reader_.recentFiles();
    std::map<std::string, Cached> fresh;
    SessionSnapshot result;
    const PiTime now = reader_.now();
    for (const auto& file : files) {
        Cached entry{file.modifiedAt, file.size, std::nullopt};
        if (auto old = cache_.find(file.url);
            old != cache_.end() && old->second.modifiedAt == file.modifiedAt && old->second.size == file.size) {
            entry.summary = old->second.summary;
        } else {
            ++fileReads_;
            if (auto bytes = AtomicFile::read(file.url))
                if (auto parsed = PiSessionFile::parse(*bytes)) entry.summary.emplace(*parsed);
        }
        if (entry.summary) result.tasks.push_back(piTaskRecord(*entry.summary, agentId, now, file.modifiedAt));
        fresh.insert_or_assign(file.url, std::move(entry));
    }
    cache_ = std::move(fresh);
    result.projects = SessionFormatting::projects(result.tasks, agentId);
    return result;
}

// --- transcripts ---

namespace {

std::string entryID(const PiSessionFile::Entry& entry, std::size_t position) {
    return entry.id ? *entry.id : "entry-" + std::to_string(position);
}

}  // namespace

std::vector<TranscriptEntry> PiMessageReader::transcriptEntries(const std::vector<PiSessionFile::Entry>& branch,
                                                                PiTime fallbackDate) {
    std::vector<TranscriptEntry> entries;
    for (std::size_t i = 0; i < branch.size(); ++i) {
        const PiMessage* message = branch[i].message();
        if (!message) continue;
        const std::string id = entryID(branch[i], i);
        const std::string createdAt = ProtocolJSON::timestamp(
            branch[i].timestamp.value_or(message->timestamp.value_or(fallbackDate)));
        const auto add = [&](std::string entryId, Message::Role role, std::string_view text, std::vector<ImageSource> images) {
            if (auto entry = TranscriptEntry::make(std::move(entryId), role, text, createdAt, std::move(images), false))
                entries.push_back(std::move(*entry));
        };
        switch (message->role) {
        case PiMessage::Role::user: {
            std::vector<ImageSource> images;
            for (const auto& block : message->imageBlocks)
                if (auto image = ImageSource::fromBase64(block.data, block.mimeType)) images.push_back(std::move(*image));
            add(id, Message::Role::user, message->text, std::move(images));
            break;
        }
        case PiMessage::Role::assistant:
            add(id, Message::Role::agent, message->text, {});
            for (std::size_t call = 0; call < message->toolCalls.size(); ++call)
                add(id + "#" + std::to_string(call + 1), Message::Role::tool, message->toolCalls[call], {});
            break;
        case PiMessage::Role::bashExecution:
            if (message->command) add(id, Message::Role::tool, "$ " + UnicodeText::collapsedWhiteSpace(*message->command), {});
            break;
        case PiMessage::Role::toolResult:
        case PiMessage::Role::other: break;
        }
    }
    return entries;
}

MessageReader::Transcript PiMessageReader::readTranscript(const PiPaths& paths, const std::string& taskId, std::int64_t limit) {
    const std::string sessionID = sessionIdFromTaskId(ConnectorKind::pi, taskId);
    const auto path = PiSessionFile::fileURL(sessionID, paths.sessionsDirectory());
    if (!path) throw SessionRecordMissing("没找到这个 Pi 会话的记录文件");
    const auto bytes = AtomicFile::read(*path);
    if (!bytes) throw ConnectorError("读不到会话记录文件");
    const auto file = PiSessionFile::parse(*bytes);
    if (!file) throw ConnectorError("Pi 会话记录的格式认不出来");
    const std::vector<PiSessionFile::Entry> branch = PiSessionFile::activeBranch(file->entries);
    auto window = TranscriptWindow::recent(transcriptEntries(branch, file->header.timestamp.value_or(PiTime{})), limit);

    // File references come from the raw text of the agent messages shown, not of all of them.
    std::set<std::string> shown;
    for (const auto& entry : window.entries)
        if (entry.message.role == Message::Role::agent) shown.insert(entry.message.id);
    std::map<std::string, std::string> raw;
    for (std::size_t i = 0; i < branch.size(); ++i)
        if (const PiMessage* message = branch[i].message(); message && message->role == PiMessage::Role::assistant)
            if (std::string id = entryID(branch[i], i); shown.count(id)) raw.insert_or_assign(id, message->text);
    auto entries = TranscriptWindow::refreshPathCandidates(std::move(window.entries), [&](const TranscriptEntry& entry) {
        auto found = raw.find(entry.message.id);
        return found == raw.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    return Transcript{std::move(entries), window.hasEarlier};
}

asio::awaitable<MessageReader::Transcript> PiMessageReader::transcript(std::string taskId, std::int64_t limit) {
    PiPaths paths = paths_();
    auto job = [paths = std::move(paths), taskId = std::move(taskId), limit] { return readTranscript(paths, taskId, limit); };
    co_return co_await runBlocking(pool_.get(), std::move(job));
}

}  // namespace wendro
