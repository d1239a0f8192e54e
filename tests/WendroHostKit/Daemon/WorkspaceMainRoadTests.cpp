// The phone's workspace channel on the main road: remote control turned on with a sealed command
// shares the workspace through the fixtures relay's tunnel, and the relay's fake phone then speaks
// to the real daemon the way a phone does: sealed requests over the preview's HTTP side, sealed
// terminal streams over its WebSockets, to real files, real git and a real shell in a pty.
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroAgentCore/Workspace/WorkspaceReplayFloor.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/Files.hpp"
#include "Support/Git.hpp"
#include "Support/HeldProcess.hpp"
#include "Support/OwnFileSystem.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testsupport::readFile;
using testsupport::writeFile;

std::string sha256(const std::string& bytes) {
    auto digest = Crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return Base64::encode(ByteView(digest.data(), digest.size()));
}

std::string base64(const std::string& text) {
    return Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The phone's clock, `ahead` of ours, in milliseconds.
std::int64_t phoneNow(std::chrono::milliseconds ahead = {}) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + ahead).time_since_epoch())
        .count();
}

// Appends to `file` until its file system has no room left.
void fillDisk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0;) {
        if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
}

class WorkspaceMainRoad : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.pairPhone();
        json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        ASSERT_TRUE(result.contains("artifactId")) << result.dump();
        previewId = result["artifactId"];
        // The share answered once its tunnel stood.
        auto previews = daemon.relay().control({{"op", "previews"}})["previews"];
        ASSERT_EQ(previews.size(), 1u) << previews.dump();
        EXPECT_EQ(previews[0]["previewId"], previewId);
        EXPECT_EQ(previews[0]["title"], "操作电脑");
        EXPECT_EQ(previews[0]["connected"], true);
    }

    json request(const std::string& path, json body = json::object(), json extra = json::object()) {
        json r = {{"op", "workspace"}, {"previewId", previewId}, {"path", path}, {"body", std::move(body)}};
        r.update(extra);
        return daemon.relay().control(std::move(r));
    }
    // The opened reply of a request that must succeed.
    json ok(const std::string& path, json body = json::object()) {
        json r = request(path, std::move(body));
        EXPECT_EQ(r["status"], 200) << path << " " << r.dump();
        EXPECT_FALSE(r["opened"].contains("failure")) << path << " " << r.dump();
        return r["opened"];
    }
    json failure(const std::string& path, json body = json::object()) {
        json r = request(path, std::move(body));
        EXPECT_EQ(r["status"], 200) << r.dump();
        return r["opened"].value("failure", json());
    }

    // The terminal output a phone has seen so far, decoded.
    std::string output(const std::string& name) {
        std::string out;
        for (const auto& e : daemon.relay().events("terminal"))
            if (e["name"] == name && e["message"].contains("output"))
                out += asString(*Base64::decode(e["message"]["output"].get<std::string>()));
        return out;
    }
    static std::string asString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
    bool waitOutput(const std::string& name, const std::string& text) {
        return daemon.waitUntil([&] { return output(name).find(text) != std::string::npos; });
    }
    std::optional<json> closed(const std::string& name) {
        for (const auto& e : daemon.relay().events("terminalClosed"))
            if (e["name"] == name) return e;
        return std::nullopt;
    }
    std::vector<json> messages(const std::string& name, const std::string& kind) {
        std::vector<json> out;
        for (const auto& e : daemon.relay().events("terminal"))
            if (e["name"] == name && e["message"].contains(kind)) out.push_back(e["message"]);
        return out;
    }
    json attach(const std::string& name, const std::string& sessionId) {
        return daemon.relay().control(
            {{"op", "termAttach"}, {"name", name}, {"previewId", previewId}, {"sessionId", sessionId}});
    }
    // The host's own count, as `wendro status` shows it.
    std::int64_t terminalCount() { return daemon.status().status.value().terminalSessions; }
    void type(const std::string& name, const std::string& text) {
        daemon.relay().control({{"op", "termSend"}, {"name", name}, {"text", text}});
    }

    DaemonHarness daemon;
    std::string previewId;
};

// SIGTERM while the phone's workspace is shared: its preview stops with the others, and the
// daemon ends in order, never through its watchdog.
TEST_F(WorkspaceMainRoad, SigtermWhileTheWorkspaceIsSharedEndsInOrder) {
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    EXPECT_EQ(daemon.log().find("收尾超时"), std::string::npos) << daemon.log();
    EXPECT_FALSE(fs::exists(daemon.root() / "run/wendro/daemon.pid"));
}

