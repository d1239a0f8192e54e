#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace wendro {
namespace {

namespace fs = std::filesystem;

// The real file system below a temporary home; optionally pretends that
// /usr/bin holds the agent, since tests do not write there.
class TempHomeAccess : public FileSystemAccess {
public:
    explicit TempHomeAccess(std::string home) : home_(std::move(home)) {}
    std::string homeDirectory() const override { return home_; }
    bool isExecutableFile(const std::string& path) const override {
        return path == fakeSystemBinary || FileSystemAccess::isExecutableFile(path);
    }
    std::string fakeSystemBinary;

private:
    std::string home_;
};

// This process's PATH for one test; the old one comes back after it.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        set(value);
    }
    ~ScopedPath() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    void set(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

private:
    std::optional<std::string> old_;
};

class AgentBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto v : {"v9.11.2", "v18.20.4", "v20.1.0"})
            fs::create_directories(home / (".nvm/versions/node/" + std::string(v) + "/bin"));
        fs::create_directories(home.str() + "/.local/bin");
        fs::create_directories(home.str() + "/extra");
    }
    void executable(const std::string& path, unsigned mode = 0755) { test::writeFile(path, "#!/bin/sh\n", mode); }

    testsupport::TempFolder home;
    TempHomeAccess access{home.str()};
    const std::string name = "wendro-test-agent";
};

TEST_F(AgentBinaryTest, NvmFoldersHighestVersionFirst) {
    fs::create_directories(home.str() + "/.nvm/versions/node/system");
    EXPECT_EQ(AgentBinary::nvmBinDirectories(access),
              (std::vector<std::string>{
                  home.str() + "/.nvm/versions/node/v20.1.0/bin", home.str() + "/.nvm/versions/node/v18.20.4/bin",
                  home.str() + "/.nvm/versions/node/v9.11.2/bin", home.str() + "/.nvm/versions/node/system/bin"}));
    TempHomeAccess noNvm(home.str() + "/nowhere");
    EXPECT_TRUE(AgentBinary::nvmBinDirectories(noNvm).empty());
}

TEST_F(AgentBinaryTest, SearchOrderFixedFoldersThenExtraThenNvm) {
    executable(home.str() + "/.nvm/versions/node/v18.20.4/bin/" + name);
    executable(home.str() + "/.nvm/versions/node/v20.1.0/bin/" + name);
    EXPECT_EQ(AgentBinary::locate(name, {}, access), home.str() + "/.nvm/versions/node/v20.1.0/bin/" + name);

    executable(home.str() + "/extra/" + name);
    EXPECT_EQ(AgentBinary::locate(name, {"~/missing", "~/extra"}, access), home.str() + "/extra/" + name);

    access.fakeSystemBinary = "/usr/bin/" + name;
    EXPECT_EQ(AgentBinary::locate(name, {"~/extra"}, access), "/usr/bin/" + name);

    executable(home.str() + "/.local/bin/" + name);
    EXPECT_EQ(AgentBinary::locate(name, {"~/extra"}, access), home.str() + "/.local/bin/" + name);
    EXPECT_EQ(AgentBinary::locate("no-such-agent", {"~/extra"}, access), std::nullopt);
}

// A user's own install folders (an npm prefix, pnpm, asdf shims) reach the daemon only through
// its PATH; they come after every fixed folder, so those still win.
TEST_F(AgentBinaryTest, PathFoldersComeLast) {
    fs::create_directories(home.str() + "/.npm/bin");
    fs::create_directories(home.str() + "/shims");
    executable(home.str() + "/.npm/bin/" + name);
    executable(home.str() + "/shims/" + name);
    ScopedPath path("relative/bin::" + home.str() + "/.npm/bin:" + home.str() + "/shims");
    EXPECT_EQ(AgentBinary::locate(name, {"~/extra"}, access), home.str() + "/.npm/bin/" + name);
    path.set(home.str() + "/shims:" + home.str() + "/.npm/bin");
    EXPECT_EQ(AgentBinary::locate(name, {}, access), home.str() + "/shims/" + name);

    executable(home.str() + "/.nvm/versions/node/v9.11.2/bin/" + name);
    EXPECT_EQ(AgentBinary::locate(name, {}, access), home.str() + "/.nvm/versions/node/v9.11.2/bin/" + name);
    executable(home.str() + "/.local/bin/" + name);
    EXPECT_EQ(AgentBinary::locate(name, {}, access), home.str() + "/.local/bin/" + name);

    // A relative entry would make the answer depend on the folder the daemon runs in.
    fs::create_directories(home.str() + "/relative/bin");
    executable(home.str() + "/relative/bin/other-agent");
    path.set("relative/bin");
    const auto before = fs::current_path();
    fs::current_path(home.path());
    const auto relative = AgentBinary::locate("other-agent", {}, access);
    fs::current_path(before);
    EXPECT_EQ(relative, std::nullopt);
}

TEST_F(AgentBinaryTest, SkipsFilesWithoutExecutePermissionAndFolders) {
    executable(home.str() + "/.local/bin/" + name, 0644);
    fs::create_directories(home / ("extra/" + name));  // a folder of that name
    executable(home.str() + "/.nvm/versions/node/v9.11.2/bin/" + name);
    EXPECT_EQ(AgentBinary::locate(name, {"~/extra"}, access), home.str() + "/.nvm/versions/node/v9.11.2/bin/" + name);
}

TEST_F(AgentBinaryTest, SymlinkedExecutableBringsBothFolders) {
    fs::create_directories(home.str() + "/opt/agent/bin");
    executable(home.str() + "/opt/agent/bin/" + name);
    fs::create_symlink("../../opt/agent/bin/" + name, home / (".local/bin/" + name));
    const std::string found = *AgentBinary::locate(name, {}, access);
    EXPECT_EQ(found, home.str() + "/.local/bin/" + name);
    const std::string linkFolder = home.str() + "/.local/bin";
    const std::string realFolder = *PlatformPath::realPath(home.str() + "/opt/agent/bin");
    EXPECT_EQ(AgentBinary::executableDirectories(found), (std::vector<std::string>{linkFolder, realFolder}));
    auto env = AgentBinary::launchEnvironment(found, {}, {{"PATH", "/bin:" + realFolder}});
    EXPECT_EQ(env["PATH"], linkFolder + ":" + realFolder + ":/bin");
}

TEST_F(AgentBinaryTest, LaunchEnvironmentPath) {
    const std::string exe = home.str() + "/.local/bin/" + name;
    executable(exe);
    const std::string folder = home.str() + "/.local/bin";
    using Env = AgentBinary::Environment;
    struct Case {
        Env base, overrides;
        std::string path;
    };
    const Case cases[] = {
        {{{"HOME", "/h"}}, {}, folder + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {{{"PATH", "/a:" + folder + "::/a:" + folder}}, {}, folder + ":/a:/a"},
        {{{"PATH", ""}}, {}, folder},
        {{{"PATH", "/a"}}, {{"PATH", "/only"}}, "/only"},
    };
    for (const auto& c : cases) {
        auto env = AgentBinary::launchEnvironment(exe, c.overrides, c.base);
        EXPECT_EQ(env["PATH"], c.path);
    }
    auto env = AgentBinary::launchEnvironment(exe, {{"HOME", "/o"}, {"X", "1"}}, {{"HOME", "/h"}, {"Y", "2"}});
    EXPECT_EQ(env, (Env{{"HOME", "/o"}, {"PATH", folder + ":/usr/bin:/bin:/usr/sbin:/sbin"}, {"X", "1"}, {"Y", "2"}}));
}

}  // namespace
}  // namespace wendro
