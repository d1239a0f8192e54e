#include "WendroHostKit/CLI/CommandOptions.hpp"

#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace wendro {
namespace {

using namespace hostkittest;

// Every file under a folder with its kind, size and modification time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        files[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return files;
}

// Each command with --help, -h and an option it does not have, run from a copy of the program
// installed where `uninstall` would delete it, with every system tool it could start faked.
TEST(CommandOptionsTest, EveryCommandChecksItsOptionsBeforeDoingAnything) {
    TemporaryHome root;
    const fs::path home = root.root / "home";
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path program = home / ".local/bin/wendro";
    fs::create_directories(program.parent_path());
    std::error_code linkError;
    fs::create_hard_link(WENDRO_EXECUTABLE, program, linkError);
    if (linkError) fs::copy_file(WENDRO_EXECUTABLE, program);
    FakePrograms fakes{root.root};
    for (const char* tool : {"systemctl", "loginctl", "journalctl", "tail", "tar", "curl"}) fakes.add(tool, "exit 0");
    const std::map<std::string, std::string> environment{{"HOME", home.string()},
                                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                                         {"PATH", fakes.folder.string() + ":/usr/bin:/bin"},
                                                         {"USER", "tester"}};

    for (const CommandSpec& spec : commandSpecs()) {
        const std::string word(spec.word);
        const std::string help = word == "help" ? std::string(HostCLI::usageText()) : spec.helpText();
        for (const std::string option : {"--help", "-h", "--bogus"}) {
            SCOPED_TRACE(word + " " + option);
            const auto before = snapshot(home);
            const auto run = runWendro({word, option}, environment, root.root, program.string());
            if (option != "--bogus") {
                EXPECT_EQ(run.exit, (ProcessExit{true, 0}));
                EXPECT_EQ(run.out, help);
                EXPECT_EQ(run.err, "");
            } else if (!spec.available) {
                EXPECT_EQ(run.exit, (ProcessExit{true, 1}));
                EXPECT_EQ(run.err, "wendro：这个版本还没有 wendro " + word + " 命令（wendro help 列出有的命令）\n");
            } else {
                EXPECT_EQ(run.exit, (ProcessExit{true, 2}));
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err,
                          "wendro：wendro " + word + " 没有 --bogus 这个选项\n用法：" + std::string(spec.usage) + "\n");
            }
            EXPECT_EQ(snapshot(home), before) << "nothing changes, no daemon starts, the program stays";
            EXPECT_EQ(fakes.calls(), std::vector<std::string>{}) << "no system tool runs";
        }
    }
    EXPECT_TRUE(fs::exists(program));
}

TEST(CommandOptionsTest, HelpWinsAndEveryOtherMisfitIsAUsageError) {
    const CommandSpec& daemon = *findCommandSpec("daemon");
    const CommandSpec& up = *findCommandSpec("up");
    const CommandSpec& relay = *findCommandSpec("relay");
    using Words = std::vector<std::string>;
    auto parse = [](const CommandSpec& spec, const Words& words) { return CommandOptions::parse(spec, words); };

    EXPECT_TRUE(parse(up, {"--bogus", "extra", "-h"}).help);
    EXPECT_EQ(parse(up, {"now"}).usageError, "wendro up 不接受参数 now\n用法：wendro up [--no-pair]");
    EXPECT_EQ(parse(daemon, {"--env"}).usageError,
              "--env 后面少了它的值\n用法：wendro daemon [--background] [--env NAME=VALUE]…");
    EXPECT_EQ(parse(daemon, {"--env", "--background"}).usageError,
              "--env 后面少了它的值\n用法：wendro daemon [--background] [--env NAME=VALUE]…");
    const auto relayed = parse(relay, {"prod", "--unpair"});
    EXPECT_FALSE(relayed.usageError);
    EXPECT_EQ(relayed.arguments, Words{"prod"});
    EXPECT_TRUE(relayed.has("--unpair"));
    EXPECT_EQ(parse(*findCommandSpec("agents"), {"enable", "--all"}).usageError,
              "wendro agents 没有 --all 这个选项\n用法：wendro agents [enable|disable <kind>]");
    EXPECT_FALSE(parse(*findCommandSpec("logs"), {"-f"}).usageError);
    EXPECT_FALSE(parse(*findCommandSpec("logs"), {"--follow"}).usageError);
}

}  // namespace
}  // namespace wendro