TEST_F(WorkspaceMainRoad, ThePhoneWorksWithFilesOfTheComputer) {
    const fs::path home = daemon.home();
    const fs::path repo = home / "repo";
    writeFile(repo / "tracked.txt", "one\n");
    writeFile(repo / "gone.txt", "bye\n");
    testsupport::makeRepository(repo);
    writeFile(repo / "tracked.txt", "two\n");
    writeFile(repo / "new.txt", "fresh\n");
    fs::remove(repo / "gone.txt");

    // The status needs no arming and tells what is there.
    json status = request("/status");
    ASSERT_EQ(status["status"], 200) << status.dump() << daemon.log();
    EXPECT_EQ(status["opened"]["features"], json::array({"files", "terminal"}));
    EXPECT_EQ(status["opened"]["armed"], false);
    EXPECT_EQ(status["opened"]["home"], home.string());
    EXPECT_EQ(status["opened"]["platform"], "linux");
    EXPECT_FALSE(status["opened"].contains("displays"));

    // Listing and git marks of the real repository; changing anything is refused until armed.
    json listing = ok("/fs/list", {{"path", repo.string()}});
    std::map<std::string, json> entries;
    for (const auto& e : listing["entries"]) entries[e["name"]] = e;
    ASSERT_TRUE(entries.count("tracked.txt") && entries.count("new.txt")) << listing.dump();
    EXPECT_FALSE(entries.count("gone.txt"));
    EXPECT_TRUE(entries["tracked.txt"].contains("git")) << listing.dump();
    EXPECT_TRUE(entries["new.txt"].contains("git")) << listing.dump();
    EXPECT_NE(entries["tracked.txt"]["git"], entries["new.txt"]["git"]) << listing.dump();
    EXPECT_EQ(listing["repoRoot"], repo.string()) << listing.dump();
    EXPECT_EQ(failure("/fs/mkdir", {{"path", (home / "made").string()}})["code"], "locked");
    EXPECT_FALSE(fs::exists(home / "made"));

    json armed = ok("/arm", {{"on", true}});
    EXPECT_EQ(armed["armed"], true) << armed.dump();
    ok("/fs/mkdir", {{"path", (home / "made").string()}});
    EXPECT_TRUE(fs::is_directory(home / "made"));
    EXPECT_EQ(failure("/fs/mkdir", {{"path", (home / "made").string()}})["code"], "exists");

    // A write with the stamp the phone last saw; a stale one is a conflict carrying the current stamp.
    const std::string notes = (home / "made/notes.txt").string();
    ok("/fs/create", {{"path", notes}});
    json read = request("/fs/read", {{"path", notes}});
    ASSERT_TRUE(read.contains("stream")) << read.dump();
    json header = read["stream"]["packets"][0]["body"];
    json written = ok("/fs/write", {{"path", notes},
                                    {"content", base64("first\n")},
                                    {"expect", {{"mtimeMs", header["mtimeMs"]}, {"size", header["size"]}}}});
    EXPECT_EQ(readFile(notes), "first\n");
    json conflict = failure("/fs/write", {{"path", notes},
                                          {"content", base64("stale\n")},
                                          {"expect", {{"mtimeMs", header["mtimeMs"]}, {"size", header["size"]}}}});
    EXPECT_EQ(conflict["code"], "conflict") << conflict.dump();
    EXPECT_EQ(conflict["current"]["size"], 6) << conflict.dump();
    EXPECT_EQ(readFile(notes), "first\n");

    // Rename never replaces.
    writeFile(home / "made/taken.txt", "mine");
    EXPECT_EQ(failure("/fs/rename", {{"from", notes}, {"to", (home / "made/taken.txt").string()}})["code"], "exists");
    ok("/fs/rename", {{"from", notes}, {"to", (home / "made/renamed.txt").string()}});
    EXPECT_EQ(readFile(home / "made/renamed.txt"), "first\n");
    EXPECT_EQ(readFile(home / "made/taken.txt"), "mine");

    // An upload in chunks lands beside its namesake.
    std::string upload(300'000, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 % 251);
    json begun = ok("/fs/upload/begin", {{"dir", (home / "made").string()}, {"name", "taken.txt"}, {"size", upload.size()}});
    const std::string uploadId = begun["uploadId"];
    EXPECT_EQ(ok("/fs/upload/chunk",
                 {{"uploadId", uploadId}, {"offset", 0}, {"bytes", base64(upload.substr(0, 200'000))}})["received"],
              200'000);
    EXPECT_EQ(ok("/fs/upload/chunk",
                 {{"uploadId", uploadId}, {"offset", 200'000}, {"bytes", base64(upload.substr(200'000))}})["received"],
              300'000);
    json landed = ok("/fs/upload/commit", {{"uploadId", uploadId}});
    EXPECT_EQ(landed["path"], (home / "made/taken 2.txt").string()) << landed.dump();
    EXPECT_EQ(readFile(home / "made/taken 2.txt"), upload);

    // Trash: into the desktop trash of the temporary XDG data folder, with its record.
    ok("/fs/trash", {{"path", (home / "made/renamed.txt").string()}});
    EXPECT_FALSE(fs::exists(home / "made/renamed.txt"));
    const fs::path trash = daemon.root() / "data/Trash";
    EXPECT_EQ(readFile(trash / "files/renamed.txt"), "first\n");
    EXPECT_NE(readFile(trash / "info/renamed.txt.trashinfo").find("Path=" + (home / "made/renamed.txt").string()),
              std::string::npos);

    // A streamed read of a large file arrives whole, each packet sealed at its own index (read by a
    // phone on a thread of its own, as the benchmark's is).
    std::string large(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4096) % 256);
    writeFile(home / "large.bin", large);
    json big = request("/fs/read", {{"path", (home / "large.bin").string()}}, {{"digest", true}, {"apart", true}});
    ASSERT_TRUE(big.contains("stream")) << big.dump();
    EXPECT_EQ(big["stream"]["bytes"], large.size());
    EXPECT_EQ(big["stream"]["sha256"], sha256(large));
    ASSERT_EQ(big["stream"]["packets"].size(), 2u) << big.dump();
    EXPECT_EQ(big["stream"]["packets"][0]["kind"], "header");
    EXPECT_EQ(big["stream"]["packets"][0]["body"]["size"], large.size());
    EXPECT_EQ(big["stream"]["packets"][1]["kind"], "end");

    // A replayed request is refused and changes nothing; so is one from a stamp long past.
    json made = request("/fs/mkdir", {{"path", (home / "once").string()}});
    ASSERT_EQ(made["status"], 200);
    fs::remove(home / "once");
    json replayed = request("/fs/mkdir", json::object(), {{"resend", made["sent"]}});
    EXPECT_EQ(replayed["status"], 403) << replayed.dump();
    EXPECT_EQ(replayed["text"], "rejected");
    EXPECT_FALSE(fs::exists(home / "once"));
    const auto old = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() - std::chrono::minutes(5)).time_since_epoch())
                         .count();
    json stale = request("/fs/mkdir", {{"path", (home / "once").string()}},
                         {{"channel", Base64URL::encode(Crypto::randomBytes(16))}, {"stamp", old}});
    EXPECT_EQ(stale["status"], 403) << stale.dump();
    EXPECT_FALSE(fs::exists(home / "once"));

    // Disarmed again, changes are refused outside the window.
    EXPECT_EQ(ok("/arm", {{"on", false}})["armed"], false);
    EXPECT_EQ(failure("/fs/mkdir", {{"path", (home / "twice").string()}})["code"], "locked");
    EXPECT_FALSE(fs::exists(home / "twice"));

    // Remote control off: the preview is gone on the relay.
    json off = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", false}}}});
    EXPECT_EQ(off["ok"], true) << off.dump();
    EXPECT_TRUE(daemon.waitUntil([&] { return !daemon.relay().events("previewDeleted").empty(); }));
    EXPECT_TRUE(daemon.relay().control({{"op", "previews"}})["previews"].empty());
}

// A relay that kept the phone's sealed requests sends them again into the tunnel of a restarted
// daemon. With the phone's clock ahead of ours they are still fresh there: a restart must not
// forget that they were seen.
TEST_F(WorkspaceMainRoad, RequestsStampedAheadOfOurClockAreRefusedAfterARestart) {
    const fs::path home = daemon.home();
    const fs::path notes = home / "notes.txt";
    const fs::path keep = home / "keep.txt";
    for (const auto ahead : {std::chrono::seconds(15), std::chrono::seconds(100)}) {
        SCOPED_TRACE(ahead.count());
        writeFile(keep, "kept\n");
        const std::string channel = Base64URL::encode(Crypto::randomBytes(16));
        auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() + ahead).time_since_epoch())
                         .count();
        const auto send = [&](const std::string& path, json body) {
            json r = request(path, std::move(body), {{"channel", channel}, {"stamp", ++stamp}});
            EXPECT_EQ(r["status"], 200) << path << " " << r.dump() << daemon.log();
            EXPECT_FALSE(r["opened"].contains("failure")) << path << " " << r.dump();
            return std::pair<std::string, json>(path, r["sent"]);
        };
        const auto armed = send("/arm", {{"on", true}});
        const auto written = send("/fs/write", {{"path", notes.string()}, {"content", base64("the phone's old text\n")}});
        const auto trashed = send("/fs/trash", {{"path", keep.string()}});
        ASSERT_FALSE(fs::exists(keep));
        send("/arm", {{"on", false}});
        writeFile(notes, "edited since\n");
        writeFile(keep, "kept\n");

        // An orderly stop the first time, a kill the second: what was accepted is on disk at once.
        daemon.stop(ahead.count() == 15 ? SIGTERM : SIGKILL);
        daemon.restartPaired();
        json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        previewId = result["artifactId"];

        for (const auto& [path, sent] : {armed, written, trashed}) {
            json replayed = request(path, json::object(), {{"resend", sent}});
            EXPECT_EQ(replayed["status"], 403) << path << " " << replayed.dump();
        }
        EXPECT_EQ(readFile(notes), "edited since\n");
        EXPECT_EQ(readFile(keep), "kept\n");
        EXPECT_EQ(request("/status")["opened"]["armed"], false);
        // The phone's own next request goes through; after a kill, once past the margin the
        // floor was written ahead by.
        auto fresh = phoneNow(ahead);
        if (ahead.count() != 15) fresh = std::max(fresh, stamp + WorkspaceReplayFloor::margin + 1);
        json listed = request("/fs/list", {{"path", home.string()}}, {{"channel", channel}, {"stamp", fresh}});
        EXPECT_EQ(listed["status"], 200) << listed.dump();
    }
}

// The computer's clock stepped back a minute across a restart (an NTP step, a snapshot restored):
// the relay's replay of what the phone sent before finds every stamp refused all the same.
TEST_F(WorkspaceMainRoad, AClockSteppedBackAcrossARestartReopensNoRequest) {
    const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    ASSERT_TRUE(fs::exists(faketime)) << faketime << " is missing: scripts/setup --test installs libfaketime";
    const fs::path home = daemon.home();
    const fs::path notes = home / "notes.txt";
    const fs::path keep = home / "keep.txt";
    const auto share = [&] {
        daemon.restartPaired();
        json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        previewId = result["artifactId"];
    };
    std::int64_t stamp = 0;  // the phone's, never going back
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        writeFile(keep, "kept\n");
        const std::string channel = Base64URL::encode(Crypto::randomBytes(16));
        stamp = std::max(stamp, phoneNow());
        const auto send = [&](const std::string& path, json body) {
            json r = request(path, std::move(body), {{"channel", channel}, {"stamp", ++stamp}});
            EXPECT_EQ(r["status"], 200) << path << " " << r.dump() << daemon.log();
            EXPECT_FALSE(r["opened"].contains("failure")) << path << " " << r.dump();
            return std::pair<std::string, json>(path, r["sent"]);
        };
        const auto armed = send("/arm", {{"on", true}});
        const auto written = send("/fs/write", {{"path", notes.string()}, {"content", base64("the phone's old text\n")}});
        const auto trashed = send("/fs/trash", {{"path", keep.string()}});
        ASSERT_FALSE(fs::exists(keep));
        send("/arm", {{"on", false}});
        writeFile(notes, "edited since\n");
        writeFile(keep, "kept\n");

        daemon.stop(signal);
        daemon.setEnvironment("FAKETIME", "-60s");
        daemon.setEnvironment("LD_PRELOAD", faketime);
        daemon.setEnvironment("ASAN_OPTIONS", "verify_asan_link_order=0");
        share();
        for (const auto& [path, sent] : {armed, written, trashed}) {
            json replayed = request(path, json::object(), {{"resend", sent}});
            EXPECT_EQ(replayed["status"], 403) << path << " " << replayed.dump();
        }
        EXPECT_EQ(readFile(notes), "edited since\n");
        EXPECT_EQ(readFile(keep), "kept\n");
        EXPECT_EQ(request("/status")["opened"]["armed"], false);
        // The phone's next request, past what a kill can have left on disk, goes through.
        stamp += WorkspaceReplayFloor::margin + 1;
        json listed = request("/fs/list", {{"path", home.string()}}, {{"channel", channel}, {"stamp", stamp}});
        EXPECT_EQ(listed["status"], 200) << listed.dump() << daemon.log();

        daemon.stop(SIGTERM);
        for (const char* key : {"FAKETIME", "LD_PRELOAD", "ASAN_OPTIONS"}) daemon.setEnvironment(key, std::nullopt);
        share();
    }
}

