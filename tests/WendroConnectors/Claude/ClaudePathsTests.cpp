#include "WendroConnectors/Claude/ClaudePaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

namespace wendro {
namespace {

using namespace claudetest;

// Writes to a pipe whose reader is gone must fail with EPIPE, as in the daemon, not end the test.
const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct FakeFiles : FileSystemAccess {
    std::string home;
    std::set<std::string> executables;
    bool isExecutableFile(const std::string& path) const override { return executables.contains(path); }
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string&) const override { return std::nullopt; }
    std::string homeDirectory() const override { return home; }
};

TEST(ClaudePaths, HomeFollowsAnAbsoluteConfigDir) {
    const char* saved = std::getenv("CLAUDE_CONFIG_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("CLAUDE_CONFIG_DIR", "/opt/claude-home", 1);
    EXPECT_EQ(ClaudePaths::defaultClaudeHome(), "/opt/claude-home");
    for (const char* ignored : {"relative/dir", ""}) {
        ::setenv("CLAUDE_CONFIG_DIR", ignored, 1);
        EXPECT_EQ(ClaudePaths::defaultClaudeHome(), PlatformPath::join(PlatformPath::homeDirectory(), ".claude"));
    }
    if (saved) ::setenv("CLAUDE_CONFIG_DIR", keep.c_str(), 1);
    else ::unsetenv("CLAUDE_CONFIG_DIR");
    ClaudePaths paths("/h");
    EXPECT_EQ(paths.settingsBackupFile(), "/h/settings.json.wendro.bak");
    EXPECT_EQ(paths.projectsDirectory(), "/h/projects");
    EXPECT_TRUE(paths.desktopSessionsDirectories.empty());
    EXPECT_EQ(ClaudePaths("/h", std::vector<std::string>{"/d"}).desktopSessionsDirectories, std::vector<std::string>{"/d"});
}

TEST(ClaudePaths, ExecutableLookupOrder) {
    FakeFiles files;
    files.home = "/home/u";
    EXPECT_FALSE(ClaudePaths::findExecutable(files));
    files.executables = {"/usr/bin/claude", "/home/u/.local/bin/claude"};
    EXPECT_EQ(ClaudePaths::findExecutable(files), "/home/u/.local/bin/claude");
    files.executables = {"/usr/bin/claude"};
    EXPECT_EQ(ClaudePaths::findExecutable(files), "/usr/bin/claude");
    files.executables = {"/home/u/.bun/bin/claude"};
    EXPECT_EQ(ClaudePaths::findExecutable(files), "/home/u/.bun/bin/claude");
}

}  // namespace
}  // namespace wendro
