#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/TerminalRecords.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroAgentCore/Terminals/FakePseudoTerminal.hpp"
#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"
#include "WendroAgentCore/Workspace/WorkspaceStreamingFile.hpp"

#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;
using testsupport::WorkspacePhone;
using testing::FakePseudoTerminal;
namespace fs = std::filesystem;

using testsupport::readFile;
using testsupport::writeFile;
std::string base64(std::string_view text) { return Base64::encode(asBytes(text)); }

struct EndpointsFixture : ::testing::Test {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder{"wendro-endpoints"};
    WorkspacePhone phone;
    std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>(clock);
    std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>(clock);
    std::vector<std::string> trashed;
    std::shared_ptr<WorkspaceUploads> uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock);
    std::shared_ptr<WorkspaceBlockingExecutor> executor = std::make_shared<WorkspaceBlockingExecutor>(20s, 8, clock);
    std::shared_ptr<TerminalSessions> terminals;
    std::optional<WorkspaceEndpoints> endpoints;

    void SetUp() override {
        sealing->update(phone.agentId, phone.key);
        clock.advance(10min);
        build();
    }
    void build() {
        WorkspaceFiles files([this](const std::string& path) {
            trashed.push_back(path);
            fs::remove_all(path);
        });
        endpoints.emplace(WorkspaceEndpoints::Parts{
            .sealing = sealing,
            .arm = arm,
            .files = files,
            .uploads = uploads,
            .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), "/nonexistent-home"),
            .executor = executor,
            .terminals = terminals,
            .status =
                [this] {
                    WorkspaceStatus status;
                    status.features = std::vector<std::string>{"files"};
                    status.armed = arm->isArmed();
                    return status;
                },
            .clock = &systemClock(),
        });
    }
    std::int64_t now() {
        clock.advance(1ms);  // one stamp per request
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    }
    WorkspaceHTTPResponse send(const std::string& method, const std::string& path, const std::string& body) {
        return testsupport::runAwaitable(io, endpoints->handle(WorkspaceHTTPRequest{method, path, {}, body}));
    }
    // A sealed POST and its opened reply; the text refusal as "<status> <message>" otherwise.
    std::string post(const std::string& path, std::string payload = "{}", bool withChannel = true) {
        auto sent = phone.request(path, now(), std::move(payload), withChannel);
        auto response = send("POST", path, sent.body);
        if (auto* text = std::get_if<WorkspaceHTTPResponse::Text>(&response.value))
            return std::to_string(text->status) + " " + text->message;
        return phone.openReply(std::get<WorkspaceHTTPResponse::JSON>(response.value).body, &sent);
    }
    template <class T>
    T reply(const std::string& path, std::string payload = "{}") {
        return WorkspaceReply::decode<T>(post(path, std::move(payload)));
    }
    WorkspaceFailure failure(const std::string& path, std::string payload = "{}") {
        auto body = post(path, std::move(payload));
        auto failure = WorkspaceReply::probeFailure(body);
        EXPECT_TRUE(failure) << body;
        return failure.value_or(WorkspaceFailure());
    }
    std::string textOf(const WorkspaceHTTPResponse& response) {
        auto* text = std::get_if<WorkspaceHTTPResponse::Text>(&response.value);
        return text ? std::to_string(text->status) + " " + text->message : "not text";
    }
    // The stream of a read as the phone opens it.
    std::vector<WorkspacePhone::Packet> read(const std::string& path, std::string* refusal = nullptr) {
        auto sent = phone.request("/fs/read", now(), nlohmann::json{{"path", path}}.dump());
        auto response = send("POST", "/fs/read", sent.body);
        auto* stream = std::get_if<WorkspaceHTTPResponse::Stream>(&response.value);
        if (!stream) {
            if (refusal) *refusal = std::get<WorkspaceHTTPResponse::JSON>(response.value).body;
            return {};
        }
        Bytes all;
        auto sendPiece = [&all](SharedBytes piece) -> asio::awaitable<bool> {
            all.insert(all.end(), piece.bytes().begin(), piece.bytes().end());
            co_return true;
        };
        testsupport::runAwaitable(io, stream->producer(sendPiece));
        return phone.openStream(std::move(all), sent);
    }
};