// The phone's clock beyond the window ahead of ours, or ours ahead of the phone's (libfaketime,
// stepped through a file it reads at every clock reading): the arm and the write are refused,
// saying whose clock is ahead, and the relay's replay of them once our clock would admit them is
// refused all the same, in the same run and across a stop or a kill. The phone's next request,
// stamped on from its last, is served.
TEST_F(WorkspaceMainRoad, ARequestRefusedForTheClocksStaysRefused) {
    const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    ASSERT_TRUE(fs::exists(faketime)) << faketime << " is missing: scripts/setup --test installs libfaketime";
    testsupport::TempFolder clock("wendro-clock");
    const fs::path offset = clock.path() / "offset";
    const auto step = [&](std::chrono::seconds by) {
        writeFile(clock.path() / "next", "+" + std::to_string(by.count()) + "\n");
        fs::rename(clock.path() / "next", offset);  // read whole at every clock reading
    };
    const auto share = [&] {
        daemon.restartPaired();
        json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        previewId = result["artifactId"];
    };
    step(std::chrono::seconds(0));
    daemon.stop(SIGTERM);
    daemon.setEnvironment("LD_PRELOAD", faketime);
    daemon.setEnvironment("ASAN_OPTIONS", "verify_asan_link_order=0");
    daemon.setEnvironment("FAKETIME_TIMESTAMP_FILE", offset.string());
    daemon.setEnvironment("FAKETIME_NO_CACHE", "1");
    daemon.setEnvironment("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    daemon.setEnvironment("NO_FAKE_STAT", "1");
    share();
    const fs::path notes = daemon.home() / "notes.txt";
    struct Case {
        std::chrono::seconds phoneAhead;  // of the real time, when refused
        std::chrono::seconds oursAhead;   // of the real time, when refused
        std::chrono::seconds oursLater;   // of the real time, when replayed
        int signal;                       // between the two; 0: none
        const char* refusal;
    };
    // One daemon throughout, so that what each case lets through lifts no floor over the next.
    for (const Case c :
         {Case{std::chrono::seconds(0), std::chrono::seconds(300), std::chrono::seconds(0), SIGTERM, "clock behind"},
          Case{std::chrono::seconds(150), std::chrono::seconds(0), std::chrono::seconds(35), 0, "clock ahead"},
          Case{std::chrono::seconds(130), std::chrono::seconds(0), std::chrono::seconds(15), 0, "clock ahead"},
          Case{std::chrono::seconds(220), std::chrono::seconds(0), std::chrono::seconds(110), SIGKILL, "clock ahead"}}) {
        SCOPED_TRACE("phone " + std::to_string(c.phoneAhead.count()) + " s ahead, ours " + std::to_string(c.oursAhead.count()) +
                     " s then " + std::to_string(c.oursLater.count()) + " s, signal " + std::to_string(c.signal));
        step(c.oursAhead);
        writeFile(notes, "mine\n");
        const std::string channel = Base64URL::encode(Crypto::randomBytes(16));
        auto stamp = phoneNow(c.phoneAhead);
        std::vector<std::pair<std::string, json>> refused;
        for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
                 {"/arm", {{"on", true}}}, {"/fs/write", {{"path", notes.string()}, {"content", base64("the phone's\n")}}}}) {
            json r = request(path, body, {{"channel", channel}, {"stamp", ++stamp}});
            EXPECT_EQ(r["status"], 403) << path << " " << r.dump() << daemon.log();
            EXPECT_EQ(r["text"], c.refusal) << path << " " << r.dump();
            refused.emplace_back(path, r["sent"]);
        }
        step(c.oursLater);
        if (c.signal != 0) {
            daemon.stop(c.signal);
            share();
        }
        for (const auto& [path, sent] : refused) {
            json replayed = request(path, json::object(), {{"resend", sent}});
            EXPECT_EQ(replayed["status"], 403) << path << " " << replayed.dump();
        }
        EXPECT_EQ(readFile(notes), "mine\n");
        EXPECT_EQ(request("/status")["opened"]["armed"], false);
        stamp += (c.signal == SIGKILL ? WorkspaceReplayFloor::margin : 0) + 1;  // past what a kill left on disk
        json listed = request("/fs/list", {{"path", daemon.home().string()}}, {{"channel", channel}, {"stamp", stamp}});
        EXPECT_EQ(listed["status"], 200) << listed.dump() << daemon.log();
    }
    step(std::chrono::seconds(0));
}

