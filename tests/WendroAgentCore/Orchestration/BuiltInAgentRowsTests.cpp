// The six built-in agents as the phone's snapshot and `wendro status` show them, found by the
// standard lookups in a temporary home; the machine's own installs stay out of view.
#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace wendro {
namespace {

namespace fs = std::filesystem;

// The file system as the lookups see it: only what lies under the temporary home exists.
class HomeOnly final : public FileSystemAccess {
public:
    explicit HomeOnly(std::string home) : home_(std::move(home)) {}
    bool isExecutableFile(const std::string& path) const override {
        return inside(path) && FileSystemAccess::isExecutableFile(path);
    }
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) const override {
        if (!inside(path)) return std::nullopt;
        return FileSystemAccess::contentsOfDirectory(path);
    }
    std::string homeDirectory() const override { return home_; }

private:
    bool inside(const std::string& path) const { return path.starts_with(home_ + "/"); }
    std::string home_;
};

struct Row {
    std::string kind;
    bool available;
    bool canStartTask;
    std::string summary;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.kind << " available=" << row.available << " canStartTask=" << row.canStartTask << " \"" << row.summary
               << "\"";
}

class BuiltInAgentRows : public ::testing::Test {
protected:
    // The snapshot's rows for this home, with the connectors a build has.
    std::vector<Row> rows(const ConnectorSlots& slots = {}, const std::map<ConnectorKind, bool>& switches = {}) {
        HomeOnly view(home.str());
        ConnectorRegistry registry(connectorDescriptors(slots, AgentPresence::Context{&view}), switches, {},
                                   ConnectorRegistry::Probing::later);
        registry.refreshProbes();
        std::vector<Row> out;
        for (const ConnectorInfo& info : registry.connectorInfos({}))
            out.push_back({std::string(rawValue(info.kind)), info.available, info.canStartTask.value_or(true),
                           connectorSummaryText(info)});
        return out;
    }
    void executable(const std::string& name) { testsupport::writeScript(home / ".local/bin" / name, ""); }
    void file(const std::string& relative) {
        fs::create_directories((home / relative).parent_path());
        std::ofstream(home / relative) << "x";
    }
    std::string at(const std::string& relative) const { return (home / relative).string(); }

    testsupport::TempFolder home{"wendro-agents-home"};
};

TEST_F(BuiltInAgentRows, AHomeWithoutAgentsShowsCodexAndClaudeAsMissing) {
    EXPECT_EQ(rows(), (std::vector<Row>{
                          {"codex", false, false, "本机未检测到 Codex：" + at(".codex")},
                          {"claude", false, false, "本机未检测到 Claude Code"},
                      }));
}

TEST_F(BuiltInAgentRows, EachAgentsProgramMakesItsRowAvailable) {
    for (const char* name : {"codex", "claude", "hermes", "pi", "openclaw", "dsh"}) executable(name);
    EXPECT_EQ(rows(), (std::vector<Row>{
                          // Codex installed and never run: no data yet, which is no fault.
                          {"codex", true, false, "可用 · 0 个任务"},
                          {"claude", true, false, "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装） · 0 个任务"},
                          {"hermes", true, false, "可用 · 0 个任务"},
                          {"pi", true, false, "可用 · 0 个任务"},
                          {"openclaw", true, false, "已停用"},  // off until the user turns it on
                          {"dsh", true, false, "可用 · 0 个任务"},
                      }));

    // With the agents' own files as well (Codex's history comes with its first turn); a connector
    // in the build lets its row start tasks.
    file(".codex/state_5.sqlite");
    file(".hermes/state.db");
    file(".openclaw/openclaw.json");
    ConnectorSlots slots;
    slots.agents.push_back(AgentSlot{.kind = ConnectorKind::codex, .make = [](const ConnectorParts&, ConnectorContext) {
                                         return std::shared_ptr<AgentConnection>();
                                     }});
    const auto withCodex = rows(slots, {{ConnectorKind::openclaw, true}});
    ASSERT_EQ(withCodex.size(), 6u);
    EXPECT_EQ(withCodex[0], (Row{"codex", true, true, "可用 · 0 个任务"}));
    EXPECT_EQ(withCodex[2], (Row{"hermes", true, false, "可用 · 0 个任务"}));
    EXPECT_EQ(withCodex[4], (Row{"openclaw", true, false, "可用 · 0 个任务"}));
}

TEST_F(BuiltInAgentRows, AgentFilesWithoutTheirProgramsAreReadOnly) {
    file(".codex/state_1.sqlite");
    file(".codex/thread_history_1.sqlite");
    file(".hermes/state.db");
    fs::create_directories(home / ".pi/agent");
    fs::create_directories(home / ".openclaw");
    fs::create_directories(home / ".dsh/sessions");
    fs::create_directories(home / ".claude");  // no hooks installed: Claude Code stays missing
    EXPECT_EQ(rows({}, {{ConnectorKind::openclaw, true}}),
              (std::vector<Row>{
                  {"codex", true, false, "未找到 codex 可执行文件，只能只读展示 · 0 个任务"},
                  {"claude", false, false, "本机未检测到 Claude Code"},
                  {"hermes", true, false, "未找到 hermes 可执行文件，只能只读展示 · 0 个任务"},
                  {"pi", true, false, "未找到 pi 可执行文件，只能只读展示 · 0 个任务"},
                  {"openclaw", true, false, "未找到 OpenClaw 配置：" + at(".openclaw/openclaw.json") + " · 0 个任务"},
                  {"dsh", true, false, "没找到 dsh 可执行文件，只能看电脑上的会话 · 0 个任务"},
              }));

    // A connector in the build does not make a row without its program start tasks.
    ConnectorSlots slots;
    slots.agents.push_back(AgentSlot{.kind = ConnectorKind::codex, .make = [](const ConnectorParts&, ConnectorContext) {
                                         return std::shared_ptr<AgentConnection>();
                                     }});
    EXPECT_EQ(rows(slots)[0], (Row{"codex", true, false, "未找到 codex 可执行文件，只能只读展示 · 0 个任务"}));

    // Except OpenClaw's: its tasks go to a gateway, which need not be on this PATH.
    slots.agents.push_back(AgentSlot{.kind = ConnectorKind::openclaw, .make = [](const ConnectorParts&, ConnectorContext) {
                                         return std::shared_ptr<AgentConnection>();
                                     }});
    EXPECT_EQ(rows(slots, {{ConnectorKind::openclaw, true}})[4],
              (Row{"openclaw", true, true, "未找到 OpenClaw 配置：" + at(".openclaw/openclaw.json") + " · 0 个任务"}));
}

}  // namespace
}  // namespace wendro
