#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/TerminalRecords.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroAgentCore/Terminals/TerminalAttachment.hpp"
#include "WendroAgentCore/Workspace/WorkspaceStreamingFile.hpp"

#include <optional>
#include <variant>

namespace wendro {

namespace {

using Code = WorkspaceFailure::Code;

template <class T>
std::string encodeReply(const T& value) {
    try {
        return ProtocolJSON::encode(value);
    } catch (...) {
        return "{}";
    }
}

template <class T>
T decodeBody(const OpenedRequest& request) {
    return ProtocolJSON::decode<T>(request.plaintext);
}

// The routes. Each job takes its own copy: one that loses to the time limit or a cancelled tunnel
// runs on after its route, and these endpoints, may be gone.

using Parts = WorkspaceEndpoints::Parts;
using Reply = std::variant<std::string, WorkspaceHTTPResponse>;

void requireArmed(const Parts& parts) {
    if (!parts.arm->permitUse()) throw WorkspaceFailure(Code::locked);
}

asio::awaitable<Reply> listFolder(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::List>(request);
    auto job = [files = parts.files, body] { return files.list(body.path, body.hidden.value_or(false)); };
    WorkspaceListing listing = co_await parts.executor->run(std::move(job));
    if (!listing.path.empty()) {
        if (auto marks = co_await parts.git.marks(listing.path)) {
            for (auto& entry : listing.entries) {
                auto found = marks->marks.find(entry.name);
                if (found != marks->marks.end()) entry.git = found->second;
            }
            listing.repoRoot = marks->repoRoot;
        }
    }
    co_return encodeReply(listing);
}

asio::awaitable<Reply> readFile(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::Target>(request);
    auto job = [files = parts.files, body] { return files.openForReading(body.path); };
    auto opened = co_await parts.executor->run(std::move(job));
    auto file = std::make_shared<WorkspaceStreamingFile>(std::move(opened.first));
    // Named, not bound: clang cannot capture a structured binding.
    auto header = std::move(opened.second);
    auto producer = [file, header, request, sealing = parts.sealing,
                     executor = parts.executor](WorkspaceHTTPResponse::StreamSend send) -> asio::awaitable<void> {
        return streamWorkspaceFile(file, header, request, sealing, executor, std::move(send));
    };
    co_return WorkspaceHTTPResponse::stream(std::move(producer));
}

asio::awaitable<Reply> writeFile(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::Write>(request);
    if (body.content.size() > static_cast<std::size_t>(WorkspaceLimits::maxWriteContentCharacters))
        throw WorkspaceFailure(Code::tooLarge);
    auto data = Base64::decode(body.content);
    if (!data) throw WorkspaceFailure(Code::invalid);
    body.content.clear();
    auto job = [files = parts.files, path = body.path, data = std::move(*data), expect = body.expect] {
        return files.write(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), expect);
    };
    WorkspaceFileStamp stamp = co_await parts.executor->run(std::move(job));
    co_return encodeReply(stamp);
}

// "/fs/mkdir", "/fs/create" and "/fs/trash".
asio::awaitable<Reply> changeEntry(const Parts& parts, const std::string& path, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::Target>(request);
    auto job = [files = parts.files, path, target = body.path] {
        if (path == WorkspacePath::fsMkdir) files.makeDirectory(target);
        else if (path == WorkspacePath::fsCreate) files.create(target);
        else files.trash(target);
    };
    co_await parts.executor->run(std::move(job));
    co_return encodeReply(WorkspaceEmpty{});
}

asio::awaitable<Reply> renameEntry(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::Rename>(request);
    auto job = [files = parts.files, body] { files.rename(body.from, body.to); };
    co_await parts.executor->run(std::move(job));
    co_return encodeReply(WorkspaceEmpty{});
}

asio::awaitable<Reply> beginUpload(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::UploadBegin>(request);
    auto job = [uploads = parts.uploads, body] { return uploads->begin(body.dir, body.name, body.size); };
    std::string id = co_await parts.executor->run(std::move(job));
    co_return encodeReply(WorkspaceUploadStarted{std::move(id)});
}

asio::awaitable<Reply> uploadChunk(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::UploadChunk>(request);
    if (body.bytes.size() > WorkspaceEndpoints::maxChunkCharacters) throw WorkspaceFailure(Code::tooLarge);
    auto bytes = Base64::decode(body.bytes);
    if (!bytes) throw WorkspaceFailure(Code::invalid);
    body.bytes.clear();
    auto job = [uploads = parts.uploads, id = body.uploadId, offset = body.offset, bytes = std::move(*bytes)] {
        return uploads->chunk(id, offset, bytes);
    };
    std::int64_t received = co_await parts.executor->run(std::move(job));
    co_return encodeReply(WorkspaceUploadProgress{received});
}

asio::awaitable<Reply> commitUpload(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::UploadCommit>(request);
    auto job = [uploads = parts.uploads, id = body.uploadId] { return uploads->commit(id); };
    std::string landed = co_await parts.executor->run(std::move(job));
    co_return encodeReply(WorkspaceCommitted{std::move(landed)});
}

asio::awaitable<Reply> listTerminals(const Parts& parts, const std::string&, const OpenedRequest&) {
    auto sessions = co_await parts.terminals->list();
    co_return encodeReply(TerminalList{std::move(sessions)});
}

asio::awaitable<Reply> createTerminal(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::TermCreate>(request);
    std::string id = co_await parts.terminals->create(body.cwd, body.cols, body.rows);
    co_return encodeReply(TerminalCreated{std::move(id)});
}

// Closing a terminal whose shell has ended changes nothing: only a live one needs the arming.
asio::awaitable<Reply> closeTerminal(const Parts& parts, const std::string&, const OpenedRequest& request) {
    auto body = decodeBody<WorkspaceRequest::TermClose>(request);
    const std::optional<bool> exited = co_await parts.terminals->hasExited(body.id);
    if (exited != true) requireArmed(parts);
    co_await parts.terminals->close(body.id);
    co_return encodeReply(WorkspaceEmpty{});
}

struct Route {
    std::string_view path;
    bool armed;      // changes the computer: checked against the arming window first
    bool terminals;  // only where the host has terminals
    asio::awaitable<Reply> (*run)(const Parts&, const std::string& path, const OpenedRequest&);
};

constexpr Route routes[] = {
    {.path = WorkspacePath::fsList, .armed = false, .terminals = false, .run = &listFolder},
    {.path = WorkspacePath::fsRead, .armed = false, .terminals = false, .run = &readFile},
    {.path = WorkspacePath::fsWrite, .armed = true, .terminals = false, .run = &writeFile},
    {.path = WorkspacePath::fsMkdir, .armed = true, .terminals = false, .run = &changeEntry},
    {.path = WorkspacePath::fsCreate, .armed = true, .terminals = false, .run = &changeEntry},
    {.path = WorkspacePath::fsTrash, .armed = true, .terminals = false, .run = &changeEntry},
    {.path = WorkspacePath::fsRename, .armed = true, .terminals = false, .run = &renameEntry},
    {.path = WorkspacePath::uploadBegin, .armed = true, .terminals = false, .run = &beginUpload},
    {.path = WorkspacePath::uploadChunk, .armed = true, .terminals = false, .run = &uploadChunk},
    {.path = WorkspacePath::uploadCommit, .armed = true, .terminals = false, .run = &commitUpload},
    {.path = WorkspacePath::termList, .armed = false, .terminals = true, .run = &listTerminals},
    {.path = WorkspacePath::termCreate, .armed = true, .terminals = true, .run = &createTerminal},
    {.path = WorkspacePath::termClose, .armed = false, .terminals = true, .run = &closeTerminal},
};

const Route* findRoute(std::string_view path) {
    for (const Route& route : routes)
        if (route.path == path) return &route;
    return nullptr;
}

}  // namespace