// The floor file renamed away while the daemon runs (a data folder others could write in): the
// next write ahead puts it at its path again, so after a kill the relay's replay of a request is
// refused all the same.
TEST_F(WorkspaceMainRoad, AFloorFileRenamedAwayIsWrittenAgainAtItsPath) {
    const fs::path notes = daemon.home() / "notes.txt";
    const std::string channel = Base64URL::encode(Crypto::randomBytes(16));
    auto stamp = phoneNow(std::chrono::seconds(30));
    const auto send = [&](const std::string& path, json body) {
        json r = request(path, std::move(body), {{"channel", channel}, {"stamp", stamp}});
        EXPECT_EQ(r["status"], 200) << path << " " << r.dump() << daemon.log();
        return r["sent"];
    };
    send("/arm", {{"on", true}});
    fs::rename(daemon.dataFolder() / "workspace-replay.json", daemon.root() / "moved-away.json");
    stamp += WorkspaceReplayFloor::margin;  // past what is on disk: written ahead again
    const json written = send("/fs/write", {{"path", notes.string()}, {"content", base64("the phone's old text\n")}});
    EXPECT_TRUE(daemon.waitForLog("workspace-replay.json 已不是在写的文件")) << daemon.log();
    writeFile(notes, "edited since\n");

    daemon.stop(SIGKILL);
    daemon.restartPaired();
    json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    previewId = result["artifactId"];
    json replayed = request("/fs/write", json::object(), {{"resend", written}});
    EXPECT_EQ(replayed["status"], 403) << replayed.dump();
    EXPECT_EQ(readFile(notes), "edited since\n");
}

