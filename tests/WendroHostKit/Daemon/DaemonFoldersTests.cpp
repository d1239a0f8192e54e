// Folders and files of the host that another local user made or planted: the daemon refuses them
// and leaves the victim's files alone. The other user is uid 65534, through setpriv.
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;
using hostkittest::readFile;

// Runs `script` with sh as uid 65534; false when that is impossible here (not root).
bool asOtherUser(const std::string& script) {
    SpawnOptions options;
    options.executable = "/usr/bin/setpriv";
    options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script};
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    try {
        return PlatformProcess::spawn(options).wait() == ProcessExit{true, 0};
    } catch (const std::exception&) {
        return false;
    }
}

const std::string plantedCredentials =
    R"({"relayURL":"http://127.0.0.1:9","agentId":"evil","agentToken":"evil","pairId":"evil","pairKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";

TEST(DaemonFolders, FoldersAndFilesOfAnotherUserAreRefused) {
    if (!asOtherUser("true")) GTEST_SKIP() << "needs root to act as uid 65534 (setpriv)";
    struct Case {
        const char* name;
        // Made by the victim before the other user acts (the victim's own, but open to everyone).
        std::vector<std::string> victimOpenFolders;
        std::string otherUser;  // the other user's shell script, run in the shared folder
        int status;             // the daemon's exit status; 0: it starts
        std::string says;       // in its log
    };
    const std::string victimsFile = "victim/precious.txt";
    const std::vector<Case> cases = {
        {"config folder of another user",
         {},
         "mkdir -p cfg/wendro && chmod 777 cfg/wendro && printf '%s' '" + plantedCredentials +
             "' > cfg/wendro/credentials.json",
         1,
         "/cfg/wendro 属于另一个用户（uid 65534）"},
        {"shared sticky config folder",
         {},
         "mkdir -p cfg/wendro && chmod 1777 cfg/wendro",
         1,
         "/cfg/wendro 属于另一个用户（uid 65534）"},
        {"data folder of another user with a log link",
         {},
         "mkdir -p data/wendro && ln -s ../../victim/precious.txt data/wendro/daemon.log",
         1,
         "/data/wendro 属于另一个用户（uid 65534）"},
        {"runtime folder of another user", {}, "mkdir -p run/wendro", 1, "/run/wendro 属于另一个用户（uid 65534）"},
        {"lock file that is a link",
         {"cfg/wendro"},
         "ln -s ../../victim/precious.txt cfg/wendro/daemon.lock",
         2,
         "/cfg/wendro/daemon.lock：它是一个符号链接"},
        {"lock file of another user",
         {"cfg/wendro"},
         "printf 1 > cfg/wendro/daemon.lock",
         2,
         "/cfg/wendro/daemon.lock：属于另一个用户（uid 65534）"},
        {"credentials of another user",
         {"cfg/wendro"},
         "printf '%s' '" + plantedCredentials + "' > cfg/wendro/credentials.json",
         0,
         "/cfg/wendro/credentials.json：它属于另一个用户（uid 65534）"},
        {"credentials that are a link",
         {"cfg/wendro"},
         "ln -s ../../victim/precious.txt cfg/wendro/credentials.json",
         0,
         "/cfg/wendro/credentials.json：它是一个符号链接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder shared("wendro-shared");
        shared.openToEveryone();
        fs::create_directories(shared / "victim");
        ::chmod((shared / "victim").c_str(), 0755);
        std::ofstream(shared / victimsFile) << "precious";
        for (const auto& folder : c.victimOpenFolders) {
            fs::create_directories(shared / folder);
            ::chmod((shared / folder).c_str(), 0777);
        }
        ASSERT_TRUE(asOtherUser("cd '" + shared.str() + "' && " + c.otherUser));
        std::map<std::string, std::string> planted;
        for (const auto& entry : fs::recursive_directory_iterator(shared.path()))
            if (entry.is_regular_file() && !entry.is_symlink()) planted[entry.path().string()] = readFile(entry.path());

        DaemonHarness::Options options;
        options.environment = {{"XDG_CONFIG_HOME", shared.str() + "/cfg"},
                               {"XDG_DATA_HOME", shared.str() + "/data"},
                               {"XDG_RUNTIME_DIR", shared.str() + "/run"}};
        options.waitForStart = c.status != 0;
        if (c.status == 0) {
            DaemonHarness daemon(options);
            EXPECT_TRUE(daemon.waitForLog(c.says)) << daemon.log();
            const auto status = AdminClient::send(AdminRequest::make(AdminRequest::Kind::status),
                                                  shared.str() + "/run/wendro/admin.sock", AdminClient::longRequestWait);
            ASSERT_TRUE(status.status);
            EXPECT_FALSE(status.status->paired);
            EXPECT_TRUE(status.status->lastError.value_or("").find(c.says) != std::string::npos)
                << status.status->lastError.value_or("");
            EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
        } else {
            options.waitForStart = false;
            DaemonHarness daemon(options);
            EXPECT_EQ(daemon.child().wait(), (ProcessExit{true, c.status}));
            EXPECT_TRUE(daemon.waitForLog(c.says)) << daemon.log();
        }
        EXPECT_EQ(readFile(shared / victimsFile), "precious");
        for (const auto& [path, text] : planted) EXPECT_EQ(readFile(path), text) << path;
    }
}

// Writes cut short by a kill leave their temporary files behind, a token in them; the next start
// removes them and nothing else.
TEST(DaemonFolders, TemporariesOfKilledWritesAreSweptAtStart) {
    const std::string uuid = "0F8A3C52-6D1E-4B7A-9C3D-2E5F6A7B8C9D";
    DaemonHarness::Options options;
    options.files = {{"cfg/wendro/.credentials-" + uuid + ".tmp", R"({"agentToken":"secret"})"},
                     {"cfg/wendro/.settings-" + uuid + ".tmp", "{"},
                     {"data/wendro/.relay-commands-" + uuid + ".tmp", "{"},
                     {"cfg/wendro/.notes.tmp", "kept"},
                     {"cfg/wendro/notes-" + uuid + ".tmp", "kept"},
                     {"data/wendro/.unfinished-" + uuid.substr(1) + ".tmp", "kept"}};
    DaemonHarness daemon(options);
    for (const auto& [path, text] : options.files) EXPECT_EQ(fs::exists(daemon.root() / path), text == "kept") << path;
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

std::string thisBoot() {
    std::string boot = readFile("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    return boot;
}

// A process of the user's with `mark` as its run mark, ended at the end of the test.
ChildProcess markedSleeper(const std::string& mark) {
    SpawnOptions options;
    options.executable = "/usr/bin/sleep";
    options.arguments = {"100000"};
    options.environment = std::map<std::string, std::string>{{std::string(PlatformProcess::runMarkVariable), mark}};
    return PlatformProcess::spawn(options);
}

// Files another user left in the data and runtime folders while they were open to everyone are
// never read: each is moved aside at the start, saying so, and the phone is served as if they had
// never been there.
TEST(DaemonFolders, DataFilesOfAnotherUserAreMovedAsideUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to uid 65534";
    const auto farAhead = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + std::chrono::hours(24 * 365)).time_since_epoch())
                              .count();
    DaemonHarness::Options options;
    options.files = {{"data/wendro/workspace-replay.json", "{\"floor\":" + std::to_string(farAhead) + "}"},
                     {"data/wendro/daemon-runs.json", R"({"bootId":")" + thisBoot() + R"(","marks":[""]})"},
                     {"run/wendro/mcp/claude-mcp-theirs.json", "{}"},
                     {"data/wendro/attachments/theirs.png", "theirs"},
                     {"data/theirs/commands.log", "theirs\n"}};
    options.links = {{"data/wendro/relay-commands.log", "../theirs/commands.log"}};
    for (const auto& [path, text] : options.files) options.owners[path] = 65534;
    options.owners["data/wendro/relay-commands.log"] = 65534;
    options.owners["data/wendro/attachments"] = 65534;
    ChildProcess users = markedSleeper("");  // a shell that cleared the variable

    DaemonHarness daemon(options);
    EXPECT_TRUE(users.running() && !users.tryWait()) << daemon.log();
    const std::string theirs = "它属于另一个用户（uid 65534）";
    const fs::path attachments = daemon.dataFolder() / "attachments";
    for (const char* name :
         {"data/wendro/workspace-replay.json", "data/wendro/daemon-runs.json", "data/wendro/relay-commands.log",
          "run/wendro/mcp/claude-mcp-theirs.json", "data/wendro/attachments"}) {
        const fs::path file = daemon.root() / name;
        struct stat st {};
        EXPECT_TRUE(::lstat(file.c_str(), &st) != 0 || st.st_uid == ::geteuid()) << name;
        EXPECT_NE(daemon.log().find("不读 " + file.string() + "：" + theirs + "，已移到 " + file.string() + ".foreign"),
                  std::string::npos)
            << name << daemon.log();
        EXPECT_EQ(::lstat((file.string() + ".foreign").c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
    // Set aside whole, nothing in them touched; their link still points where it did.
    EXPECT_EQ(readFile(attachments.string() + ".foreign/theirs.png"), "theirs");
    EXPECT_EQ(readFile(daemon.dataFolder() / "workspace-replay.json.foreign"), "{\"floor\":" + std::to_string(farAhead) + "}");
    EXPECT_EQ(fs::read_symlink(daemon.dataFolder() / "relay-commands.log.foreign"), "../theirs/commands.log");
    EXPECT_EQ(readFile(daemon.root() / "data/theirs/commands.log"), "theirs\n");

    daemon.pairPhone();
    nlohmann::json shared = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(shared["ok"], true) << shared.dump() << daemon.log();
    for (int i = 0; i < 3; ++i) {
        nlohmann::json listed = daemon.relay().control({{"op", "workspace"},
                                                        {"previewId", shared["artifactId"]},
                                                        {"path", "/fs/list"},
                                                        {"body", {{"path", daemon.home().string()}}}});
        EXPECT_EQ(listed["status"], 200) << listed.dump();
        EXPECT_FALSE(listed["opened"].contains("failure")) << listed.dump();
    }
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// The user's own symbolic links in the data and runtime folders stay across restarts (an
// attachments folder on another disk, a note linked there), and one where the daemon writes a file
// of its own is moved aside, never written through.
TEST(DaemonFolders, TheUsersOwnLinksStayAndOnesAtTheDaemonsFilesAreMovedAside) {
    DaemonHarness::Options options;
    options.files = {{"disk/attachments/cmd-1/1.png", "picture"},
                     {"home/notes.md", "notes"},
                     {"home/ledger.log", "mine\n"},
                     {"home/runs.json", "{}"}};
    const std::map<std::string, std::string> kept = {{"data/wendro/attachments", "../../disk/attachments"},
                                                     {"data/wendro/notes.md", "../../home/notes.md"},
                                                     {"data/wendro/tasks/notes.md", "../../../home/notes.md"},
                                                     {"run/wendro/notes.md", "../../home/notes.md"}};
    const std::map<std::string, std::string> ownFiles = {{"data/wendro/relay-commands.log", "../../home/ledger.log"},
                                                         {"data/wendro/daemon-runs.json", "../../home/runs.json"},
                                                         {"run/wendro/daemon.pid", "../../home/notes.md"}};
    options.links = kept;
    options.links.insert(ownFiles.begin(), ownFiles.end());
    DaemonHarness daemon(options);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        for (const auto& [name, target] : kept) {
            if (!fs::is_symlink(daemon.root() / name)) {
                ADD_FAILURE() << name << " is gone\n" << daemon.log();
                continue;
            }
            EXPECT_EQ(fs::read_symlink(daemon.root() / name), target) << name;
        }
        EXPECT_EQ(readFile(daemon.dataFolder() / "attachments/cmd-1/1.png"), "picture");
        for (const auto& [name, target] : ownFiles) {
            const fs::path link = daemon.root() / name;
            EXPECT_FALSE(fs::is_symlink(link)) << name;
            if (!fs::is_symlink(link.string() + ".link")) {
                ADD_FAILURE() << name << " was not moved aside\n" << daemon.log();
                continue;
            }
            EXPECT_EQ(fs::read_symlink(link.string() + ".link"), target) << name;
            if (run == 0) {
                EXPECT_NE(daemon.log().find("不读 " + link.string() + "：它是一个符号链接，已移到 " + link.string() + ".link"),
                          std::string::npos)
                    << name << daemon.log();
            }
        }
        EXPECT_EQ(daemon.logCount("不读 "), run == 0 ? ownFiles.size() : 0u) << daemon.log();
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
        if (run == 0) daemon.restart();
    }
    EXPECT_EQ(readFile(daemon.home() / "notes.md"), "notes");
    EXPECT_EQ(readFile(daemon.home() / "ledger.log"), "mine\n");
    EXPECT_EQ(readFile(daemon.home() / "runs.json"), "{}");
}

// The user's own run record, but not one a daemon wrote: nothing is ended by it.
TEST(DaemonFolders, ARunRecordNoDaemonWroteEndsNothing) {
    const std::string carried(32, 'a');
    const auto record = [](const std::string& marks, const std::string& padding = "") {
        return R"({"bootId":")" + thisBoot() + R"(",)" + padding + R"("marks":[)" + marks + "]}";
    };
    std::string many;
    for (int i = 0; i < 40; ++i) many += "\"" + std::string(30, 'b') + (i < 10 ? "0" : "") + std::to_string(i) + "\",";
    struct Case {
        const char* name;
        std::string mark;  // carried by a process of the user's
        std::string record;
    };
    const std::vector<Case> cases = {
        {"an empty mark", "", record(R"("")")},
        {"more runs than a daemon keeps", carried, record(many + "\"" + carried + "\"")},
        {"larger than a daemon writes", carried, record("\"" + carried + "\"", std::string(8000, ' '))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess users = markedSleeper(c.mark);
        DaemonHarness::Options options;
        options.files["data/wendro/daemon-runs.json"] = c.record;
        DaemonHarness daemon(options);
        EXPECT_TRUE(users.running() && !users.tryWait()) << daemon.log();
        EXPECT_NE(daemon.log().find("不照 " + (daemon.dataFolder() / "daemon-runs.json").string() + " 结束进程"),
                  std::string::npos)
            << daemon.log();
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    }
}

}  // namespace
}  // namespace wendro::testing
