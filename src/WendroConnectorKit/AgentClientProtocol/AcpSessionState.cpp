#include "WendroConnectorKit/AgentClientProtocol/AcpSessionState.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"

#include <type_traits>

namespace wendro {

namespace AcpText {

std::string foldLines(std::string_view text) {
    std::string out;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (byte >= 0x0A && byte <= 0x0D) breakLength = 1;
        else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) breakLength = 2;
        else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength) {
            flush();
            i += breakLength;
        } else {
            piece += text[i];
            ++i;
        }
    }
    flush();
    return std::string(UnicodeText::trimmed(out));
}

}  // namespace AcpText

// --- transcript ----------------------------------------------------------------------------

void AcpTranscript::append(Message::Role role, const std::string& text, const std::vector<AcpImage>& images,
                           const std::string& createdAt) {
    if (text.empty() && images.empty()) return;
    if (!items.empty() && role != Message::Role::tool && items.back().role == role && !pendingNewTurn) {
        Item& last = items.back();
        last.text += text;
        last.images.insert(last.images.end(), images.begin(), images.end());
        return;
    }
    if (role == Message::Role::user || pendingNewTurn) {
        ++turn;
        segment = 1;
    } else {
        ++segment;
    }
    pendingNewTurn = false;
    items.push_back(Item{std::to_string(turn) + "-" + std::to_string(segment), role, text, images, createdAt});
    trim();
}

void AcpTranscript::upsertTool(const AcpToolCall& call, const std::string& createdAt) {
    std::string id = "tool-" + call.toolCallId;
    std::string text = call.title ? *call.title : call.kind ? *call.kind : std::string("tool");
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->id == id) {
            it->text = std::move(text);
            return;
        }
    }
    items.push_back(Item{std::move(id), Message::Role::tool, std::move(text), {}, createdAt});
    trim();
}

void AcpTranscript::trim() {
    while (items.size() > maxItems) items.pop_front();
}

void AcpTranscript::clear() { *this = AcpTranscript{}; }

std::vector<TranscriptEntry> AcpTranscript::entries() const {
    std::vector<TranscriptEntry> out;
    out.reserve(items.size());
    for (const Item& item : items) {
        TranscriptEntry entry;
        entry.message.id = item.id;
        entry.message.role = item.role;
        entry.message.text = item.role == Message::Role::tool
                                 ? TranscriptWindow::clip(item.text, TranscriptEntry::toolTextLimit)
                                 : std::string(UnicodeText::trimmed(item.text));
        entry.message.createdAt = item.createdAt;
        for (const AcpImage& image : item.images)
            if (auto source = ImageSource::fromBase64(image.base64, image.mimeType)) entry.images.push_back(std::move(*source));
        out.push_back(std::move(entry));
    }
    return out;
}

// --- session state -------------------------------------------------------------------------

AcpSessionState::AcpSessionState(TaskRecord taskRecord) : record(std::move(taskRecord)) {
    titleLocked = !record.title.empty() && record.title != record.projectName;
}

bool AcpSessionState::takeTitle(std::string_view text) {
    std::string folded = AcpText::foldLines(text);
    if (folded.empty()) return false;
    record.title = SessionFormatting::clipped(folded, titleLimit);
    titleLocked = true;
    return true;
}

void AcpSessionState::beginTurn(const std::string& text, const std::vector<AcpImage>& images, const std::string& updatedAt) {
    transcript.pendingNewTurn = true;
    transcript.append(Message::Role::user, text, images, updatedAt);
    if (!titleLocked) takeTitle(text);
    running = true;
    turnText.clear();
    pending.reset();
    promptRecordedThisTurn = !text.empty() || !images.empty();
    record.pendingRequest.reset();
    record.status = TaskStatus::running;
    record.updatedAt = updatedAt;
}

void AcpSessionState::apply(const AcpSessionUpdate& update, const std::string& createdAt) {
    std::visit(
        [&](const auto& change) {
            using T = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<T, AcpSessionUpdate::UserMessage>) {
                if (running && promptRecordedThisTurn) return;
                transcript.append(Message::Role::user, change.text, change.images, createdAt);
            } else if constexpr (std::is_same_v<T, AcpSessionUpdate::AgentMessage>) {
                transcript.append(Message::Role::agent, change.text, change.images, createdAt);
                if (running) turnText += change.text;
            } else if constexpr (std::is_same_v<T, AcpSessionUpdate::ToolCall>) {
                tools[change.call.toolCallId] = change.call;
                transcript.upsertTool(change.call, createdAt);
            } else if constexpr (std::is_same_v<T, AcpSessionUpdate::ToolCallUpdate>) {
                auto known = tools.find(change.call.toolCallId);
                AcpToolCall merged = known != tools.end() ? known->second.merged(change.call) : change.call;
                transcript.upsertTool(merged, createdAt);
                tools[change.call.toolCallId] = std::move(merged);
            } else if constexpr (std::is_same_v<T, AcpSessionUpdate::SessionInfo>) {
                takeTitle(change.title.value_or(std::string()));
            }
        },
        update.value);
}