TEST_F(EndpointsFixture, TheGateRefusesWhatIsNotSealedForThisPairing) {
    EXPECT_TRUE(WorkspaceEndpoints::handles("GET", "/status"));
    EXPECT_TRUE(WorkspaceEndpoints::handles("POST", "/fs/anything"));
    EXPECT_TRUE(WorkspaceEndpoints::handles("POST", "/term/list"));
    EXPECT_FALSE(WorkspaceEndpoints::handles("GET", "/term/attach"));
    EXPECT_FALSE(WorkspaceEndpoints::handles("GET", "/statusx"));

    // A GET of the status is sealed without a request.
    auto status = send("GET", "/status", "");
    auto opened = phone.openReply(std::get<WorkspaceHTTPResponse::JSON>(status.value).body, nullptr);
    EXPECT_EQ(ProtocolJSON::decode<WorkspaceStatus>(opened).features, std::vector<std::string>{"files"});
    EXPECT_EQ(textOf(send("GET", "/arm", "")), "405 method not allowed");
    EXPECT_EQ(textOf(send("GET", "/fs/list", "")), "405 method not allowed");
    EXPECT_EQ(textOf(send("PUT", "/status", "")), "405 method not allowed");

    // Sealed for another path, stale, replayed, or not sealed at all.
    EXPECT_EQ(textOf(send("POST", "/fs/mkdir", phone.request("/fs/list", now()).body)), "403 rejected");
    EXPECT_EQ(textOf(send("POST", "/fs/list", phone.request("/fs/list", now() - 121'000).body)), "403 clock behind");
    auto once = phone.request("/fs/list", now(), nlohmann::json{{"path", folder.str()}}.dump());
    EXPECT_NE(textOf(send("POST", "/fs/list", once.body)), "403 rejected");
    EXPECT_EQ(textOf(send("POST", "/fs/list", once.body)), "403 rejected");
    EXPECT_EQ(textOf(send("POST", "/fs/list", "{\"path\":\"/\"}")), "403 rejected");
    WorkspacePhone stranger;
    stranger.agentId = phone.agentId;
    EXPECT_EQ(textOf(send("POST", "/fs/list", stranger.request("/fs/list", now()).body)), "403 rejected");

    // Only the status and arming do without a channel.
    EXPECT_EQ(post("/fs/list", nlohmann::json{{"path", folder.str()}}.dump(), false), "403 rejected");
    EXPECT_FALSE(ProtocolJSON::decode<WorkspaceStatus>(post("/status", "{}", false)).armed);
    EXPECT_EQ(post("/fs/nothing"), "501 unsupported");
    EXPECT_EQ(post("/term/list"), "501 unsupported");  // built without terminals

    sealing->update(std::nullopt, std::nullopt);
    EXPECT_EQ(textOf(send("GET", "/status", "")), "403 remote control needs an end-to-end encrypted pairing");
    EXPECT_EQ(post("/fs/list"), "403 remote control needs an end-to-end encrypted pairing");
}

TEST_F(EndpointsFixture, ChangesNeedTheArmingWindowWhichEachUseExtends) {
    const std::string target = (folder / "a.txt").string();
    // Refused before the body is even read.
    EXPECT_EQ(failure("/fs/write", "{\"nonsense\":1}"), WorkspaceFailure(Code::locked));
    EXPECT_EQ(failure("/fs/mkdir", nlohmann::json{{"path", target}}.dump()), WorkspaceFailure(Code::locked));
    EXPECT_EQ(failure("/fs/upload/begin", "{}"), WorkspaceFailure(Code::locked));

    auto armed = ProtocolJSON::decode<WorkspaceStatus>(post("/arm", "{\"on\":true}", false));
    EXPECT_TRUE(armed.armed);
    clock.advance(599s);
    // A write refused for its size still extends the window.
    const std::string tooLong(WorkspaceLimits::maxWriteContentCharacters + 1, 'A');
    EXPECT_EQ(failure("/fs/write", nlohmann::json{{"path", target}, {"content", tooLong}}.dump()),
              WorkspaceFailure(Code::tooLarge));
    clock.advance(599s);
    EXPECT_EQ(failure("/fs/write", nlohmann::json{{"path", target}, {"content", "not base64!"}}.dump()),
              WorkspaceFailure(Code::invalid));
    // Exactly the Base64 of 1,000,000 bytes passes the text check; one decoded byte more is refused.
    const std::string biggest = base64(std::string(1'000'001, 'x')).substr(0, WorkspaceLimits::maxWriteContentCharacters);
    EXPECT_EQ(failure("/fs/write", nlohmann::json{{"path", target}, {"content", biggest}}.dump()),
              WorkspaceFailure(Code::tooLarge));
    const std::string chunkTooLong(WorkspaceEndpoints::maxChunkCharacters + 1, 'A');
    EXPECT_EQ(failure("/fs/upload/chunk", nlohmann::json{{"uploadId", "x"}, {"offset", 0}, {"bytes", chunkTooLong}}.dump()),
              WorkspaceFailure(Code::tooLarge));
    EXPECT_EQ(failure("/fs/mkdir", "{\"path\":5}"), WorkspaceFailure(Code::invalid));

    // An arming body that is not {"on": bool} disarms.
    EXPECT_FALSE(ProtocolJSON::decode<WorkspaceStatus>(post("/arm", "{\"on\":\"yes\"}")).armed);
    EXPECT_EQ(failure("/fs/mkdir", nlohmann::json{{"path", target}}.dump()), WorkspaceFailure(Code::locked));
    post("/arm", "{\"on\":true}");
    clock.advance(601s);
    EXPECT_EQ(failure("/fs/mkdir", nlohmann::json{{"path", target}}.dump()), WorkspaceFailure(Code::locked));
}

TEST_F(EndpointsFixture, FileOperationsAnswerSealedForTheirRequest) {
    post("/arm", "{\"on\":true}");
    const fs::path dir = folder / "made";
    EXPECT_EQ(post("/fs/mkdir", nlohmann::json{{"path", dir.string()}}.dump()), "{}");
    EXPECT_EQ(failure("/fs/mkdir", nlohmann::json{{"path", dir.string()}}.dump()).code, Code::exists);
    EXPECT_EQ(post("/fs/create", nlohmann::json{{"path", (dir / "empty").string()}}.dump()), "{}");
    EXPECT_EQ(failure("/fs/create", nlohmann::json{{"path", (dir / "empty").string()}}.dump()).code, Code::exists);

    auto stamp = reply<WorkspaceFileStamp>(
        "/fs/write", nlohmann::json{{"path", (dir / "note.txt").string()}, {"content", base64("first")}}.dump());
    EXPECT_EQ(stamp.size, 5);
    EXPECT_EQ(readFile(dir / "note.txt"), "first");
    // A write against a stamp that no longer holds is a conflict carrying the current one.
    auto stale = WorkspaceFileStamp{stamp.mtimeMs - 1000, stamp.size};
    auto conflict = failure("/fs/write", nlohmann::json{{"path", (dir / "note.txt").string()},
                                                        {"content", base64("second")},
                                                        {"expect", ProtocolJSON::toValue(stale)}}
                                             .dump());
    EXPECT_EQ(conflict.code, Code::conflict);
    EXPECT_EQ(conflict.current, stamp);
    EXPECT_EQ(readFile(dir / "note.txt"), "first");
    reply<WorkspaceFileStamp>("/fs/write", nlohmann::json{{"path", (dir / "note.txt").string()},
                                                          {"content", base64("second")},
                                                          {"expect", ProtocolJSON::toValue(stamp)}}
                                               .dump());
    EXPECT_EQ(readFile(dir / "note.txt"), "second");

    EXPECT_EQ(
        post("/fs/rename", nlohmann::json{{"from", (dir / "note.txt").string()}, {"to", (dir / "empty").string()}}.dump()),
        WorkspaceReply::failureBody(WorkspaceFailure(Code::exists)));
    EXPECT_EQ(post("/fs/rename",
                   nlohmann::json{{"from", (dir / "note.txt").string()}, {"to", (dir / "renamed.txt").string()}}.dump()),
              "{}");
    EXPECT_EQ(post("/fs/trash", nlohmann::json{{"path", (dir / "empty").string()}}.dump()), "{}");
    EXPECT_EQ(trashed, std::vector<std::string>{(dir / "empty").string()});

    auto listing = reply<WorkspaceListing>("/fs/list", nlohmann::json{{"path", dir.string() + "/./"}}.dump());
    EXPECT_EQ(listing.path, dir.string());
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "renamed.txt");
    EXPECT_FALSE(listing.repoRoot);  // not in a repository
    EXPECT_EQ(failure("/fs/list", nlohmann::json{{"path", (dir / "missing").string()}}.dump()).code, Code::notFound);
}

// A trash that outlasts the time limit runs on after its route has answered and the endpoints are
// gone (as when the tunnel is rebuilt): the job keeps what it uses.
TEST_F(EndpointsFixture, AJobThatOutlivesItsRouteAndTheEndpointsOwnsWhatItUses) {
    post("/arm", "{\"on\":true}");
    const fs::path victim = folder / "victim";
    writeFile(victim, "x");
    std::promise<void> entered, release;
    auto go = release.get_future().share();
    auto seen = std::make_shared<std::promise<std::string>>();
    const std::string note(64, 'n');  // so the trasher's captures live apart from the endpoints
    WorkspaceFiles files([note, go, seen, &entered](const std::string& path) {
        entered.set_value();
        go.wait();
        seen->set_value(note + path);
    });
    auto owned = std::make_unique<WorkspaceEndpoints>(WorkspaceEndpoints::Parts{
        .sealing = sealing,
        .arm = arm,
        .files = std::move(files),
        .uploads = uploads,
        .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), "/nonexistent-home"),
        .executor = executor,
        .terminals = nullptr,
        .status = [] { return WorkspaceStatus{}; },
        .clock = &systemClock(),
    });
    auto sent = phone.request("/fs/trash", now(), nlohmann::json{{"path", victim.string()}}.dump());
    std::optional<WorkspaceHTTPResponse> answer;
    boost::asio::co_spawn(io, owned->handle(WorkspaceHTTPRequest{"POST", "/fs/trash", {}, sent.body}),
                          [&](std::exception_ptr, WorkspaceHTTPResponse response) { answer = std::move(response); });
    auto arrived = entered.get_future();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return arrived.wait_for(0s) == std::future_status::ready; }));
    clock.advance(20s);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return answer.has_value(); }));
    const std::string body = phone.openReply(std::get<WorkspaceHTTPResponse::JSON>(answer->value).body, &sent);
    EXPECT_EQ(WorkspaceReply::probeFailure(body), WorkspaceFailure(Code::timeout)) << body;

    owned.reset();
    release.set_value();
    auto result = seen->get_future();
    EXPECT_EQ(result.get(), note + victim.string());
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return executor->running() == 0; }));
}