struct WorkspaceEndpoints::Routed {
    std::variant<std::string, WorkspaceHTTPResponse> value;
};

bool WorkspaceEndpoints::handles(std::string_view, std::string_view path) {
    return path == WorkspacePath::status || path == WorkspacePath::arm || path.starts_with("/fs/") ||
           (path.starts_with("/term/") && path != WorkspacePath::termAttach);
}

bool WorkspaceEndpoints::isSocketPath(std::string_view path) const {
    return parts_.terminals && path == WorkspacePath::termAttach;
}

std::shared_ptr<WorkspaceSocketHandler> WorkspaceEndpoints::openSocket(std::string_view path,
                                                                       const std::map<std::string, std::string>& query,
                                                                       std::shared_ptr<WorkspaceSocket> socket,
                                                                       const asio::any_io_executor& executor) const {
    if (!isSocketPath(path)) return nullptr;
    const auto id = query.find("id");
    const auto nonce = query.find("cn");
    if (id == query.end() || nonce == query.end()) return nullptr;
    auto cipher = parts_.sealing->terminalCipher(id->second, nonce->second);
    if (!cipher) return nullptr;
    auto attachment = std::make_shared<TerminalAttachment>(TerminalAttachment::Parts{
        .socket = std::move(socket),
        .sessionId = id->second,
        .terminals = parts_.terminals,
        .sealing = parts_.sealing,
        .generation = cipher->second,
        .arm = parts_.arm,
        .maxQueuedBytes = parts_.terminalQueueLimit,
        .clock = parts_.clock,
    });
    TerminalAttachment::start(attachment, executor, std::move(cipher->first));
    return attachment;
}

