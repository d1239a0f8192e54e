// The real daemon while its settings disk hangs: the settings live on a small ext4 file system of
// the test's own (a loop mount in a mount namespace of this test), frozen with `fsfreeze`, so every
// write to it waits until the test thaws it; no sleeps, no stand-in for the disk.
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/Files.hpp"
#include "Support/OwnFileSystem.hpp"
#include "Support/ProcessTable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testsupport::Freeze;
using testsupport::hasThreadInDiskWait;
using testsupport::endsWithin;
using testsupport::OwnMount;
using testsupport::readFile;

std::optional<bool> claudeEnabled(const json& snapshot) {
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "claude") return connector.value("enabled", false);
    return std::nullopt;
}

// The phone's terminal "A": a shell, opened through the workspace of a shared remote control.
bool openTerminal(DaemonHarness& daemon) {
    json share = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    if (share["ok"] != true) return false;
    const std::string previewId = share["artifactId"];
    auto workspace = [&](const std::string& path, json body) {
        return daemon.relay().control(
            {{"op", "workspace"}, {"previewId", previewId}, {"path", path}, {"body", body}})["opened"];
    };
    if (workspace("/arm", {{"on", true}})["armed"] != true) return false;
    const std::string terminal = workspace("/term/create", {{"cwd", daemon.home().string()}, {"cols", 80}, {"rows", 24}})["id"];
    return daemon.relay().control(
               {{"op", "termAttach"}, {"name", "A"}, {"previewId", previewId}, {"sessionId", terminal}})["attached"] == true;
}

std::string terminalOutput(DaemonHarness& daemon) {
    std::string out;
    for (const auto& e : daemon.relay().events("terminal"))
        if (e["name"] == "A" && e["message"].contains("output")) {
            const auto bytes = *Base64::decode(e["message"]["output"].get<std::string>());
            out.append(bytes.begin(), bytes.end());
        }
    return out;
}

// The terminal echoes what the phone types.
bool echoes(DaemonHarness& daemon) {
    daemon.relay().control({{"op", "termSend"}, {"name", "A"}, {"text", "echo hi-$((40+2))\n"}});
    return daemon.waitUntil([&] { return terminalOutput(daemon).find("hi-42") != std::string::npos; });
}

constexpr const char* mountNeeds = "a loop-mounted ext4 in a mount namespace of its own needs root, loop devices and mkfs.ext4";

// The settings and the data folder on one small disk of the test's own, as on a user's machine.
struct UserDisk {
    testsupport::TempFolder root{"wendro-slow-disk"};
    fs::path folder = root.path() / "disk";
    OwnMount mount = OwnMount::ext4(root.path() / "disk.img", folder);

    DaemonHarness::Options options() const {
        DaemonHarness::Options options;
        options.environment["XDG_CONFIG_HOME"] = (folder / "cfg").string();
        options.environment["XDG_DATA_HOME"] = (folder / "data").string();
        return options;
    }
};

// A phone's connector switch whose settings write hangs on the disk: meanwhile the phone's other
// command is answered, its terminal echoes what it types, and it sees no switch; once the disk
// is back, the switch is on disk before its ok and before the snapshot that shows it.
TEST(DaemonSlowDisk, APendingSettingsWriteHoldsUpNothingElse) {
    testsupport::TempFolder mountRoot("wendro-slow-disk");
    const fs::path config = mountRoot.path() / "cfg";
    const auto disk = OwnMount::ext4(mountRoot.path() / "disk.img", config);
    if (!disk.mounted()) GTEST_SKIP() << mountNeeds;

    DaemonHarness::Options options;
    options.environment["XDG_CONFIG_HOME"] = config.string();
    DaemonHarness daemon(options);
    ASSERT_EQ(claudeEnabled(daemon.pairPhone()), true);
    const fs::path settings = config / "wendro/settings.json";

    // A shell on the phone's terminal, opened before the disk hangs.
    ASSERT_TRUE(openTerminal(daemon)) << daemon.log();

    Freeze freeze(config);
    ASSERT_TRUE(freeze.frozen());
    const std::string stored = readFile(settings);
    const auto snapshotsBefore = daemon.phoneEvents("snapshot").size();
    const std::string switchId = daemon.sendCommand(
        {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "claude"}, {"enabled", false}}}});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hasThreadInDiskWait(daemon.child().pid()); })) << daemon.log();

    EXPECT_TRUE(echoes(daemon)) << terminalOutput(daemon);
    const json other = daemon.command({{"kind", "interrupt"}, {"interrupt", {{"taskId", "codex:nothing-here"}}}});
    EXPECT_EQ(other["ok"], false) << other.dump();
    EXPECT_FALSE(other.value("error", "").empty()) << other.dump();

    for (const auto& result : daemon.phoneEvents("commandResult"))
        EXPECT_NE(result["commandResult"]["commandId"], switchId) << "answered before the write: " << result.dump();
    const auto snapshots = daemon.phoneEvents("snapshot");
    for (std::size_t i = snapshotsBefore; i < snapshots.size(); ++i)
        EXPECT_EQ(claudeEnabled(snapshots[i]["snapshot"]), true) << "shown before the write: " << snapshots[i].dump();
    EXPECT_EQ(readFile(settings), stored);

    freeze.thaw();
    const json result = daemon.waitCommandResult(switchId);
    EXPECT_EQ(result["ok"], true) << result.dump() << daemon.log();
    EXPECT_EQ(json::parse(readFile(settings))["connectorEnabled"]["claude"], false) << readFile(settings);
    EXPECT_TRUE(daemon.waitUntil([&] {
        const auto now = daemon.phoneEvents("snapshot");
        return !now.empty() && claudeEnabled(now.back()["snapshot"]) == false;
    })) << daemon.log();
}