TEST_F(EndpointsFixture, UploadsArriveInChunksAndLandBesideTheirNamesakes) {
    post("/arm", "{\"on\":true}");
    writeFile(folder / "a.txt", "old");
    writeFile(folder / "a 2.txt", "old");
    auto begun = reply<WorkspaceUploadStarted>("/fs/upload/begin",
                                               nlohmann::json{{"dir", folder.str()}, {"name", "a.txt"}, {"size", 10}}.dump());
    auto chunk = [&](std::int64_t offset, std::string_view bytes) {
        return post("/fs/upload/chunk",
                    nlohmann::json{{"uploadId", begun.uploadId}, {"offset", offset}, {"bytes", base64(bytes)}}.dump());
    };
    EXPECT_EQ(chunk(0, "hello"), "{\"received\":5}");
    EXPECT_EQ(chunk(0, "hello"), "{\"received\":5}");  // a repeated chunk writes nothing
    EXPECT_EQ(failure("/fs/upload/commit", nlohmann::json{{"uploadId", begun.uploadId}}.dump()),
              WorkspaceFailure(Code::invalid, "incomplete"));
    EXPECT_EQ(chunk(3, "lo wo"), WorkspaceReply::failureBody(WorkspaceFailure(Code::invalid, "offset 3 != received 5")));
    EXPECT_EQ(chunk(5, "world!"), WorkspaceReply::failureBody(WorkspaceFailure(Code::tooLarge)));
    EXPECT_EQ(chunk(5, "world"), "{\"received\":10}");
    auto committed = reply<WorkspaceCommitted>("/fs/upload/commit", nlohmann::json{{"uploadId", begun.uploadId}}.dump());
    EXPECT_EQ(committed.path, (folder / "a 3.txt").string());
    EXPECT_EQ(readFile(folder / "a 3.txt"), "helloworld");
    EXPECT_EQ(reply<WorkspaceCommitted>("/fs/upload/commit", nlohmann::json{{"uploadId", begun.uploadId}}.dump()), committed);
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".wendro-upload-"));
    EXPECT_EQ(failure("/fs/upload/chunk", nlohmann::json{{"uploadId", "gone"}, {"offset", 0}, {"bytes", ""}}.dump()),
              WorkspaceFailure(Code::uploadGone));
}

