// Machines as users have them, through the real daemon: agents where npm, nvm or the user's own
// PATH put them, programs installed and removed while the daemon runs, a Codex never run before.
// The daemon's status, the phone's snapshot and `wendro agent list` must tell the same story.
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include "Support/FakeChatAPI.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string realAgent(const std::string& name) {
    const std::string path = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/.bin/" + name;
    if (!fs::exists(path)) throw std::runtime_error(path + " is missing: scripts/test installs tests/agents");
    return path;
}

const std::string codexLauncher = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/@openai/codex/bin/codex.js";

// The phone's row of a built-in kind, or of an ACP agent as "acp:<id>"; null when there is none.
json snapshotRow(const json& snapshot, const std::string& selector) {
    for (const auto& connector : snapshot["agents"][0]["connectors"]) {
        const std::string kind = connector["kind"];
        const std::string name = kind == "acp" ? "acp:" + connector.value("connectorId", "") : kind;
        if (name == selector) return connector;
    }
    return json();
}

bool phoneSees(const DaemonHarness& daemon, const std::string& selector) {
    const auto snapshots = daemon.phoneEvents("snapshot");
    if (snapshots.empty()) return false;
    const json row = snapshotRow(snapshots.back()["snapshot"], selector);
    return !row.is_null() && row.value("available", false);
}

bool statusSays(DaemonHarness& daemon, const std::string& selector) {
    const auto answer = daemon.status();
    if (!answer.status) return false;
    for (const auto& connector : answer.status->connectors)
        if (connector.selector() == selector) return connector.available;
    return false;
}

std::optional<ConnectorStatus> statusRow(DaemonHarness& daemon, const std::string& selector) {
    const auto answer = daemon.status();
    if (answer.status)
        for (const auto& connector : answer.status->connectors)
            if (connector.selector() == selector) return connector;
    return std::nullopt;
}

// `wendro agent list` run as the user would, with the daemon's environment.
std::string agentList(const DaemonHarness& daemon, const std::map<std::string, std::string>& environment) {
    auto run = hostkittest::runWendro({"agent", "list"}, environment, daemon.root());
    EXPECT_EQ(run.exit, (ProcessExit{true, 0})) << run.err;
    return run.out;
}

std::map<std::string, std::string> userEnvironment(const DaemonHarness& daemon, const std::string& path) {
    return daemon.commandLineEnvironment(path);
}

struct Machine {
    std::string name;
    std::string folder;  // where the agents are installed: below the home folder, or elsewhere ("/" first)
    bool onPath;         // the folder is on the daemon's PATH
};

TEST(UserMachines, AgentsAreFoundWhereUsersInstallThem) {
    // A prefix outside the home folder, as `npm config set prefix /opt/...` or a version manager makes.
    testsupport::TempFolder outsidePrefix{"wendro-npm-prefix"};
    const Machine machines[] = {
        {"npm prefix on PATH only", outsidePrefix.str() + "/bin", true},
        {"~/.local/bin", "home/.local/bin", false},
        {"nvm", "home/.nvm/versions/node/v22.11.0/bin", false},
    };
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.name);
        const bool outside = machine.folder.starts_with('/');
        DaemonHarness::Options options;
        std::string path = "/usr/bin:/bin";
        if (machine.onPath) path = machine.folder + ":" + path;
        options.environment["PATH"] = path;
        if (outside) {
            fs::create_directories(machine.folder);
            for (const std::string name : {"pi", "opencode", "claude"}) {
                fs::remove(machine.folder + "/" + name);
                fs::create_symlink(realAgent(name), machine.folder + "/" + name);
            }
        } else {
            for (const std::string name : {"pi", "opencode", "claude"})
                options.links[machine.folder + "/" + name] = realAgent(name);
        }
        DaemonHarness daemon(options);
        const std::string folder = outside ? machine.folder : (daemon.root() / machine.folder).string();

        daemon.pairPhone();
        ASSERT_TRUE(daemon.waitUntil([&] { return phoneSees(daemon, "pi") && phoneSees(daemon, "acp:opencode"); }))
            << daemon.log();
        EXPECT_TRUE(phoneSees(daemon, "claude"));
        for (const std::string selector : {"pi", "claude", "acp:opencode"})
            EXPECT_TRUE(statusSays(daemon, selector)) << selector;

        const std::string list = agentList(daemon, userEnvironment(daemon, path));
        EXPECT_NE(list.find("opencode\tOpenCode\t内置\t已启用\t" + folder + "/opencode acp"), std::string::npos) << list;
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    }
}