void AcpSessionState::finishTurn(std::optional<AcpStopReason> stopReason, const std::optional<std::string>& failure,
                                 const std::string& updatedAt) {
    running = false;
    promptRecordedThisTurn = false;
    pending.reset();
    record.pendingRequest.reset();
    const std::string text(UnicodeText::trimmed(turnText));
    if (failure) {
        record.status = TaskStatus::failed;
        record.lastMessage = SessionFormatting::clipped(text.empty() ? *failure : text, lastMessageLimit);
    } else {
        std::optional<std::string> fallback;
        switch (stopReason.value_or(AcpStopReason::endTurn)) {
        case AcpStopReason::endTurn: record.status = TaskStatus::completed; break;
        case AcpStopReason::maxTokens:
            record.status = TaskStatus::failed;
            fallback = "回复达到了 token 上限";
            break;
        case AcpStopReason::maxTurnRequests:
            record.status = TaskStatus::failed;
            fallback = "这一轮的模型请求次数超过了上限";
            break;
        case AcpStopReason::refusal:
            record.status = TaskStatus::failed;
            fallback = "agent 拒绝继续这次请求";
            break;
        case AcpStopReason::cancelled: record.status = TaskStatus::interrupted; break;
        }
        if (!text.empty()) record.lastMessage = SessionFormatting::clipped(text, lastMessageLimit);
        else if (fallback) record.lastMessage = *fallback;
    }
    turnText.clear();
    record.updatedAt = updatedAt;
}

PendingRequest AcpSessionState::pendingRequest(const AcpPermissionRequest& request, const AcpToolCall& call) {
    PendingRequest pendingRequest;
    pendingRequest.id = call.toolCallId;
    pendingRequest.kind = call.pendingKind();
    std::string summary = call.title ? *call.title : call.kind ? *call.kind : std::string("工具调用");
    pendingRequest.summary = SessionFormatting::clipped(AcpText::foldLines(summary), summaryLimit);
    if (call.rawInput) pendingRequest.detail = SessionFormatting::clipped(*call.rawInput, detailLimit);
    else if (call.contentText) pendingRequest.detail = SessionFormatting::clipped(*call.contentText, detailLimit);
    if (auto question = request.scopeQuestion()) pendingRequest.questions = std::vector<PendingQuestion>{std::move(*question)};
    return pendingRequest;
}

void AcpSessionState::setPending(const AcpPermissionRequest& request, const std::string& updatedAt) {
    if (!pending) statusBeforePending = record.status;
    pending = request;
    record.status = TaskStatus::waitingApproval;
    auto known = tools.find(request.toolCall.toolCallId);
    const AcpToolCall call = known != tools.end() ? known->second.merged(request.toolCall) : request.toolCall;
    record.pendingRequest = pendingRequest(request, call);
    record.updatedAt = updatedAt;
}

void AcpSessionState::clearPending(const std::string& updatedAt) {
    if (!pending) return;
    pending.reset();
    record.pendingRequest.reset();
    record.status = running ? TaskStatus::running : statusBeforePending;
    record.updatedAt = updatedAt;
}

// --- task identity ---------------------------------------------------------------------------

std::string AcpTaskIdentity::taskId(std::string_view sessionId) const {
    if (kind == Kind::acp) return AcpTaskID::make(connectorId, sessionId);
    std::string id(rawValue(source));
    id += ':';
    id += sessionId;
    return id;
}

std::optional<std::string> AcpTaskIdentity::sessionIdOfTask(std::string_view taskId) const {
    if (kind == Kind::acp) {
        auto parts = AcpTaskID::parse(taskId);
        if (!parts || parts->connectorId != connectorId) return std::nullopt;
        return parts->sessionId;
    }
    std::string prefix(rawValue(source));
    prefix += ':';
    if (!taskId.starts_with(prefix) || taskId.size() == prefix.size()) return std::nullopt;
    return std::string(taskId.substr(prefix.size()));
}

}  // namespace wendro