WorkspaceHTTPResponse WorkspaceEndpoints::refusal(const RemoteControlSealing::Rejected& rejected) {
    using Rejection = RemoteControlSealing::Rejection;
    switch (rejected.rejection) {
    case Rejection::busy: return WorkspaceHTTPResponse::text(503, "busy");
    case Rejection::floorUnreadable: return WorkspaceHTTPResponse::text(503, std::string(WorkspaceReplayFloor::unreadable));
    case Rejection::behind:
    case Rejection::stale: return WorkspaceHTTPResponse::text(403, std::string(clockBehind));
    case Rejection::ahead: return WorkspaceHTTPResponse::text(403, std::string(clockAhead));
    default: return WorkspaceHTTPResponse::text(403, "rejected");
    }
}

std::string WorkspaceEndpoints::sealedStatus(const OpenedRequest* request) const {
    const std::string body = encodeReply(parts_.status());
    return parts_.sealing->sealReply(asBytes(body), request);
}

asio::awaitable<WorkspaceHTTPResponse> WorkspaceEndpoints::handle(WorkspaceHTTPRequest request) const {
    const auto pairingRefusal = [] { return WorkspaceHTTPResponse::text(403, std::string(needsPairing)); };
    if (!parts_.sealing->hasKey()) co_return pairingRefusal();
    if (request.method == "GET" && request.path == WorkspacePath::status) {
        try {
            co_return WorkspaceHTTPResponse::json(sealedStatus(nullptr));
        } catch (...) {
            co_return pairingRefusal();
        }
    }
    if (request.method != "POST") co_return WorkspaceHTTPResponse::text(405, "method not allowed");

    std::optional<OpenedRequest> opened;
    std::optional<RemoteControlSealing::Rejected> refused;
    try {
        opened = parts_.sealing->open(request.body, request.path);
    } catch (const RemoteControlSealing::Rejected& rejected) {
        refused = rejected;
    } catch (...) {
        co_return WorkspaceHTTPResponse::text(403, "rejected");
    }
    // Nothing runs, and no refusal is said, that a restart could take for new.
    std::optional<std::string> unkept;
    try {
        if (opened) {
            co_await parts_.sealing->kept(*opened);
        } else if (refused->kept) {
            co_await parts_.sealing->kept(*refused->kept);
        }
    } catch (const WorkspaceReplayFloor::NotKept& failure) {
        unkept = failure.what();
    }
    if (unkept) co_return WorkspaceHTTPResponse::text(503, std::move(*unkept));
    if (refused) co_return refusal(*refused);

    if (request.path == WorkspacePath::status || request.path == WorkspacePath::arm) {
        if (request.path == WorkspacePath::arm) {
            bool on = false;
            try {
                on = decodeBody<WorkspaceRequest::Arm>(*opened).on;
            } catch (...) {
                on = false;
            }
            parts_.arm->set(on);
        }
        try {
            co_return WorkspaceHTTPResponse::json(sealedStatus(&*opened));
        } catch (...) {
            co_return pairingRefusal();
        }
    }
    if (!opened->channel) co_return WorkspaceHTTPResponse::text(403, "rejected");

    std::string replyBody;
    try {
        Routed routed = co_await route(request.path, *opened);
        if (auto* response = std::get_if<WorkspaceHTTPResponse>(&routed.value)) co_return std::move(*response);
        replyBody = std::move(std::get<std::string>(routed.value));
    } catch (const WorkspaceFailure& failure) {
        replyBody = WorkspaceReply::failureBody(failure);
    } catch (const DecodingError&) {
        replyBody = WorkspaceReply::failureBody(WorkspaceFailure(Code::invalid));
    } catch (...) {
        replyBody = WorkspaceReply::failureBody(WorkspaceFailure(Code::failed));
    }
    try {
        co_return WorkspaceHTTPResponse::json(parts_.sealing->sealReply(asBytes(replyBody), &*opened));
    } catch (...) {
        co_return pairingRefusal();
    }
}

asio::awaitable<WorkspaceEndpoints::Routed> WorkspaceEndpoints::route(const std::string& path,
                                                                      const OpenedRequest& request) const {
    const Route* found = findRoute(path);
    if (!found || (found->terminals && !parts_.terminals)) co_return Routed{WorkspaceHTTPResponse::text(501, "unsupported")};
    if (found->armed) requireArmed(parts_);
    // Named: GCC 12 frees twice what a co_await hands to a braced initialiser in one expression.
    Reply reply = co_await found->run(parts_, path, request);
    co_return Routed{std::move(reply)};
}

}  // namespace wendro
