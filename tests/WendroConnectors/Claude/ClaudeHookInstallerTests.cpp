#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <poll.h>

namespace wendro {
namespace {

using json = nlohmann::json;
using namespace claudetest;

struct InstallerFixture : ::testing::Test {
    TempDir dir;
    std::string home = dir / "claude";
    std::string support = dir / "support";
    std::string settingsFile = dir / "claude/settings.json";
    std::string backupFile = dir / "claude/settings.json.wendro.bak";

    json settings() { return json::parse(readFile(settingsFile)); }
    std::string command() { return ClaudeHookInstaller::quotedCommand(ClaudeHookInstaller::scriptPath(support)); }
    json ownGroup(const std::string& event) {
        json entry = {{"type", "command"}, {"command", command()}};
        if (event == "PermissionRequest") entry["timeout"] = 1810;
        return {{"matcher", ""}, {"hooks", json::array({entry})}};
    }
};

TEST_F(InstallerFixture, AddedToAMissingSettingsFile) {
    EXPECT_FALSE(ClaudeHookInstaller::isInstalled(home, support));
    ClaudeHookInstaller::install(home, support);
    EXPECT_TRUE(ClaudeHookInstaller::isInstalled(home, support));
    auto s = settings();
    for (std::string event :
         {"SessionStart", "UserPromptSubmit", "PermissionRequest", "Notification", "Stop", "StopFailure", "SessionEnd"})
        EXPECT_EQ(s["hooks"][event], json::array({ownGroup(event)})) << event;
    EXPECT_EQ(s.size(), 1u);
    // settings.json can hold API keys: a new one is private.
    EXPECT_EQ(modeOf(settingsFile), 0600u);
    EXPECT_FALSE(std::filesystem::exists(backupFile));
    EXPECT_EQ(readFile(ClaudeHookInstaller::scriptPath(support)), ClaudeHookInstaller::script());
    EXPECT_EQ(modeOf(ClaudeHookInstaller::scriptPath(support)), 0755u);
    EXPECT_TRUE(ClaudeHookInstaller::scriptIsCurrent(support));
}

TEST_F(InstallerFixture, UsersOwnHooksAndSettingsStayAndOldEntriesAreReplaced) {
    json user = {
        {"env", {{"ANTHROPIC_API_KEY", "sk-secret"}}},
        {"hooks",
         {{"PostToolUse",
           json::array({{{"matcher", "Bash"}, {"hooks", json::array({{{"type", "command"}, {"command", "lint"}}})}}})},
          {"Stop",
           json::array({{{"matcher", ""},
                         {"hooks", json::array({{{"type", "command"}, {"command", "notify"}},
                                                {{"type", "command"}, {"command", "'/old/wendro-claude-hook.sh'"}}})}}})}}}};
    writeFile(settingsFile, user.dump());
    ::chmod(settingsFile.c_str(), 0640);
    ClaudeHookInstaller::install(home, support);
    auto s = settings();
    EXPECT_EQ(s["env"], user["env"]);
    EXPECT_EQ(s["hooks"]["PostToolUse"], user["hooks"]["PostToolUse"]);
    EXPECT_EQ(s["hooks"]["Stop"],
              json::array({{{"matcher", ""}, {"hooks", json::array({{{"type", "command"}, {"command", "notify"}}})}},
                           ownGroup("Stop")}));
    // The mode of the user's file is kept, and the backup holds it as it was.
    EXPECT_EQ(modeOf(settingsFile), 0640u);
    EXPECT_EQ(json::parse(readFile(backupFile)), user);
    EXPECT_EQ(modeOf(backupFile), 0640u);

    const std::string once = readFile(settingsFile);
    writeFile(settingsFile, R"({"changed":true})");
    ClaudeHookInstaller::install(home, support);
    EXPECT_EQ(json::parse(readFile(backupFile)), user) << "a backup is never replaced";
    writeFile(settingsFile, once);
    ClaudeHookInstaller::install(home, support);
    EXPECT_EQ(readFile(settingsFile), once) << "installing twice changes nothing";

    ClaudeHookInstaller::uninstall(home, support);
    s = settings();
    EXPECT_EQ(s["hooks"]["PostToolUse"], user["hooks"]["PostToolUse"]);
    EXPECT_EQ(s["hooks"]["Stop"],
              json::array({{{"matcher", ""}, {"hooks", json::array({{{"type", "command"}, {"command", "notify"}}})}}}));
    EXPECT_EQ(s["hooks"].size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(ClaudeHookInstaller::scriptPath(support)));
    EXPECT_FALSE(ClaudeHookInstaller::isInstalled(home, support));
}

TEST_F(InstallerFixture, UninstallLeavesNoHooksMemberAndCreatesAMissingFile) {
    ClaudeHookInstaller::uninstall(home, support);
    EXPECT_EQ(settings(), json::object());
    ClaudeHookInstaller::install(home, support);
    ClaudeHookInstaller::uninstall(home, support);
    // A file that held only the hooks goes with them.
    EXPECT_FALSE(std::filesystem::exists(settingsFile));
}

TEST_F(InstallerFixture, AQuoteInThePathIsQuotedForTheShell) {
    support = dir / "O'Brien/support";
    EXPECT_EQ(ClaudeHookInstaller::quotedCommand("/home/O'Brien/x.sh"), R"('/home/O'\''Brien/x.sh')");
    ClaudeHookInstaller::install(home, support);
    EXPECT_TRUE(ClaudeHookInstaller::isInstalled(home, support));
}

TEST_F(InstallerFixture, UpgradeRewritesOnlyWhatIsOutdated) {
    // Nothing installed: nothing written, even without a script.
    EXPECT_FALSE(ClaudeHookInstaller::upgradeIfInstalled(home, support));
    EXPECT_FALSE(std::filesystem::exists(settingsFile));
    EXPECT_FALSE(std::filesystem::exists(ClaudeHookInstaller::scriptPath(support)));

    ClaudeHookInstaller::install(home, support);
    EXPECT_FALSE(ClaudeHookInstaller::upgradeIfInstalled(home, support));

    // An older script beside current entries: only the script is rewritten.
    const std::string current = readFile(settingsFile);
    writeFile(ClaudeHookInstaller::scriptPath(support), "#!/bin/sh\n# Wendro 的 Claude Code hook（脚本版本 1）\n");
    EXPECT_TRUE(ClaudeHookInstaller::upgradeIfInstalled(home, support));
    EXPECT_TRUE(ClaudeHookInstaller::scriptIsCurrent(support));
    EXPECT_EQ(readFile(settingsFile), current);

    // An own PermissionRequest entry with the old time-out: the full install runs again.
    auto s = settings();
    s["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"] = 1800;
    writeFile(settingsFile, s.dump());
    EXPECT_TRUE(ClaudeHookInstaller::upgradeIfInstalled(home, support));
    EXPECT_EQ(settings()["hooks"]["PermissionRequest"], json::array({ownGroup("PermissionRequest")}));

    // Entries of an older script location count as installed and move to the current one.
    s = settings();
    for (auto& [event, groups] : s["hooks"].items()) groups[0]["hooks"][0]["command"] = "'/old/wendro-claude-hook.sh'";
    writeFile(settingsFile, s.dump());
    EXPECT_FALSE(ClaudeHookInstaller::isInstalled(home, support));
    EXPECT_TRUE(ClaudeHookInstaller::upgradeIfInstalled(home, support));
    EXPECT_TRUE(ClaudeHookInstaller::isInstalled(home, support));
}

TEST_F(InstallerFixture, ASettingsFileItMustNotChangeIsLeftAlone) {
    struct Case {
        std::string text;
        ClaudeHookInstaller::Failure::Kind kind;
    } cases[] = {{"[1,2]", ClaudeHookInstaller::Failure::Kind::settingsNotJSONObject},
                 {"{\"a\":", ClaudeHookInstaller::Failure::Kind::settingsNotJSON}};
    for (const auto& c : cases) {
        writeFile(settingsFile, c.text);
        for (auto operation : {&ClaudeHookInstaller::install, &ClaudeHookInstaller::uninstall}) {
            try {
                operation(home, support);
                ADD_FAILURE() << "no failure for " << c.text;
            } catch (const ClaudeHookInstaller::Failure& failure) {
                EXPECT_EQ(failure.kind, c.kind);
                if (c.kind == ClaudeHookInstaller::Failure::Kind::settingsNotJSONObject) {
                    EXPECT_STREQ(failure.what(), (settingsFile + " 不是一个 JSON 对象，没敢改它").c_str());
                }
            }
        }
        EXPECT_THROW(ClaudeHookInstaller::upgradeIfInstalled(home, support), ClaudeHookInstaller::Failure);
        EXPECT_FALSE(ClaudeHookInstaller::isInstalled(home, support));
        EXPECT_EQ(readFile(settingsFile), c.text);
    }
    // An empty file is an empty object.
    writeFile(settingsFile, "");
    ClaudeHookInstaller::install(home, support);
    EXPECT_TRUE(ClaudeHookInstaller::isInstalled(home, support));
}

TEST_F(InstallerFixture, ALinkedSettingsFileKeepsItsLink) {
    const std::string real = dir / "dotfiles/claude-settings.json";
    writeFile(real, R"({"theme":"dark"})");
    std::filesystem::create_directories(home);
    std::filesystem::create_symlink(real, settingsFile);
    ClaudeHookInstaller::install(home, support);
    EXPECT_TRUE(std::filesystem::is_symlink(settingsFile));
    EXPECT_EQ(json::parse(readFile(real))["theme"], "dark");
    EXPECT_TRUE(ClaudeHookInstaller::isInstalled(home, support));
}

// Runs the installed script the way Claude Code does: the payload on standard input.
std::pair<ProcessExit, std::string> runScript(const std::string& script, const std::string& payload) {
    SpawnOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", ClaudeHookInstaller::quotedCommand(script)};
    options.stdinMode = ChildStdio::pipe();
    options.stdoutMode = ChildStdio::pipe();
    auto child = PlatformProcess::spawn(options);
    std::string rest = payload;
    while (!rest.empty()) {
        ssize_t n = ::write(child.stdinPipe.get(), rest.data(), rest.size());
        if (n <= 0) break;
        rest.erase(0, static_cast<std::size_t>(n));
    }
    child.stdinPipe.reset();
    std::string out = testsupport::readToEnd(child.stdoutPipe.get());
    return {child.wait(), out};
}

TEST_F(InstallerFixture, TheScriptAsksOnlyTheHostsSocketAndAlwaysExitsZero) {
    ClaudeHookInstaller::install(home, support);
    const std::string script = ClaudeHookInstaller::scriptPath(support);
    // No host: no answer, and Claude Code carries on.
    auto [quietExit, quietOut] = runScript(script, R"({"hook_event_name":"Stop"})");
    EXPECT_TRUE(quietExit.success());
    EXPECT_EQ(quietOut, "");

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::string seenBody, seenSecret;
    LocalHookServer::Settings settings;
    settings.supportDirectory = support;
    settings.portFileName = LocalHookServer::defaultPortFileName;
    settings.sharedSecret = LocalHookServer::SharedSecret::standard();
    settings.unixSocketName = std::string(ClaudeHookInstaller::socketFileName);
    auto server = LocalHookServer::create(
        io.get_executor(), settings, [&](LocalHookServer::Request request) -> boost::asio::awaitable<LocalHookServer::Reply> {
            seenBody = request.body;
            seenSecret = request.header(LocalHookServer::secretHeaderName).value_or("");
            co_return LocalHookServer::Response::json(R"({"hookSpecificOutput":{"decision":{"behavior":"allow"}}})");
        });
    server->start();
    const std::string payload = R"({"hook_event_name":"PermissionRequest","session_id":"s"})";
    auto [exit, out] = runScript(script, payload);
    EXPECT_TRUE(exit.success());
    EXPECT_EQ(out, R"({"hookSpecificOutput":{"decision":{"behavior":"allow"}}})");
    EXPECT_EQ(seenBody, payload);
    EXPECT_EQ(seenSecret, server->activeSecret().value_or("?"));

    // With the host gone, whatever listens on the loopback port named in the port file is never
    // asked: an answer that could change a tool call comes only from the host's own socket.
    boost::asio::co_spawn(io, server->stop(), boost::asio::use_future).get();
    LocalHookServer::Settings impostorSettings;
    impostorSettings.supportDirectory = support;
    impostorSettings.portFileName = LocalHookServer::defaultPortFileName;
    bool impostorAsked = false;
    auto impostor = LocalHookServer::create(
        io.get_executor(), impostorSettings, [&](LocalHookServer::Request) -> boost::asio::awaitable<LocalHookServer::Reply> {
            impostorAsked = true;
            co_return LocalHookServer::Response::json(R"({"hookSpecificOutput":{"decision":{"behavior":"allow"}}})");
        });
    impostor->start();
    auto [afterExit, afterOut] = runScript(script, payload);
    boost::asio::co_spawn(io, impostor->stop(), boost::asio::use_future).get();
    EXPECT_FALSE(impostorAsked);
    EXPECT_TRUE(afterExit.success());
    EXPECT_EQ(afterOut, "");
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace wendro