// A program removed or installed while the daemon runs reaches the daemon's rows without a
// restart or a rescan request.
TEST(UserMachines, RowsFollowProgramsInstalledAndRemovedWhileTheDaemonRuns) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/pi"] = realAgent("pi");
    DaemonHarness daemon(options);
    daemon.pairPhone();
    ASSERT_TRUE(daemon.waitUntil([&] { return phoneSees(daemon, "pi"); })) << daemon.log();
    EXPECT_FALSE(phoneSees(daemon, "acp:opencode"));

    fs::remove(daemon.home() / ".local/bin/pi");
    fs::create_symlink(realAgent("opencode"), daemon.home() / ".local/bin/opencode");
    ASSERT_TRUE(daemon.waitUntil([&] { return !phoneSees(daemon, "pi") && phoneSees(daemon, "acp:opencode"); }))
        << daemon.log();
    EXPECT_FALSE(statusSays(daemon, "pi"));
    EXPECT_TRUE(statusSays(daemon, "acp:opencode"));
    const std::string list = agentList(daemon, userEnvironment(daemon, "/usr/bin:/bin"));
    EXPECT_NE(list.find("opencode\tOpenCode"), std::string::npos) << list;

    // Back again: pi returns, opencode goes.
    fs::remove(daemon.home() / ".local/bin/opencode");
    fs::create_symlink(realAgent("pi"), daemon.home() / ".local/bin/pi");
    ASSERT_TRUE(daemon.waitUntil([&] { return phoneSees(daemon, "pi") && !phoneSees(daemon, "acp:opencode"); }))
        << daemon.log();
    EXPECT_TRUE(statusSays(daemon, "pi"));
    EXPECT_FALSE(statusSays(daemon, "acp:opencode"));
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// Folders that do not exist yet when the daemon starts: a PATH entry, ~/.local/bin, a new nvm
// version. Made later with a program in them, the row appears; removed, it goes.
TEST(UserMachines, RowsFollowProgramsInFoldersMadeWhileTheDaemonRuns) {
    testsupport::TempFolder outside{"wendro-later-prefix"};
    const Machine machines[] = {
        {"a PATH folder made later", outside.str() + "/tools/bin", true},
        {"~/.local/bin made later", "home/.local/bin", false},
        {"a new nvm version", "home/.nvm/versions/node/v23.1.0/bin", false},
    };
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.name);
        const bool outsideHome = machine.folder.starts_with('/');
        DaemonHarness::Options options;
        std::string path = "/usr/bin:/bin";
        if (machine.onPath) path = machine.folder + ":" + path;
        options.environment["PATH"] = path;
        DaemonHarness daemon(options);
        const fs::path folder = outsideHome ? fs::path(machine.folder) : daemon.root() / machine.folder;
        ASSERT_FALSE(fs::exists(folder));
        daemon.pairPhone();
        ASSERT_TRUE(daemon.waitUntil([&] { return !daemon.phoneEvents("snapshot").empty(); })) << daemon.log();
        EXPECT_FALSE(phoneSees(daemon, "pi"));

        fs::create_directories(folder);
        fs::create_symlink(realAgent("pi"), folder / "pi");
        ASSERT_TRUE(daemon.waitUntil([&] { return phoneSees(daemon, "pi"); })) << daemon.log();
        EXPECT_TRUE(statusSays(daemon, "pi"));

        fs::remove_all(folder);
        ASSERT_TRUE(daemon.waitUntil([&] { return !phoneSees(daemon, "pi"); })) << daemon.log();
        EXPECT_FALSE(statusSays(daemon, "pi"));
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    }
}

// Codex installed but never run: no ~/.codex yet. The app-server comes up once and stays (Codex
// makes its home itself), and answers: the phone gets its models.
TEST(UserMachines, CodexNeverRunStartsOnceAndAnswers) {
    ASSERT_TRUE(fs::exists(codexLauncher)) << "the real Codex is missing: scripts/test installs tests/agents";
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/codex"] = codexLauncher;
    DaemonHarness daemon(options);
    daemon.pairPhone();
    ASSERT_TRUE(daemon.waitUntil([&] {
        const auto snapshots = daemon.phoneEvents("snapshot");
        const json row = snapshotRow(snapshots.back()["snapshot"], "codex");
        return !row.is_null() && row.contains("models");
    })) << daemon.log();
    EXPECT_TRUE(statusSays(daemon, "codex"));
    EXPECT_TRUE(fs::is_directory(daemon.home() / ".codex"));
    EXPECT_EQ(daemon.log().find("CODEX_HOME points to"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.log().find("codex app-server 退出"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.log().find("（第 2 代）"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// An app-server that fails at once: why it failed is in the log line and in `status`, not only
// its exit status, and it is started again no sooner than the back-off says.
TEST(UserMachines, ACodexThatFailsAtOnceSaysWhy) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.local/bin/codex"] =
        "#!/bin/sh\necho 'starting' >&2\necho 'Error: the configuration in config.toml is not valid' >&2\nexit 1\n";
    DaemonHarness daemon(options);
    daemon.pairPhone();
    // Made executable while the daemon runs: the daemon finds it by itself.
    fs::permissions(daemon.home() / ".local/bin/codex", fs::perms::owner_all);
    ASSERT_TRUE(daemon.waitForLog("status=1）：Error: the configuration in config.toml is not valid")) << daemon.log();
    // `status` says why too, and each failure at once waits longer before the next start.
    std::string summary;
    auto says = [&](const std::string& wait) {
        return daemon.waitUntil([&] {
            const auto row = statusRow(daemon, "codex");
            if (row) summary = row->summary;
            return row &&
                   row->summary.find("app-server：已退出，" + wait +
                                     " 秒后重启（Error: the configuration in config.toml is not valid）") != std::string::npos;
        });
    };
    EXPECT_TRUE(says("3")) << summary << daemon.log();
    EXPECT_TRUE(says("6")) << summary << daemon.log();
    // Nothing else started it in between (the presence probes, a reconciliation): two starts.
    EXPECT_TRUE(daemon.waitForLog("codex app-server pid=", 2)) << daemon.log();
    EXPECT_EQ(daemon.logCount("codex app-server pid="), 2u) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// DeepSeek Harness keeps its sessions under DSH_HOME when the user sets it.
TEST(UserMachines, DeepSeekHarnessHomeFollowsDshHome) {
    testsupport::TempFolder dshHome{"wendro-dsh-home"};
    fs::create_directories(dshHome.path() / "sessions");
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.environment["DSH_HOME"] = dshHome.str();
    DaemonHarness daemon(options);
    daemon.pairPhone();
    const auto row = statusRow(daemon, "dsh");
    ASSERT_TRUE(row) << daemon.log();
    EXPECT_TRUE(row->available);
    EXPECT_NE(row->summary.find("没找到 dsh 可执行文件，只能看电脑上的会话"), std::string::npos) << row->summary;
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
