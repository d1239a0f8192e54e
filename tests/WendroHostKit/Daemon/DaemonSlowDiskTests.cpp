// The real daemon while its settings disk hangs: the settings live on a small ext4 file system of
// the test's own (a loop mount in a mount namespace of this test), frozen with `fsfreeze`, so every
// write to it waits until the test thaws it; no sleeps, no stand-in for the disk.
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testsupport::readFile;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A file system of its own at `folder`, seen by this process and the children it starts from now.
bool mountOwnFileSystem(const fs::path& image, const fs::path& folder) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(folder);
    const std::string make = "truncate -s 16M " + quoted(image) + " && mkfs.ext4 -q " + quoted(image) +
                             " && mount -o loop " + quoted(image) + " " + quoted(folder) + " 2>/dev/null";
    return std::system(make.c_str()) == 0;
}

// Freezes the file system; it thaws when thaw() is called or this object goes, and also when the
// test ends any other way, since the thawing shell reads until its pipe closes.
class Freeze {
public:
    explicit Freeze(const fs::path& folder) : folder_(folder) {
        thawer_ = popen(("read _; fsfreeze -u " + quoted(folder)).c_str(), "w");
        frozen_ = thawer_ && std::system(("fsfreeze -f " + quoted(folder)).c_str()) == 0;
    }
    ~Freeze() { thaw(); }
    bool frozen() const { return frozen_; }
    void thaw() {
        if (!thawer_) return;
        std::fputs("\n", thawer_);
        pclose(thawer_);
        thawer_ = nullptr;
    }

private:
    fs::path folder_;
    std::FILE* thawer_ = nullptr;
    bool frozen_ = false;
};

// Some thread of the process waits in the kernel without being interruptible: the frozen write.
bool hasThreadInDiskWait(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string stat = readFile(task.path() / "stat");
        const auto end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'D') return true;
    }
    return false;
}

std::optional<bool> claudeEnabled(const json& snapshot) {
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "claude") return connector.value("enabled", false);
    return std::nullopt;
}

// A phone's connector switch whose settings write hangs on the disk: meanwhile the phone's other
// command is answered, its terminal echoes what it types, and it sees no switch; once the disk
// is back, the switch is on disk before its ok and before the snapshot that shows it.
TEST(DaemonSlowDisk, APendingSettingsWriteHoldsUpNothingElse) {
    testsupport::TempFolder mountRoot("wendro-slow-disk");
    const fs::path config = mountRoot.path() / "cfg";
    if (!mountOwnFileSystem(mountRoot.path() / "disk.img", config))
        GTEST_SKIP() << "a loop-mounted ext4 in a mount namespace of its own needs root, loop devices and mkfs.ext4";

    DaemonHarness::Options options;
    options.environment["XDG_CONFIG_HOME"] = config.string();
    DaemonHarness daemon(options);
    ASSERT_EQ(claudeEnabled(daemon.pairPhone()), true);
    const fs::path settings = config / "wendro/settings.json";

    // A shell on the phone's terminal, opened before the disk hangs.
    json share = daemon.command({{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(share["ok"], true) << share.dump() << daemon.log();
    const std::string previewId = share["artifactId"];
    auto workspace = [&](const std::string& path, json body) {
        return daemon.relay().control({{"op", "workspace"}, {"previewId", previewId}, {"path", path}, {"body", body}})["opened"];
    };
    ASSERT_EQ(workspace("/arm", {{"on", true}})["armed"], true);
    const std::string terminal = workspace("/term/create", {{"cwd", daemon.home().string()}, {"cols", 80}, {"rows", 24}})["id"];
    ASSERT_EQ(daemon.relay().control({{"op", "termAttach"}, {"name", "A"}, {"previewId", previewId}, {"sessionId", terminal}})["attached"], true);
    auto output = [&] {
        std::string out;
        for (const auto& e : daemon.relay().events("terminal"))
            if (e["name"] == "A" && e["message"].contains("output")) {
                const auto bytes = *Base64::decode(e["message"]["output"].get<std::string>());
                out.append(bytes.begin(), bytes.end());
            }
        return out;
    };

    Freeze freeze(config);
    ASSERT_TRUE(freeze.frozen());
    const std::string stored = readFile(settings);
    const auto snapshotsBefore = daemon.phoneEvents("snapshot").size();
    const std::string switchId = daemon.sendCommand(
        {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "claude"}, {"enabled", false}}}});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hasThreadInDiskWait(daemon.child().pid()); })) << daemon.log();

    daemon.relay().control({{"op", "termSend"}, {"name", "A"}, {"text", "echo hi-$((40+2))\n"}});
    EXPECT_TRUE(daemon.waitUntil([&] { return output().find("hi-42") != std::string::npos; })) << output();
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

}  // namespace
}  // namespace wendro::testing
