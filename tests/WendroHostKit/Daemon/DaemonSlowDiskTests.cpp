// The real daemon while its settings disk hangs: the settings live on a small ext4 file system of
// the test's own (a loop mount in a mount namespace of this test), frozen with `fsfreeze`, so every
// write to it waits until the test thaws it; no sleeps, no stand-in for the disk.
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "Support/Files.hpp"
#include "Support/OwnFileSystem.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testsupport::Freeze;
using testsupport::hasThreadInDiskWait;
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
        return daemon.relay().control({{"op", "workspace"}, {"previewId", previewId}, {"path", path}, {"body", body}})["opened"];
    };
    if (workspace("/arm", {{"on", true}})["armed"] != true) return false;
    const std::string terminal = workspace("/term/create", {{"cwd", daemon.home().string()}, {"cols", 80}, {"rows", 24}})["id"];
    return daemon.relay().control({{"op", "termAttach"}, {"name", "A"}, {"previewId", previewId}, {"sessionId", terminal}})["attached"] == true;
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

// A phone's connector switch whose settings write hangs on the disk: meanwhile the phone's other
// command is answered, its terminal echoes what it types, and it sees no switch; once the disk
// is back, the switch is on disk before its ok and before the snapshot that shows it.
TEST(DaemonSlowDisk, APendingSettingsWriteHoldsUpNothingElse) {
    testsupport::TempFolder mountRoot("wendro-slow-disk");
    const fs::path config = mountRoot.path() / "cfg";
    const auto disk = OwnMount::ext4(mountRoot.path() / "disk.img", config);
    if (!disk.mounted())
        GTEST_SKIP() << "a loop-mounted ext4 in a mount namespace of its own needs root, loop devices and mkfs.ext4";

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
    testsupport::TempFolder mountRoot("wendro-slow-disk");
    const fs::path folder = mountRoot.path() / "disk";
    const auto disk = OwnMount::ext4(mountRoot.path() / "disk.img", folder);
    if (!disk.mounted())
        GTEST_SKIP() << "a loop-mounted ext4 in a mount namespace of its own needs root, loop devices and mkfs.ext4";

    DaemonHarness::Options options;
    options.environment["XDG_CONFIG_HOME"] = (folder / "cfg").string();
    options.environment["XDG_DATA_HOME"] = (folder / "data").string();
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

}  // namespace
}  // namespace wendro::testing
