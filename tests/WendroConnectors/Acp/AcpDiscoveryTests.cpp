// Agent discovery over a real manifest folder and a lookup that knows a few programs, and the
// built-in table of agent programs.
#include "WendroConnectors/Acp/AcpDiscovery.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace wendro;

namespace {

class AcpDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(agents);
        tool = (folder / "bin/tool").string();
        executable(tool);
    }
    void write(const std::string& name, const std::string& text) { testsupport::writeFile(agents / name, text); }
    static void executable(const std::string& path) { testsupport::writeScript(path, ""); }
    AcpDiscoveryResult discover(const std::vector<AcpRegistryEntry>& entries = {}) {
        return AcpDiscovery::discover(agents, entries, lookup);
    }
    std::string file(const std::string& name) const { return (agents / name).string(); }

    testsupport::TempFolder folder{"wendro-discovery"};
    std::filesystem::path agents = folder.path() / "agents";
    std::string tool;
    std::map<std::string, std::string> programs;
    AcpDiscovery::Lookup lookup = [this](const std::string& name) -> std::optional<std::string> {
        auto found = programs.find(name);
        if (found == programs.end()) return std::nullopt;
        return found->second;
    };
};

TEST_F(AcpDiscoveryTest, EachManifestRuleHasItsReason) {
    programs["tool"] = tool;
    struct Case {
        std::string file, text, reason;
    };
    const std::string longId(33, 'a');
    const std::vector<Case> cases = {
        {"bad.json", "{", "不是合法的清单 JSON（至少要有 id 和 name）"},
        {"noname.json", R"({"id":"noname"})", "不是合法的清单 JSON（至少要有 id 和 name）"},
        {"args.json", R"({"id":"args","name":"A","args":"--acp"})", "不是合法的清单 JSON（至少要有 id 和 name）"},
        {"env.json", R"({"id":"env","name":"A","env":{"K":1}})", "不是合法的清单 JSON（至少要有 id 和 name）"},
        {"list.json", R"([1])", "不是合法的清单 JSON（至少要有 id 和 name）"},
        {longId + ".json", R"({"id":")" + longId + R"(","name":"A"})", "id 只能用小写字母、数字和 -，最多 32 个字符"},
        {"under_score.json", R"({"id":"under_score","name":"A"})", "id 只能用小写字母、数字和 -，最多 32 个字符"},
        {"upper.json", R"({"id":"Upper","name":"A"})", "id 只能用小写字母、数字和 -，最多 32 个字符"},
        {"Foo.json", R"({"id":"foo","name":"A"})", "文件名必须是 foo.json"},
        {"blank.json", R"({"id":"blank","name":" \n\u3000"})", "name 不能为空"},
        {"missing.json", R"({"id":"missing","name":"A","command":"/nowhere/agent"})",
         "command 指向的文件不存在或不可执行：/nowhere/agent"},
        {"unknown.json", R"({"id":"unknown","name":"A","command":" nosuch "})", "找不到 command：nosuch"},
        {"codex.json", R"({"id":"codex","name":"A"})", "id「codex」已被 Wendro 内置的 agent 占用，换一个"},
        {"claude-acp.json", R"({"id":"claude-acp","name":"A"})", "id「claude-acp」已被 Wendro 内置的 agent 占用，换一个"},
        {"opencode.json", R"({"id":"opencode","name":"A"})", "id「opencode」已被 Wendro 内置的 agent 占用，换一个"},
    };
    for (const auto& c : cases) write(c.file, c.text);
    std::filesystem::create_directories(agents / "folder.json");
    std::filesystem::create_directories(agents / "sub");
    write("notes.txt", "x");
    write("shout.JSON", R"({"id":"shout","name":"A"})");

    auto result = discover();
    EXPECT_TRUE(result.agents.empty());
    std::map<std::string, std::string> reasons;
    for (const auto& p : result.problems) reasons[p.file] = p.reason;
    EXPECT_EQ(reasons.size(), cases.size() + 1);
    for (const auto& c : cases) EXPECT_EQ(reasons[file(c.file)], c.reason) << c.file;
    EXPECT_EQ(reasons[file("folder.json")], "读不了这个文件");
    // In the order of the file names.
    for (std::size_t i = 1; i < result.problems.size(); ++i) EXPECT_LT(result.problems[i - 1].file, result.problems[i].file);
}