TEST_F(EndpointsFixture, ReadsStreamSealedPacketsInOrder) {
    writeFile(folder / "empty", "");
    auto packets = read((folder / "empty").string());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].kind, WorkspacePacket::Kind::header);
    EXPECT_EQ(ProtocolJSON::decode<WorkspaceFileHeader>(packets[0].body).size, 0);
    EXPECT_EQ(packets[1].kind, WorkspacePacket::Kind::end);
    EXPECT_EQ(packets[1].body, "{\"size\":0}");

    std::string content(262'145, 'x');
    content.back() = 'y';
    writeFile(folder / "big.bin", content);
    packets = read((folder / "big.bin").string());
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[1].body.size(), 262'144u);
    EXPECT_EQ(packets[2].body, "y");
    EXPECT_EQ(packets[3].body, "{\"size\":262145}");
    EXPECT_EQ(packets[1].body + packets[2].body, content);

    writeFile(folder / "exact.bin", std::string(262'144, 'z'));
    packets = read((folder / "exact.bin").string());
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].body, "{\"size\":262144}");

    std::string refusal;
    EXPECT_TRUE(read(folder.str(), &refusal).empty());
    EXPECT_FALSE(refusal.empty());
}

// A large read does not hold its thread: whatever else waits there (a keystroke's echo) runs
// between its pieces, whether they came from the page cache or, a few at a time, from the executor.
TEST_F(EndpointsFixture, AReadLetsItsThreadServeOthersBetweenPieces) {
    constexpr std::size_t pieces = 16;
    writeFile(folder / "large.bin", std::string(pieces * WorkspacePacket::dataChunkBytes, 'r'));
    auto sent = phone.request("/fs/read", now(), nlohmann::json{{"path", (folder / "large.bin").string()}}.dump());
    auto response = send("POST", "/fs/read", sent.body);
    auto& stream = std::get<WorkspaceHTTPResponse::Stream>(response.value);
    std::size_t frames = 0, sinceOther = 0, mostInARow = 0;
    bool ended = false;
    auto count = [&](SharedBytes) -> asio::awaitable<bool> {
        ++frames;
        ++sinceOther;
        co_return true;
    };
    std::function<void()> other = [&] {
        mostInARow = std::max(mostInARow, sinceOther);
        sinceOther = 0;
        if (!ended) asio::post(io, other);
    };
    asio::co_spawn(io, stream.producer(count), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ended = true;
    });
    asio::post(io, other);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return ended; }));
    EXPECT_EQ(frames, pieces + 2);
    EXPECT_LE(mostInARow, 4u);  // one call on the executor reads four pieces
}