// The settings and the data folder on one disk, as on a user's machine, and the disk hangs: a
// command that needs no write (it only reads) is answered at once and the terminal echoes, while
// a switch, whose id must be on record before it runs, waits for the disk and is answered once it
// is back.
TEST(DaemonSlowDisk, ACommandThatOnlyReadsIsAnsweredWhileTheDataDiskHangs) {
    const UserDisk disk;
    if (!disk.mount.mounted()) GTEST_SKIP() << mountNeeds;
    const fs::path& folder = disk.folder;
    DaemonHarness::Options options = disk.options();
    DaemonHarness daemon(options);
    daemon.pairPhone();
    ASSERT_TRUE(openTerminal(daemon)) << daemon.log();

    Freeze freeze(folder);
    ASSERT_TRUE(freeze.frozen());
    const std::string switchId = daemon.sendCommand(
        {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "claude"}, {"enabled", false}}}});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hasThreadInDiskWait(daemon.child().pid()); })) << daemon.log();

    const json read = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "codex:nothing-here"}}}});
    EXPECT_FALSE(read.value("error", "").empty()) << read.dump();
    EXPECT_TRUE(echoes(daemon)) << terminalOutput(daemon);
    for (const auto& result : daemon.phoneEvents("commandResult"))
        EXPECT_NE(result["commandResult"]["commandId"], switchId) << "answered before the write: " << result.dump();

    freeze.thaw();
    const json result = daemon.waitCommandResult(switchId);
    EXPECT_EQ(result["ok"], true) << result.dump() << daemon.log();
    EXPECT_EQ(json::parse(readFile(folder / "cfg/wendro/settings.json"))["connectorEnabled"]["claude"], false);
}

// A stand-in `codex` that notes, as it starts, its run's mark and the record of runs as it finds
// it, then leaves a process in a session of its own behind, which only the record can lead a
// later start to.
struct RecordingAgent {
    testsupport::TempFolder folder{"wendro-recording-agent"};
    fs::path script = folder.path() / "codex";

    explicit RecordingAgent(const fs::path& runsRecord) {
        testsupport::writeFile(script,
                               "#!/bin/sh\n"
                               "cp '" +
                                   runsRecord.string() +
                                   "' \"$HOME/record-$$\" 2>/dev/null || : > \"$HOME/record-$$\"\n"
                                   "setsid sleep 100000 &\n"
                                   "echo $! > \"$HOME/left-$$\"\n"
                                   "printf '%s' \"$WENDRO_DAEMON_RUN\" > \"$HOME/mark-$$.new\"\n"
                                   "mv \"$HOME/mark-$$.new\" \"$HOME/mark-$$\"\n"
                                   "exec sleep 100000\n",
                               0700);
    }

    struct Start {
        std::string mark;
        std::string record;  // as the agent found it
        pid_t left = 0;
    };
    static std::vector<Start> starts(const fs::path& home) {
        std::vector<Start> out;
        for (const auto& entry : fs::directory_iterator(home)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("mark-") || name.ends_with(".new")) continue;
            const std::string pid = name.substr(5);
            Start start{readFile(entry.path()), readFile(home / ("record-" + pid)), 0};
            std::ifstream(home / ("left-" + pid)) >> start.left;
            out.push_back(start);
        }
        return out;
    }
};