TEST_F(AcpDiscoveryTest, AManifestBecomesASpecAndOverridesTheRegistryRowOfItsId) {
    programs["tool"] = tool;
    programs["gemini"] = tool;
    const std::string name50(50, 'n');
    write("gemini.json",
          R"({"id":"gemini","name":"  My Gemini  ","command":" tool ","args":["--acp"],"env":{"K":"V"},"other":1})");
    write("plain.json", R"({"id":"plain","name":")" + name50 + R"(","command":"   ","args":null})");
    write("path.json", R"({"id":"path","name":"Path","command":")" + tool + R"("})");
    auto result = discover({AcpRegistryEntry::make("gemini", "Gemini CLI", {"gemini"}, {"--acp"}, std::nullopt, std::nullopt)});
    ASSERT_EQ(result.agents.size(), 3u);
    EXPECT_TRUE(result.problems.empty());
    std::map<std::string, AcpAgentSpec> byId;
    for (const auto& a : result.agents) byId[a.id] = a;
    EXPECT_EQ(byId["gemini"],
              (AcpAgentSpec{"gemini", "My Gemini", tool, {"--acp"}, {{"K", "V"}}, AcpAgentSpec::Origin::manifest, true}));
    EXPECT_EQ(byId["plain"],
              (AcpAgentSpec{"plain", std::string(40, 'n'), std::nullopt, {}, {}, AcpAgentSpec::Origin::manifest, true}));
    EXPECT_EQ(byId["path"].executable, tool);
}

TEST_F(AcpDiscoveryTest, AgentsAreOrderedByNameWithDigitRunsByValueAndCaseIgnored) {
    write("b.json", R"({"id":"b","name":"Agent 10"})");
    write("a.json", R"({"id":"a","name":"agent 9"})");
    write("d.json", R"({"id":"d","name":"Zed"})");
    write("c.json", R"({"id":"c","name":"zed"})");
    auto result = discover();
    std::vector<std::string> ids;
    for (const auto& a : result.agents) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(AcpDiscoveryTest, RegistryRowsAreOfferedWhenTheirProgramIsInstalledByTheirPackage) {
    // gemini through a link into its npm package; a stand-alone "cline" elsewhere is another tool.
    const auto package = folder.path() / "lib/node_modules/@google/gemini-cli/dist/index.js";
    executable(package.string());
    const auto link = folder.path() / "bin/gemini";
    std::filesystem::create_symlink(package, link);
    programs["gemini"] = link.string();
    programs["cline"] = tool;
    programs["opencode"] = tool;
    programs["cbc"] = tool;               // the second name of a row without a package
    std::filesystem::remove_all(agents);  // a missing folder is no problem

    auto result = discover(AcpRegistrySnapshot::entries());
    EXPECT_TRUE(result.problems.empty());
    std::map<std::string, AcpAgentSpec> byId;
    for (const auto& a : result.agents) byId[a.id] = a;
    EXPECT_EQ(byId.size(), 2u);
    EXPECT_EQ(byId["gemini"],
              (AcpAgentSpec{"gemini", "Gemini CLI", link.string(), {"--acp"}, {}, AcpAgentSpec::Origin::registry, true}));
    EXPECT_EQ(byId["opencode"], (AcpAgentSpec{"opencode", "OpenCode", tool, {"acp"}, {}, AcpAgentSpec::Origin::builtin, true}));
    EXPECT_FALSE(byId.count("cline"));           // npm package cline, found outside it
    EXPECT_FALSE(byId.count("codebuddy-code"));  // its package is named, and cbc is not in it

    // A reserved id in a row is never offered.
    programs["codex"] = tool;
    auto reserved = discover({AcpRegistryEntry::make("codex", "Codex", {"codex"}, {}, std::nullopt, std::nullopt)});
    EXPECT_TRUE(reserved.agents.empty());
    EXPECT_TRUE(reserved.problems.empty());
}

TEST(AcpRegistrySnapshotTest, ThirtyEightRowsAscendingWithValidFreeIds) {
    const auto& rows = AcpRegistrySnapshot::entries();
    ASSERT_EQ(rows.size(), 38u);
    EXPECT_EQ(&rows, &AcpRegistrySnapshot::entries());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(rows[i - 1].id, rows[i].id);
        }
        EXPECT_FALSE(AcpDiscovery::reservedIds().count(rows[i].id)) << rows[i].id;
        EXPECT_TRUE(rows[i].defaultEnabled);
        EXPECT_FALSE(rows[i].binaries.empty());
    }
    EXPECT_EQ(rows[15].id, "factory-droid");
    EXPECT_EQ(rows[15].args, (std::vector<std::string>{"exec", "--output-format", "acp-daemon"}));
    EXPECT_EQ(rows[31].id, "opencode");
    EXPECT_EQ(rows[34].npmPackage, "@qwen-code/qwen-code");
}

TEST(AcpRegistryEntryTest, OnlyAnHttpsWebsiteIsKept) {
    auto row = [](std::optional<std::string> site) {
        return AcpRegistryEntry::make("x", "X", {"x"}, {}, std::nullopt, std::move(site)).website;
    };
    EXPECT_EQ(row("https://example.com/agent"), "https://example.com/agent");
    EXPECT_EQ(row("http://example.com"), std::nullopt);
    EXPECT_EQ(row("not a url"), std::nullopt);
    EXPECT_EQ(row(std::nullopt), std::nullopt);
}

}  // namespace