// A floor file that cannot be read: every phone is refused for the window, saying why, and the
// log says it once.
TEST_F(WorkspaceMainRoad, AnUnreadableFloorFileIsSaidSo) {
    daemon.stop(SIGTERM);
    writeFile(daemon.dataFolder() / "workspace-replay.json", "{\"floor\":");
    daemon.restartPaired();
    json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    previewId = result["artifactId"];
    for (int i = 0; i < 3; ++i) {
        json refused = request("/fs/list", {{"path", daemon.home().string()}});
        EXPECT_EQ(refused["status"], 503) << refused.dump();
        EXPECT_EQ(refused["text"], "replay record unreadable") << refused.dump();
    }
    EXPECT_TRUE(daemon.waitForLog("ERROR: 读不了 workspace-replay.json")) << daemon.log();
    EXPECT_EQ(daemon.logCount("ERROR: 读不了 workspace-replay.json"), 1u) << daemon.log();
}

// A phone whose clock is behind ours, just paired and after a restart: answered at once, with and
// without a channel. Only a stamp below what the last run let through is refused, saying why.
class PhoneBehind : public WorkspaceMainRoad, public ::testing::WithParamInterface<int> {};

TEST_P(PhoneBehind, IsAnsweredAtOnceAfterPairingAndAfterAStart) {
    const std::chrono::seconds lag(GetParam());
    std::int64_t last = 0;
    const auto answered = [&] {
        const auto stamp = phoneNow(-lag);
        json listed = request("/fs/list", {{"path", daemon.home().string()}}, {{"stamp", stamp}});
        EXPECT_EQ(listed["status"], 200) << listed.dump();
        last = stamp + 1;
        json status = request("/status", json::object(), {{"method", "POST"}, {"channel", nullptr}, {"stamp", last}});
        EXPECT_EQ(status["status"], 200) << status.dump();
    };
    answered();
    daemon.stop(SIGTERM);
    daemon.restartPaired();
    json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    previewId = result["artifactId"];
    const std::int64_t before = last;
    answered();
    json refused = request("/fs/list", {{"path", daemon.home().string()}}, {{"stamp", before}});
    EXPECT_EQ(refused["status"], 403) << refused.dump();
    EXPECT_EQ(refused["text"], "clock behind") << refused.dump();
}

INSTANTIATE_TEST_SUITE_P(Seconds, PhoneBehind, ::testing::Values(10, 60));