TEST_F(EndpointsFixture, TerminalRoutesReachTheRegistry) {
    std::vector<std::shared_ptr<FakePseudoTerminal>> ptys;
    std::mutex mutex;
    terminals = std::make_shared<TerminalSessions>(
        io.get_executor(),
        [&](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> {
            std::lock_guard lock(mutex);
            return ptys.emplace_back(std::make_shared<FakePseudoTerminal>());
        },
        executor, TerminalSessions::Configuration{}, clock, [] { return std::string("/bin/sh"); },
        [](const std::string& shell) {
            return TerminalShell::Environment{{"SHELL", shell}};
        });
    build();
    const std::string create = nlohmann::json{{"cwd", folder.str()}, {"cols", 80}, {"rows", 24}}.dump();
    EXPECT_EQ(failure("/term/create", create), WorkspaceFailure(Code::locked));
    post("/arm", "{\"on\":true}");
    const std::string first = reply<TerminalCreated>("/term/create", create).id;
    const std::string second = reply<TerminalCreated>("/term/create", create).id;
    EXPECT_EQ(reply<TerminalList>("/term/list").sessions.size(), 2u);
    EXPECT_EQ(failure("/term/create", nlohmann::json{{"cwd", "/nonexistent"}, {"cols", 80}, {"rows", 24}}.dump()).code,
              Code::notFound);

    post("/arm", "{\"on\":false}");
    ptys[1]->finish(3);
    clock.advance(50ms);
    testsupport::settle(io);
    // Only an ended terminal may be closed without arming.
    EXPECT_EQ(failure("/term/close", nlohmann::json{{"id", first}}.dump()), WorkspaceFailure(Code::locked));
    EXPECT_EQ(post("/term/close", nlohmann::json{{"id", second}}.dump()), "{}");
    EXPECT_EQ(failure("/term/close", nlohmann::json{{"id", "unknown"}}.dump()), WorkspaceFailure(Code::locked));
    auto sessions = reply<TerminalList>("/term/list").sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, first);
    testsupport::runAwaitable(io, terminals->closeAll());
    for (auto& pty : ptys) pty->finish(0);
}

