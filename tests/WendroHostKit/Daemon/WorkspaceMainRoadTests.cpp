// The phone's workspace channel on the main road: remote control turned on with a sealed command
// shares the workspace through the fixtures relay's tunnel, and the relay's fake phone then speaks
// to the real daemon the way a phone does: sealed requests over the preview's HTTP side, sealed
// terminal streams over its WebSockets, to real files, real git and a real shell in a pty.
#include "WendroAgentCore/Worktrees/GitTestRepo.hpp"
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256(const std::string& bytes) {
    auto digest = Crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return Base64::encode(ByteView(digest.data(), digest.size()));
}

std::string base64(const std::string& text) {
    return Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void git(const fs::path& folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-c", "user.name=t", "-c", "user.email=t@example.com"});
    auto result = runGitSync(folder.string(), arguments);
    ASSERT_EQ(result.status, 0) << result.output;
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
        return daemon.relay().control({{"op", "termAttach"}, {"name", name}, {"previewId", previewId}, {"sessionId", sessionId}});
    }
    void type(const std::string& name, const std::string& text) {
        daemon.relay().control({{"op", "termSend"}, {"name", name}, {"text", text}});
    }

    DaemonHarness daemon;
    std::string previewId;
};

TEST_F(WorkspaceMainRoad, ThePhoneWorksWithFilesOfTheComputer) {
    const fs::path home = daemon.home();
    const fs::path repo = home / "repo";
    writeFile(repo / "tracked.txt", "one\n");
    writeFile(repo / "gone.txt", "bye\n");
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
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
    json written = ok("/fs/write", {{"path", notes}, {"content", base64("first\n")}, {"expect", {{"mtimeMs", header["mtimeMs"]}, {"size", header["size"]}}}});
    EXPECT_EQ(readFile(notes), "first\n");
    json conflict = failure("/fs/write", {{"path", notes}, {"content", base64("stale\n")}, {"expect", {{"mtimeMs", header["mtimeMs"]}, {"size", header["size"]}}}});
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
    EXPECT_EQ(ok("/fs/upload/chunk", {{"uploadId", uploadId}, {"offset", 0}, {"bytes", base64(upload.substr(0, 200'000))}})["received"], 200'000);
    EXPECT_EQ(ok("/fs/upload/chunk", {{"uploadId", uploadId}, {"offset", 200'000}, {"bytes", base64(upload.substr(200'000))}})["received"], 300'000);
    json landed = ok("/fs/upload/commit", {{"uploadId", uploadId}});
    EXPECT_EQ(landed["path"], (home / "made/taken 2.txt").string()) << landed.dump();
    EXPECT_EQ(readFile(home / "made/taken 2.txt"), upload);

    // Trash: into the desktop trash of the temporary XDG data folder, with its record.
    ok("/fs/trash", {{"path", (home / "made/renamed.txt").string()}});
    EXPECT_FALSE(fs::exists(home / "made/renamed.txt"));
    const fs::path trash = daemon.root() / "data/Trash";
    EXPECT_EQ(readFile(trash / "files/renamed.txt"), "first\n");
    EXPECT_NE(readFile(trash / "info/renamed.txt.trashinfo").find("Path=" + (home / "made/renamed.txt").string()), std::string::npos);

    // A streamed read of a large file arrives whole, each packet sealed at its own index.
    std::string large(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4096) % 256);
    writeFile(home / "large.bin", large);
    json big = request("/fs/read", {{"path", (home / "large.bin").string()}}, {{"digest", true}});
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
                         (std::chrono::system_clock::now() - std::chrono::minutes(5)).time_since_epoch()).count();
    json stale = request("/fs/mkdir", {{"path", (home / "once").string()}}, {{"channel", Base64URL::encode(Crypto::randomBytes(16))}, {"stamp", old}});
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

}  // namespace
}  // namespace wendro::testing