// An upload cut by a crash leaves its hidden temporary file in the user's folder; the next run
// removes it, and only it.
TEST_F(WorkspaceMainRoad, WhatAnUploadCutByAKillLeftIsRemovedAtTheNextStart) {
    const fs::path folder = daemon.home() / "inbox";
    writeFile(folder / ".wendro-upload-not-ours", "mine\n");
    const auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".wendro-upload-")) names.push_back(entry.path().filename());
        return names;
    };
    ok("/arm", {{"on", true}});
    const std::string part(100'000, 'x');
    for (int i = 0; i < 2; ++i) {
        json begun = ok("/fs/upload/begin", {{"dir", folder.string()}, {"name", "big.bin"}, {"size", 300'000}});
        ok("/fs/upload/chunk", {{"uploadId", begun["uploadId"]}, {"offset", 0}, {"bytes", base64(part)}});
    }
    ASSERT_EQ(temporaries().size(), 3u);

    daemon.stop(SIGKILL);
    ASSERT_EQ(temporaries().size(), 3u);
    daemon.restartPaired();
    EXPECT_TRUE(daemon.waitUntil([&] { return temporaries().size() == 1; })) << daemon.log();
    EXPECT_EQ(temporaries(), std::vector<std::string>{".wendro-upload-not-ours"});
    EXPECT_EQ(readFile(folder / ".wendro-upload-not-ours"), "mine\n");
}

// A full disk: the floor file was made whole at the start, so the phone, whatever its clock,
// still lists, arms and writes, and so frees room. A run that could not make the file refuses
// what it cannot record, and says why. The data folder is a small tmpfs of this test's own, in the
// test program's mount namespace, which every daemon it starts shares.
TEST(WorkspaceFullDisk, AFullDiskLocksNoPhoneOutOfTheWorkspace) {
    testsupport::TempFolder disk("wendro-small-disk");
    const auto small = testsupport::OwnMount::tmpfs(disk.path(), 4u << 20);
    if (!small.mounted()) GTEST_SKIP() << "a tmpfs in a mount namespace of its own needs root";
    DaemonHarness::Options options;
    options.environment["XDG_DATA_HOME"] = disk.path().string();
    DaemonHarness daemon(options);
    ASSERT_EQ(fs::read_symlink("/proc/thread-self/ns/mnt"),
              fs::read_symlink("/proc/" + std::to_string(daemon.child().pid()) + "/ns/mnt"))
        << "the daemon does not see the test's small disk";
    daemon.pairPhone();
    std::string previewId;
    const auto share = [&] {
        json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        previewId = result["artifactId"];
    };
    const auto request = [&](const std::string& path, json body, json extra = json::object()) {
        json r = {{"op", "workspace"}, {"previewId", previewId}, {"path", path}, {"body", std::move(body)}};
        r.update(extra);
        return daemon.relay().control(std::move(r));
    };
    share();
    const std::string home = daemon.home().string();
    // The phone was here before the disk filled.
    EXPECT_EQ(request("/fs/list", {{"path", home}})["status"], 200) << daemon.log();

    const fs::path filler = disk.path() / "filler";
    const std::string channel = Base64URL::encode(Crypto::randomBytes(16));
    for (const auto ahead : {std::chrono::milliseconds(50), std::chrono::milliseconds(30'000)}) {
        SCOPED_TRACE(ahead.count());
        fillDisk(filler);
        ASSERT_GT(fs::file_size(filler), 1'000'000u);
        auto stamp = phoneNow(ahead);
        for (const auto& [path, body] :
             std::vector<std::pair<std::string, json>>{{"/fs/list", {{"path", home}}},
                                                       {"/arm", {{"on", true}}},
                                                       {"/fs/write", {{"path", filler.string()}, {"content", ""}}}}) {
            json r = request(path, body, {{"channel", channel}, {"stamp", ++stamp}});
            EXPECT_EQ(r["status"], 200) << path << " " << r.dump() << daemon.log();
            EXPECT_FALSE(r["opened"].contains("failure")) << path << " " << r.dump();
        }
        EXPECT_EQ(fs::file_size(filler), 0u);
    }

    // No floor file, and no room to make one.
    daemon.stop(SIGTERM);
    fs::remove(disk.path() / "wendro/workspace-replay.json");
    fillDisk(filler);
    daemon.restartPaired();
    share();
    json refused = request("/fs/list", {{"path", home}});
    EXPECT_EQ(refused["status"], 503) << refused.dump() << daemon.log();
    EXPECT_EQ(refused["text"], "disk full") << refused.dump();
    fs::resize_file(filler, 0);
    EXPECT_EQ(request("/fs/list", {{"path", home}})["status"], 200) << daemon.log();
    daemon.stop(SIGTERM);
}

// Whether the daemon has a file open in `folder`: a write under way there.
bool writesInto(pid_t pid, const fs::path& folder) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = fs::read_symlink(fd.path(), error);
        if (!error && target.string().starts_with(folder.string() + "/")) return true;
    }
    return false;
}

// A kill during a large write leaves no temporary file beside its target.
TEST_F(WorkspaceMainRoad, AKillDuringAWriteLeavesNothingBeside) {
    const fs::path folder = daemon.home() / "docs";
    fs::create_directories(folder);
    const std::string content = base64(std::string(1'000'000, 'w'));
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".wendro-write-")) names.push_back(entry.path().filename());
        return names;
    };
    const std::string channel = Base64URL::encode(Crypto::randomBytes(16));
    std::int64_t stamp = 0;
    int caught = 0;
    for (int attempt = 0; attempt < 8 && caught < 2; ++attempt) {
        stamp = std::max(stamp + 1, phoneNow());
        json armed = request("/arm", {{"on", true}}, {{"channel", channel}, {"stamp", stamp}});
        ASSERT_EQ(armed["status"], 200) << armed.dump() << daemon.log();
        const pid_t pid = daemon.child().pid();
        std::thread writer([&, path = (folder / ("big-" + std::to_string(attempt) + ".txt")).string(), at = ++stamp] {
            request("/fs/write", {{"path", path}, {"content", content}}, {{"channel", channel}, {"stamp", at}});
        });
        // No event tells when the daemon is inside the write: look at its open files meanwhile.
        bool seen = false;
        for (int look = 0; look < 200'000 && !seen; ++look) seen = writesInto(pid, folder);
        daemon.stop(SIGKILL);
        writer.join();
        caught += seen ? 1 : 0;
        stamp += WorkspaceReplayFloor::margin;  // past what the kill left on disk
        daemon.restartPaired();
        json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        previewId = result["artifactId"];
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << attempt;
    }
    EXPECT_GT(caught, 0) << "no kill landed inside a write";
}

// The sweep of what an upload cut by a kill left takes the folder it was made in, not the one a
// link put in its place since.
TEST_F(WorkspaceMainRoad, TheUploadSweepFollowsNoLink) {
    const fs::path folder = daemon.home() / "inbox";
    const fs::path elsewhere = daemon.home() / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    ok("/arm", {{"on", true}});
    ok("/fs/upload/begin", {{"dir", folder.string()}, {"name", "big.bin"}, {"size", 10}});
    std::string temporary;
    for (const auto& entry : fs::directory_iterator(folder)) temporary = entry.path().filename();
    ASSERT_TRUE(temporary.starts_with(".wendro-upload-")) << temporary;

    daemon.stop(SIGKILL);
    writeFile(elsewhere / temporary, "someone else's\n");
    fs::rename(folder, daemon.home() / "inbox-moved");
    fs::create_directory_symlink(elsewhere, folder);
    daemon.restartPaired();
    EXPECT_TRUE(daemon.waitForLog("已启动")) << daemon.log();
    json result = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    EXPECT_EQ(readFile(elsewhere / temporary), "someone else's\n");
}

// Sockets that never open a message (a relay's own) cannot keep the phone out of its terminal:
// with all four places taken by them, the phone takes the place of the first.
TEST_F(WorkspaceMainRoad, SocketsThatNeverProveTheKeyHoldNoPlaceThePhoneNeeds) {
    EXPECT_EQ(ok("/arm", {{"on", true}})["armed"], true);
    const std::string id = ok("/term/create", {{"cwd", daemon.home().string()}, {"cols", 80}, {"rows", 24}})["id"];
    for (const char* name : {"R1", "R2", "R3", "R4"}) {
        json attached = daemon.relay().control(
            {{"op", "termAttach"}, {"name", name}, {"previewId", previewId}, {"sessionId", id}, {"resize", nullptr}});
        ASSERT_EQ(attached["attached"], true) << name << " " << attached.dump();
    }
    ASSERT_EQ(attach("P", id)["attached"], true) << daemon.log();
    type("P", "echo hi-$((40+2))\n");
    EXPECT_TRUE(daemon.waitUntil([&] { return closed("P").has_value() || output("P").find("hi-42") != std::string::npos; }));
    EXPECT_FALSE(closed("P")) << closed("P")->dump();
    EXPECT_NE(output("P").find("hi-42"), std::string::npos) << output("P");
    ASSERT_TRUE(daemon.waitUntil([&] { return closed("R1").has_value(); }));
    EXPECT_EQ((*closed("R1"))["code"], 4429);
    for (const char* name : {"R2", "R3", "R4"}) EXPECT_FALSE(closed(name)) << name;
}

// The pid of the `sleep <seconds>` a shell of this daemon runs (its environment names our HOME).
std::optional<pid_t> sleeperOf(const fs::path& home, const std::string& seconds = "31") {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (readFile(entry.path() / "cmdline") != std::string("sleep\0", 6) + seconds + '\0') continue;
        if (readFile(entry.path() / "environ").find(std::string("HOME=") + home.string() + '\0') == std::string::npos) continue;
        return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

TEST_F(WorkspaceMainRoad, ThePhoneRunsARealShellInATerminal) {
    const fs::path home = daemon.home();
    EXPECT_EQ(ok("/arm", {{"on", true}})["armed"], true);
    json created = ok("/term/create", {{"cwd", home.string()}, {"cols", 80}, {"rows", 24}});
    const std::string id = created["id"];
    ASSERT_EQ(id.size(), 22u) << created.dump();
    EXPECT_EQ(terminalCount(), 1);

    // One phone attaches, types, resizes.
    ASSERT_EQ(attach("A", id)["attached"], true) << daemon.log();
    type("A", "echo hi-$((40+2))\n");
    ASSERT_TRUE(waitOutput("A", "hi-42")) << output("A") << daemon.log();
    daemon.relay().control({{"op", "termSend"}, {"name", "A"}, {"resize", {100, 30}}});
    type("A", "stty size\n");
    ASSERT_TRUE(waitOutput("A", "30 100")) << output("A");

    // A second phone gets the recent output replayed before the live stream, and both see what
    // either types.
    ASSERT_EQ(attach("B", id)["attached"], true);
    ASSERT_TRUE(daemon.waitUntil([&] { return !messages("B", "replayEnd").empty(); }));
    std::string replayed;
    for (const auto& e : daemon.relay().events("terminal")) {
        if (e["name"] != "B") continue;
        if (e["message"].contains("replayEnd")) break;
        if (e["message"].contains("output")) replayed += asString(*Base64::decode(e["message"]["output"].get<std::string>()));
    }
    EXPECT_NE(replayed.find("hi-42"), std::string::npos) << replayed;
    type("B", "echo from-b-$((6+6))\n");
    ASSERT_TRUE(waitOutput("A", "from-b-12"));
    ASSERT_TRUE(waitOutput("B", "from-b-12"));

    // The one that leaves takes nothing with it.
    daemon.relay().control({{"op", "termDetach"}, {"name", "B"}});
    ASSERT_TRUE(daemon.waitUntil([&] { return closed("B").has_value(); }));
    type("A", "echo still-$((5+5))\n");
    ASSERT_TRUE(waitOutput("A", "still-10"));

    // Ctrl-C interrupts a running program.
    type("A", "sleep 31\n");
    std::optional<pid_t> sleeper;
    ASSERT_TRUE(daemon.waitUntil([&] { return (sleeper = sleeperOf(home)).has_value(); })) << output("A");
    type("A", "\x03");
    type("A", "echo rc-$?\n");
    ASSERT_TRUE(waitOutput("A", "rc-130")) << output("A");
    EXPECT_FALSE(sleeperOf(home));

    // Unarmed, typing is refused with a lock notice and reaches no shell.
    ok("/arm", {{"on", false}});
    type("A", "echo no-$((7+7))\n");
    ASSERT_TRUE(daemon.waitUntil([&] {
        auto locks = messages("A", "lock");
        return !locks.empty() && locks.back()["lock"] == false;
    }));
    ok("/arm", {{"on", true}});
    type("A", "echo yes-$((8+8))\n");
    ASSERT_TRUE(waitOutput("A", "yes-16"));
    EXPECT_EQ(output("A").find("no-14"), std::string::npos);

    // A second terminal ended from the phone closes its socket.
    const std::string other = ok("/term/create", {{"cwd", home.string()}, {"cols", 80}, {"rows", 24}})["id"];
    ASSERT_EQ(attach("C", other)["attached"], true);
    EXPECT_TRUE(daemon.waitUntil([&] { return terminalCount() == 2; }));
    ok("/term/close", {{"id", other}});
    ASSERT_TRUE(daemon.waitUntil([&] { return closed("C").has_value(); }));
    EXPECT_EQ((*closed("C"))["code"], 4404);
    EXPECT_EQ((*closed("C"))["reason"], "closed");

    // `exit 3` reaches the phone as 3, and the session is listed as exited with it.
    type("A", "exit 3\n");
    ASSERT_TRUE(daemon.waitUntil([&] { return closed("A").has_value(); })) << output("A");
    ASSERT_EQ(messages("A", "exit").size(), 1u);
    EXPECT_EQ(messages("A", "exit")[0]["exit"], 3);
    EXPECT_EQ((*closed("A"))["code"], 1000);
    EXPECT_EQ((*closed("A"))["reason"], "exited");
    json list = ok("/term/list");
    bool seen = false;
    for (const auto& session : list["sessions"])
        if (session["id"] == id) {
            seen = true;
            EXPECT_EQ(session["exited"]["code"], 3) << list.dump();
        }
    EXPECT_TRUE(seen) << list.dump();
    EXPECT_TRUE(daemon.waitUntil([&] { return terminalCount() == 0; }));
}

// What the user starts from the phone's terminal and leaves running is theirs, as over ssh: a tmux
// server, and a window opened in it later at the desk, outlive a stop of the daemon, and a kill of
// it with the next start.
class PhoneTerminalLeftovers : public WorkspaceMainRoad, public ::testing::WithParamInterface<int> {
protected:
    // tmux on the test's own socket, from outside the phone's terminal; its output's lines.
    std::vector<std::string> tmux(const std::vector<std::string>& arguments) {
        SpawnOptions run;
        run.executable = "/usr/bin/tmux";
        run.arguments = {"-S", socket};
        run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
        const auto result = testsupport::runCaptured(run);
        EXPECT_TRUE(result.exit.success()) << result.err;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string socket = (daemon.home() / "tmux.sock").string();
};

TEST_P(PhoneTerminalLeftovers, ATmuxServerStartedFromThePhoneOutlivesTheDaemon) {
    const fs::path home = daemon.home();
    ok("/arm", {{"on", true}});
    const std::string id = ok("/term/create", {{"cwd", home.string()}, {"cols", 80}, {"rows", 24}})["id"];
    ASSERT_EQ(attach("A", id)["attached"], true) << daemon.log();
    type("A", "/usr/bin/tmux -S " + socket + " new-session -d 'sleep 100000' && echo started-$((1+1))\n");
    ASSERT_TRUE(waitOutput("A", "started-2")) << output("A");
    tmux({"new-window", "-d", "sleep 100001"});

    std::vector<std::unique_ptr<testsupport::HeldProcess>> held;
    for (const auto& pid : tmux({"display-message", "-p", "#{pid}"}))
        held.push_back(std::make_unique<testsupport::HeldProcess>(std::stoi(pid)));
    for (const auto& pid : tmux({"list-panes", "-a", "-F", "#{pane_pid}"}))
        held.push_back(std::make_unique<testsupport::HeldProcess>(std::stoi(pid)));
    ASSERT_EQ(held.size(), 3u);  // the server and its two windows

    const ProcessExit exit = daemon.stop(GetParam());
    if (GetParam() == SIGTERM) {
        EXPECT_EQ(exit, (ProcessExit{true, 0})) << daemon.log();
    } else {
        daemon.restart();  // a start after a kill ends what the killed run left
    }
    for (const auto& process : held) EXPECT_TRUE(process->running()) << "process " << process->pid() << " ended";
}

INSTANTIATE_TEST_SUITE_P(Stops, PhoneTerminalLeftovers, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param == SIGTERM ? std::string("Sigterm") : std::string("KillAndStart");
                         });

// The end of a phone terminal is a terminal's hang-up, as over ssh: the program in the foreground
// and the shell's own jobs end with the shell, and what the user kept from the hang-up outlives the
// terminal and the daemon. The phone closes the terminal before the stop, or the stop closes it.
class PhoneTerminalHangUp : public WorkspaceMainRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(PhoneTerminalHangUp, WhatTheUserKeptFromTheHangUpOutlivesTheTerminalAndTheDaemon) {
    const fs::path home = daemon.home();
    ok("/arm", {{"on", true}});
    const std::string id = ok("/term/create", {{"cwd", home.string()}, {"cols", 80}, {"rows", 24}})["id"];
    ASSERT_EQ(attach("A", id)["attached"], true) << daemon.log();
    type("A", "echo shell-$$-$((2+3))\n");
    ASSERT_TRUE(waitOutput("A", "-5\r\n")) << output("A");
    const std::string seen = output("A");
    const auto at = seen.find("-5\r\n");
    const auto start = seen.rfind("shell-", at) + 6;
    const testsupport::HeldProcess shell(std::stoi(seen.substr(start, at - start)));
    ASSERT_TRUE(shell.running());

    struct Job {
        const char* line;
        const char* seconds;
        bool lives;
    };
    const Job jobs[] = {
        {"nohup sleep 100011 &\n", "100011", true},   // ignores the hang-up its shell passes on
        {"sleep 100012 & disown\n", "100012", true},  // no longer one of the shell's jobs
        {"(sleep 100013 &)\n", "100013", true},       // a subshell's, never the shell's
        {"setsid sleep 100014 &\n", "100014", true},  // in a session of its own
        {"sleep 100015 &\n", "100015", false},        // one of the shell's jobs
        {"sleep 100016\n", "100016", false},          // in the foreground, so last
    };
    std::vector<std::unique_ptr<testsupport::HeldProcess>> held;
    for (const auto& job : jobs) {
        type("A", job.line);
        std::optional<pid_t> pid;
        ASSERT_TRUE(daemon.waitUntil([&] { return (pid = sleeperOf(home, job.seconds)).has_value(); }))
            << job.line << output("A");
        held.push_back(std::make_unique<testsupport::HeldProcess>(*pid));
    }

    if (GetParam()) {
        ok("/term/close", {{"id", id}});
        ASSERT_TRUE(daemon.waitUntil([&] { return !shell.running(); }));
    }
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    EXPECT_FALSE(shell.running());
    for (std::size_t i = 0; i < std::size(jobs); ++i) {
        if (jobs[i].lives) EXPECT_TRUE(held[i]->running()) << jobs[i].line;
        else EXPECT_TRUE(testsupport::waitUntil([&] { return !held[i]->running(); })) << jobs[i].line;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, PhoneTerminalHangUp, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& param) {
    return param.param ? std::string("ClosedByThePhoneThenSigterm") : std::string("Sigterm");
});

}  // namespace
}  // namespace wendro::testing
