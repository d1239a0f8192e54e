// The bodies of the phone's workspace requests. The first byte picks the path and the form:
//   0: the bytes are the request body itself, through the endpoints' gate;
//   1: the bytes are what the phone sealed (sealed here with the pairing's key, so the fuzzer
//      reaches the opened envelope), stamps and all;
//   2: the bytes are the request's own members, put in an envelope for this path, stamped now and
//      sealed, so the route's body decoding runs; the workspace is armed, so the route does its work,
//      with every path member moved beneath a fresh temporary folder first (there is nothing in it to
//      link out of it, and the trash is a no-op), so nothing outside that folder changes.
// Each input meets a fresh gate and arm, so what one input stamped or armed does not touch the next.
// The decoders that run only once armed are also called on the opened text of the first two forms
// the way the routes call them.

#include "WendroProtocol/WorkspaceRequest.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/WorkspaceEnvelope.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"
#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

using namespace wendro;
using namespace std::chrono_literals;

namespace {

// Every path but the arm (the fuzzer arms in the form that runs routes); the reads come last, so
// the seeds' first bytes keep naming the paths they were made for.
constexpr std::array<std::string_view, 16> paths = {
    WorkspacePath::status,       WorkspacePath::fsWrite,  WorkspacePath::fsMkdir,     WorkspacePath::fsCreate,
    WorkspacePath::fsRename,     WorkspacePath::fsTrash,  WorkspacePath::uploadBegin, WorkspacePath::uploadChunk,
    WorkspacePath::uploadCommit, WorkspacePath::termList, WorkspacePath::termCreate,  WorkspacePath::termClose,
    WorkspacePath::termAttach,   "/fs/unknown",           WorkspacePath::fsList,      WorkspacePath::fsRead,
};

// The members that name a place on the computer (an upload's "name" is refused when it holds a "/").
constexpr std::array<std::string_view, 5> pathMembers = {"path", "dir", "from", "to", "cwd"};

struct World {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::WorkspacePhone phone;
    std::shared_ptr<WorkspaceBlockingExecutor> executor = std::make_shared<WorkspaceBlockingExecutor>(20s, 2, clock);

    World() {
        // A fixed pairing and instant, so the seeds' stamps and keys stay good.
        phone.key = PairKey(Bytes(32, 7));
        phone.channel = "AAECAwQFBgcICQoLDA0ODw";
    }

    WorkspaceEndpoints endpoints(bool armed) {
        auto sealing = std::make_shared<RemoteControlSealing>(clock);
        sealing->update(phone.agentId, phone.key);
        auto arm = std::make_shared<WorkspaceArm>(clock);
        arm->set(armed);
        return WorkspaceEndpoints(WorkspaceEndpoints::Parts{
            .sealing = sealing,
            .arm = arm,
            .files = WorkspaceFiles([](const std::string&) {}),
            .uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock),
            .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), "/nonexistent-home"),
            .executor = executor,
            .terminals = nullptr,
            .status = [] { return WorkspaceStatus{}; },
            .clock = &clock,
        });
    }

    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

template <class T>
void decodeAs(std::string_view text) {
    try {
        (void)ProtocolJSON::decode<T>(text);
    } catch (const DecodingError&) {
    }
}

void decodeBodies(std::string_view text) {
    decodeAs<WorkspaceRequest::List>(text);
    decodeAs<WorkspaceRequest::Target>(text);
    decodeAs<WorkspaceRequest::Rename>(text);
    decodeAs<WorkspaceRequest::UploadBegin>(text);
    decodeAs<WorkspaceRequest::UploadCommit>(text);
    decodeAs<WorkspaceRequest::Arm>(text);
    decodeAs<WorkspaceRequest::TermCreate>(text);
    decodeAs<WorkspaceRequest::TermClose>(text);
    try {
        auto write = ProtocolJSON::decode<WorkspaceRequest::Write>(text);
        (void)Base64::decode(write.content);
    } catch (const DecodingError&) {
    }
    try {
        auto chunk = ProtocolJSON::decode<WorkspaceRequest::UploadChunk>(text);
        (void)Base64::decode(chunk.bytes);
    } catch (const DecodingError&) {
    }
}

// The members with every path moved beneath `root`: "/etc/x" becomes "<root>/etc/x", ".." stops at
// the root. Other members stay as they are.
std::string beneath(const std::string& root, std::string_view members) {
    nlohmann::json body = ProtocolJSON::parse(members);
    if (!body.is_object()) return std::string(members);
    for (std::string_view key : pathMembers) {
        auto member = body.find(std::string(key));
        if (member == body.end() || !member->is_string()) continue;
        const std::string value = member->get<std::string>();
        try {
            *member = root + WorkspaceFiles::resolve(value);
        } catch (const WorkspaceFailure&) {
            *member = "";  // refused as invalid by the route, as the original would be
        }
    }
    return ProtocolJSON::encode(body);
}

}  // namespace

// Undefined behaviour is a finding like a crash, not a line in the log.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const std::uint8_t selector = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string path(paths[(selector / 3) % paths.size()]);
    const auto seal = [&](std::string_view opened) {
        Sealer sealer(w.phone.key, PairKey::Purpose::remoteControl);
        const std::string aad = SealingContext::remoteControl(w.phone.agentId);
        return "{\"sealed\":\"" + sealer.sealText(asBytes(opened), aad).text + "\"}";
    };

    std::string body;
    std::unique_ptr<testsupport::TempFolder> root;
    switch (selector % 3) {
    case 0: body = std::string(bytes); break;
    case 1:
        body = seal(bytes);
        decodeBodies(bytes);
        break;
    case 2: {
        std::string opened;
        root = std::make_unique<testsupport::TempFolder>("wendro-fuzz-workspace");
        // What the seeds name, so their writes, renames, reads and uploads find something.
        std::filesystem::create_directories(*root / "tmp" / "d");
        std::ofstream(*root / "tmp" / "a") << "hi";
        std::ofstream(*root / "tmp" / "d" / "b") << "b";
        try {
            opened = WorkspaceEnvelope::requestBodyFromJSON(beneath(root->str(), bytes), path, w.now(), w.phone.channel);
        } catch (const DecodingError&) {
            return 0;
        } catch (const SealingError&) {
            return 0;
        }
        body = seal(opened);
        decodeBodies(opened);
        break;
    }
    }
    auto response = testsupport::runAwaitable(
        w.io, w.endpoints(root != nullptr).handle(WorkspaceHTTPRequest{"POST", path, {}, body}));
    // A read answers with a stream: drain it as the socket would.
    if (auto* stream = std::get_if<WorkspaceHTTPResponse::Stream>(&response.value)) {
        WorkspaceHTTPResponse::StreamSend send = [](SharedBytes) -> boost::asio::awaitable<bool> { co_return true; };
        testsupport::runAwaitable(w.io, stream->producer(send));
    }
    testsupport::settle(w.io);
    // An upload's sweep sleeps on the clock: wake it, so it sees its uploads gone and ends. Only the
    // steady clock moves; the stamps go by the wall clock.
    for (int i = 0; i < 8 && w.clock.advanceToNextDeadline(); ++i) testsupport::settle(w.io);
    return 0;
}
