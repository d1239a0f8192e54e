// The command that continues a phone task at the computer, and its shell line read back by a
// real shell.
#include "WendroConnectors/Acp/AcpDiscovery.hpp"
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using namespace wendro;

namespace {

TaskRecord task(TaskSource source, std::string id, std::optional<std::string> connectorId = std::nullopt) {
    TaskRecord t;
    t.source = source;
    t.id = std::move(id);
    t.projectPath = "/p";
    t.connectorId = std::move(connectorId);
    return t;
}

DesktopResume::Finders finders() {
    DesktopResume::Finders f;
    f.program = [](TaskSource source) -> std::optional<std::string> {
        if (source == TaskSource::dsh) return "/bin/dsh";
        return "/bin/" + std::string(rawValue(source));
    };
    f.sessionFile = [](TaskSource, const std::string& id) -> std::optional<std::string> {
        // Only checked ids reach the file search.
        EXPECT_TRUE(DesktopResume::isSafeSessionId(id)) << id;
        if (id == "known") return "/home/u/.pi/agent/sessions/known.jsonl";
        return std::nullopt;
    };
    return f;
}

TEST(DesktopResumeTest, EachAgentsCommandOrNone) {
    using Args = std::vector<std::string>;
    struct Case {
        TaskRecord task;
        std::optional<Args> arguments;
    };
    const std::vector<Case> cases = {
        {task(TaskSource::codex, "codex: 019a-b \n"), Args{"resume", "019a-b"}},
        {task(TaskSource::claude, "claude:5c1e"), Args{"--resume", "5c1e"}},
        {task(TaskSource::hermes, "hermes:20260101_abc"), Args{"--resume", "20260101_abc"}},
        {task(TaskSource::pi, "pi:known"), Args{"--session", "/home/u/.pi/agent/sessions/known.jsonl"}},
        {task(TaskSource::pi, "pi:unknown"), std::nullopt},
        {task(TaskSource::pi, "pi:-known"), std::nullopt},
        {task(TaskSource::pi, "pi:../known"), std::nullopt},
        {task(TaskSource::openclaw, "openclaw:main"), Args{"tui", "--session", "main"}},
        {task(TaskSource::acp, "acp:opencode:ses_1", "opencode"), Args{"--session", "ses_1"}},
        {task(TaskSource::acp, "acp:gemini:s1", "gemini"), std::nullopt},
        {task(TaskSource::acp, "acp:gemini:s1", "opencode"), std::nullopt},
        {task(TaskSource::dsh, "dsh:s1"), std::nullopt},
        {task(TaskSource::codex, "claude:x"), std::nullopt},  // not its source's prefix
        {task(TaskSource::codex, "codex:"), std::nullopt},
        {task(TaskSource::codex, "codex:  "), std::nullopt},
        {task(TaskSource::codex, "codex:--help"), std::nullopt},  // would be an option
        {task(TaskSource::claude, "claude:a;rm -rf"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto command = desktopResumeCommand(c.task, finders());
        ASSERT_EQ(command.has_value(), c.arguments.has_value()) << c.task.id;
        if (!command) continue;
        EXPECT_EQ(command->arguments, *c.arguments) << c.task.id;
        EXPECT_EQ(command->executable, "/bin/" + std::string(rawValue(c.task.source)));
        EXPECT_EQ(command->workingDirectory, "/p");
        const bool ownPath = c.task.source == TaskSource::codex || c.task.source == TaskSource::claude;
        EXPECT_EQ(command->pathDirectories.empty(), ownPath) << c.task.id;
    }

    auto inWorktree = task(TaskSource::claude, "claude:s");
    inWorktree.worktreePath = "/p/.worktrees/w";
    EXPECT_EQ(desktopResumeCommand(inWorktree, finders())->workingDirectory, "/p/.worktrees/w");

    auto none = finders();
    none.program = [](TaskSource) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_FALSE(desktopResumeCommand(task(TaskSource::codex, "codex:s"), none));
}

// HOME pointed at a fresh folder for one test.
class TemporaryHome {
public:
    TemporaryHome() {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", folder_.str().c_str(), 1);
    }
    ~TemporaryHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    std::string operator/(const std::string& relative) const { return (folder_.path() / relative).string(); }
    void file(const std::string& relative, const std::string& text, mode_t mode = 0644) const {
        testsupport::writeFile(*this / relative, text, mode);
    }

private:
    testsupport::TempFolder folder_{"wendro-resume-home"};
    std::optional<std::string> old_;
};

TEST(DesktopResumeTest, TheStandardFindersLookUnderHome) {
    TemporaryHome home;
    home.file(".local/bin/pi", "#!/bin/sh\n", 0755);
    const std::string session = home / ".pi/agent/sessions/--p--/2026-12-27T06-00-00-000Z_0199-abc.jsonl";
    home.file(".pi/agent/sessions/--p--/2026-12-27T06-00-00-000Z_0199-abc.jsonl", "{\"type\":\"session\"}\n");
    home.file(".pi/agent/sessions/--p--/2026-12-27T06-00-00-000Z_0199-abcd.jsonl", "{}\n");

    auto pi = desktopResumeCommand(task(TaskSource::pi, "pi:0199-abc"));
    ASSERT_TRUE(pi);
    EXPECT_EQ(pi->executable, home / ".local/bin/pi");
    EXPECT_EQ(pi->arguments, (std::vector<std::string>{"--session", session}));
    EXPECT_EQ(pi->pathDirectories.front(), home / ".local/bin");
    EXPECT_FALSE(desktopResumeCommand(task(TaskSource::pi, "pi:0199")));  // no file of that id
    EXPECT_FALSE(desktopResumeCommand(task(TaskSource::pi, "pi:-0199-abc")));

    // OpenCode's own folder is searched after the fixed folders: with a program in both, every
    // lookup of the host (discovery, the installation check, the resume command) takes the
    // same one, from ~/.local/bin.
    const auto opencode = task(TaskSource::acp, "acp:opencode:ses_1", "opencode");
    home.file(".opencode/bin/opencode", "#!/bin/sh\n", 0755);
    if (!AgentBinary::locate("opencode", {})) {  // the machine has none of its own
        EXPECT_EQ(desktopResumeCommand(opencode)->executable, home / ".opencode/bin/opencode");
        EXPECT_EQ(AcpDiscovery::locateExecutable("opencode"), home / ".opencode/bin/opencode");
    }
    home.file(".local/bin/opencode", "#!/bin/sh\n", 0755);
    EXPECT_EQ(desktopResumeCommand(opencode)->executable, home / ".local/bin/opencode");
    EXPECT_EQ(AcpDiscovery::locateExecutable("opencode"), home / ".local/bin/opencode");
    EXPECT_EQ(OpenCodeSessionReader::locateExecutable(), home / ".local/bin/opencode");
}

TEST(DesktopResumeTest, TheShellLineReadsBackAsTheSameWords) {
    DesktopResumeCommand hermes{"/usr/bin/hermes", {"--resume", "s1"}, "/p", {"/usr/bin"}};
    EXPECT_EQ(hermes.shellLine(), "cd '/p' && PATH='/usr/bin':\"$PATH\" '/usr/bin/hermes' '--resume' 's1'");

    // A real shell gets back the folder and every word, apostrophes, blanks, $ and \ included.
    testsupport::TempFolder folder{"wendro-resume"};
    const auto odd = folder.path() / "it's a $HOME \\ folder";
    std::filesystem::create_directories(odd);
    const std::string printer = (folder.path() / "print").string();
    testsupport::writeScript(printer, "pwd\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done");
    DesktopResumeCommand command{printer, {"--session", "a'b c$d"}, odd.string(), {folder.str()}};
    const std::string script = (folder.path() / "line.sh").string();
    std::ofstream(script) << command.shellLine() << "\n";
    FILE* out = ::popen(("/bin/sh " + script).c_str(), "r");
    ASSERT_TRUE(out);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
    EXPECT_EQ(text, odd.string() + "\n--session\na'b c$d\n");
}

}  // namespace
