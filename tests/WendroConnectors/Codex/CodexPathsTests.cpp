#include "WendroConnectors/Codex/CodexPaths.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

namespace fs = std::filesystem;

// The real file system with a home folder of the test's own.
struct HomeIn final : FileSystemAccess {
    std::string home;
    explicit HomeIn(std::string folder) : home(std::move(folder)) {}
    std::string homeDirectory() const override { return home; }
};

void makeExecutable(const fs::path& path) { testsupport::writeScript(path, ""); }

class CodexPathsTest : public ::testing::Test {
protected:
    testsupport::TempFolder home{"codex-paths"};
    HomeIn access{home.str()};
    fs::path scope = home / "lib/node_modules/@openai";
    fs::path launcher = scope / "codex/bin/codex.js";
    fs::path link = home / ".local/bin/codex";

    void SetUp() override {
        makeExecutable(launcher);
        fs::create_directories(link.parent_path());
        fs::create_symlink(launcher, link);
    }
};

TEST_F(CodexPathsTest, AnNpmLauncherLeadsToItsNativeBinary) {
    EXPECT_EQ(CodexPaths::findExecutable(access), link.string()) << "no native binary: the launcher as found";

    const std::string triple = "vendor/x86_64-unknown-linux-musl";
    const fs::path beside = scope / "codex-linux-x64" / triple / "bin/codex";
    makeExecutable(beside);
    EXPECT_EQ(CodexPaths::findExecutable(access), beside.string()) << "the layout current npm installs use";

    const fs::path olderInside = scope / "codex/node_modules/@openai/codex-linux-x64" / triple / "codex/codex";
    makeExecutable(olderInside);
    EXPECT_EQ(CodexPaths::findExecutable(access), olderInside.string()) << "the nested platform package first";

    const fs::path bundled = scope / "codex" / triple / "codex/codex";
    EXPECT_EQ(CodexPaths::nativeBinary((scope / "codex").string(), access), olderInside.string());
    fs::remove(olderInside);
    fs::remove(beside);
    makeExecutable(bundled);
    EXPECT_EQ(CodexPaths::nativeBinary((scope / "codex").string(), access), bundled.string());
}

TEST_F(CodexPathsTest, ANativeExecutableIsTakenAsFound) {
    fs::remove(link);
    makeExecutable(link);
    EXPECT_EQ(CodexPaths::findExecutable(access), link.string());
}

TEST(CodexPathsDatabases, TheHighestGenerationWins) {
    testsupport::TempFolder home{"codex-home"};
    for (const char* name :
         {"state_4.sqlite", "state_12.sqlite", "state_99.sqlite-wal", "state_.sqlite", "state_x.sqlite", "stateX_100.sqlite",
          "state_+7.sqlite", "thread_history_2.sqlite", "state_99999999999999999999.sqlite"}) {
        std::ofstream(home / name) << "";
    }
    CodexPaths paths(home.str());
    EXPECT_EQ(paths.stateDatabase(), (home / "state_12.sqlite").string());
    EXPECT_EQ(paths.threadHistoryDatabase(), (home / "thread_history_2.sqlite").string());
    EXPECT_EQ(CodexPaths(home.str() + "/missing").stateDatabase(), std::nullopt);
}

}  // namespace
}  // namespace wendro