// The data disk hangs from before the start: the admin socket answers all the same, since what
// the start writes waits for it. A kill right after that start loses nothing: the next start
// still ends what the run before left, and every agent ever started found its run's mark on
// record as it started.
TEST(DaemonSlowDisk, TheStartAnswersWhileTheDataDiskHangsAndAKillRightAfterLosesNothing) {
    testsupport::TempFolder mountRoot("wendro-slow-disk");
    const fs::path data = mountRoot.path() / "data";
    const auto disk = OwnMount::ext4(mountRoot.path() / "disk.img", data);
    if (!disk.mounted())
        GTEST_SKIP() << "a loop-mounted ext4 in a mount namespace of its own needs root, loop devices and mkfs.ext4";

    RecordingAgent agent(data / "wendro/daemon-runs.json");
    DaemonHarness::Options options;
    options.environment["XDG_DATA_HOME"] = data.string();
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/codex"] = agent.script.string();
    DaemonHarness daemon(options);
    daemon.pairPhone();  // the connectors start once paired
    auto startsSoFar = [&] { return RecordingAgent::starts(daemon.home()); };
    ASSERT_TRUE(daemon.waitUntil([&] { return !startsSoFar().empty(); })) << daemon.log();
    const std::string firstMark = startsSoFar().front().mark;
    daemon.stop(SIGKILL);  // its agent's session stays behind

    {
        Freeze freeze(data);
        ASSERT_TRUE(freeze.frozen());
        daemon.restart(false);
        EXPECT_TRUE(testsupport::waitUntil([&] {
            try {
                return daemon.status().ok;
            } catch (const std::exception&) {
                return false;
            }
        })) << "no answer while the data disk hangs:\n"
            << daemon.log();
        daemon.child().signal(SIGKILL);
        freeze.thaw();
        daemon.stop(SIGKILL);
    }

    daemon.restart();
    ASSERT_TRUE(daemon.waitUntil([&] {
        const auto starts = startsSoFar();
        return std::any_of(starts.begin(), starts.end(), [&](const auto& s) { return s.mark != firstMark; });
    })) << daemon.log();
    daemon.stop(SIGKILL);
    std::set<std::string> marks;
    for (const auto& start : startsSoFar()) marks.insert(start.mark);
    EXPECT_EQ(marks.size(), 2u) << "the run killed right after its start started agents";
    daemon.restart();
    daemon.stop(SIGTERM);

    for (const auto& start : startsSoFar()) {
        EXPECT_FALSE(start.mark.empty());
        EXPECT_NE(start.record.find('"' + start.mark + '"'), std::string::npos)
            << "an agent started before its run's mark was on record: " << start.record;
        ASSERT_GT(start.left, 0);
        const bool ended = endsWithin(start.left, 1000);
        EXPECT_TRUE(ended) << "what the run " << start.mark << " left outlived it and the next start";
        if (!ended) ::kill(start.left, SIGKILL);
    }
}

// The service's layout: the daemon's standard error is daemon.log in its data folder, on the disk
// that hangs. What it logs meanwhile waits in memory, not the threads that log it: reads are
// answered, the terminal echoes and the relay session is kept alive. A stop while the disk hangs
// ends once the disk is back, with every line in the log.
TEST(DaemonSlowDisk, ALogOnTheDiskThatHangsHoldsUpNothing) {
    const UserDisk disk;
    if (!disk.mount.mounted()) GTEST_SKIP() << mountNeeds;
    const fs::path& folder = disk.folder;
    DaemonHarness::Options options = disk.options();
    options.logFile = folder / "data/wendro/daemon.log";
    DaemonHarness daemon(options);
    daemon.pairPhone();
    ASSERT_TRUE(openTerminal(daemon)) << daemon.log();

    Freeze freeze(folder);
    ASSERT_TRUE(freeze.frozen());
    const auto pings = daemon.relay().events("ping").size();
    // Each read of a task that is not there is answered with an error and logged.
    std::vector<std::string> reads;
    for (int i = 0; i < 10; ++i) {
        const json read = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "codex:nothing-here"}}}});
        EXPECT_FALSE(read.value("error", "").empty()) << read.dump();
        reads.push_back(read.value("commandId", ""));
        if (i == 0) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return hasThreadInDiskWait(daemon.child().pid()); }));
        }
    }
    EXPECT_TRUE(echoes(daemon)) << terminalOutput(daemon);
    EXPECT_TRUE(daemon.waitUntil([&] { return daemon.relay().events("ping").size() > pings; }));

    daemon.child().signal(SIGTERM);
    // The stop has begun once the admin socket is gone; it cannot end before the disk is back.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !fs::exists(daemon.socket()); }));
    const std::string whileFrozen = readFile(options.logFile);
    freeze.thaw();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();

    const std::string log = readFile(options.logFile);
    EXPECT_EQ(whileFrozen.find("codex:nothing-here"), std::string::npos) << "written while the disk hung: " << whileFrozen;
    const auto stopping = log.find("收到信号 15，正在收尾…", whileFrozen.size());
    EXPECT_NE(stopping, std::string::npos) << log;
    for (const auto& id : reads) EXPECT_LT(log.find("命令 " + id + " 失败", whileFrozen.size()), stopping) << id << "\n" << log;
    EXPECT_EQ(log.find("丢了"), std::string::npos) << log;
}

}  // namespace
}  // namespace wendro::testing