TEST(WorkspaceStreamingFile, ClosesOnceAndOnlyAfterTheReadInFlight) {
    boost::asio::io_context io;
    ManualClock clock;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> closes = 0, reads = 0;
    auto file = std::make_shared<WorkspaceStreamingFile>(
        [&](std::span<std::uint8_t> into) -> std::size_t {
            ++reads;
            gate.wait();
            std::fill_n(into.begin(), 3, 7);
            return 3;
        },
        [&] { ++closes; });
    std::thread reader([&] { EXPECT_EQ(file->read(10)->size(), 3u); });
    while (reads == 0) std::this_thread::yield();
    file->close();
    EXPECT_EQ(closes, 0);  // the read still runs
    release.set_value();
    reader.join();
    EXPECT_EQ(closes, 1);
    file->close();
    EXPECT_THROW(file->read(10), boost::system::system_error);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(reads, 1);

    // A phone gone at the header: nothing is read and the file is closed.
    int laterReads = 0, laterCloses = 0;
    auto untouched = std::make_shared<WorkspaceStreamingFile>(
        [&](std::span<std::uint8_t>) -> std::size_t { return ++laterReads, 0; }, [&] { ++laterCloses; });
    auto sealing = std::make_shared<RemoteControlSealing>(clock);
    WorkspacePhone phone;
    sealing->update(phone.agentId, phone.key);
    clock.advance(10min);
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    auto request = sealing->open(phone.request("/fs/read", stamp).body, "/fs/read");
    auto refuse = [](SharedBytes) -> asio::awaitable<bool> { co_return false; };
    testsupport::runAwaitable(io, streamWorkspaceFile(untouched, {}, request, sealing,
                                                      std::make_shared<WorkspaceBlockingExecutor>(20s, 8, clock), refuse));
    EXPECT_EQ(laterReads, 0);
    EXPECT_EQ(laterCloses, 1);
}

// A piece that the page cache holds only the start of is finished on the executor, and a disk
// that answers a page at a time still gives whole pieces: the stream is the same as from reads of
// a piece each.
TEST(WorkspaceStreamingFile, APieceBegunFromThePageCacheIsFinishedOnTheExecutor) {
    boost::asio::io_context io;
    ManualClock clock;
    std::string content(WorkspacePacket::dataChunkBytes + 10, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    std::mutex mutex;
    std::size_t at = 0;
    auto take = [&](std::span<std::uint8_t> into, std::size_t most) {
        std::lock_guard lock(mutex);
        const std::size_t n = std::min({into.size(), most, content.size() - at});
        std::memcpy(into.data(), content.data() + at, n);
        at += n;
        return n;
    };
    auto file = std::make_shared<WorkspaceStreamingFile>([&](std::span<std::uint8_t> into) { return take(into, 4096); },
                                                         [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
                                                             {
                                                                 std::lock_guard lock(mutex);
                                                                 if (at >= 1000) return std::nullopt;
                                                             }
                                                             return take(into, 1000 - at);
                                                         },
                                                         [] {});
    auto sealing = std::make_shared<RemoteControlSealing>(clock);
    WorkspacePhone phone;
    sealing->update(phone.agentId, phone.key);
    clock.advance(10min);
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    const auto sent = phone.request("/fs/read", stamp);
    auto request = sealing->open(sent.body, "/fs/read");
    Bytes all;
    auto keep = [&all](SharedBytes piece) -> asio::awaitable<bool> {
        all.insert(all.end(), piece.bytes().begin(), piece.bytes().end());
        co_return true;
    };
    testsupport::runAwaitable(
        io, streamWorkspaceFile(file, {}, request, sealing, std::make_shared<WorkspaceBlockingExecutor>(20s, 8, clock), keep));
    auto packets = phone.openStream(std::move(all), sent);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[1].body, content.substr(0, WorkspacePacket::dataChunkBytes));
    EXPECT_EQ(packets[2].body, content.substr(WorkspacePacket::dataChunkBytes));
    EXPECT_EQ(packets[3].body, "{\"size\":262154}");
}

}  // namespace
}  // namespace wendro
