// A phone task's prompt never shows on a command line, for any agent: every local user can read
// the arguments of every process (`ps`, /proc/<pid>/cmdline) for as long as it runs. The real
// daemon runs each agent (the real claude, codex, opencode and pi of tests/agents, the stand-ins
// for hermes and dsh, an ACP agent) with its turn held open, while every process it started is read.
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroConnectors/Pi/PiTestSupport.hpp"
#include "WendroHostKit/Daemon/ClaudeDaemonOptions.hpp"
#include "WendroHostKit/Daemon/DshDaemonOptions.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/FakeChatAPI.hpp"
#include "Support/FakeResponsesAPI.hpp"
#include "Support/ProcessTable.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

constexpr const char* secret = "the secret plan 7f3a";

// One agent: the machine it needs (with its fake model, kept alive by `peers`), the startTask it
// gets, and a piece of the command line of its own process, so the table is read while it runs.
struct Agent {
    std::string name;
    std::function<DaemonHarness::Options(std::vector<std::shared_ptr<void>>& peers)> machine;
    json start;  // source, connectorId; projectPath and prompt are added
    std::string prompt;
    std::string process;
};

std::string exampleAcpAgent() {
    return std::string(WENDRO_SOURCE_DIR) + "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
}

DaemonHarness::Options withProject(DaemonHarness::Options options) {
    options.files["home/project/README"] = "the project\n";
    if (!options.environment.contains("PATH")) options.environment["PATH"] = "/usr/bin:/bin";
    return options;
}

std::vector<Agent> agents() {
    const std::string held = std::string("[hold] ") + secret;
    return {
        {"claude",
         [](auto& peers) {
             auto api = std::make_shared<claudetest::FakeMessagesAPI>();
             peers.push_back(api);
             return claudeDaemonOptions(*api);
         },
         {{"source", "claude"}},
         held,
         "stream-json"},
        {"codex",
         [](auto& peers) {
             auto model = std::make_shared<testsupport::FakeResponsesAPI>();
             peers.push_back(model);
             DaemonHarness::Options options;
             options.environment["FAKE_API_KEY"] = "fake";
             options.files["home/.codex/config.toml"] = model->codexConfig();
             options.links["home/.local/bin/codex"] = std::string(WENDRO_SOURCE_DIR) +
                                                      "/tests/agents/node_modules/@openai/codex/bin/codex.js";
             return withProject(options);
         },
         {{"source", "codex"}},
         held,
         "app-server"},
        {"opencode",
         [](auto& peers) {
             auto api = std::make_shared<testsupport::FakeChatAPI>();
             peers.push_back(api);
             DaemonHarness::Options options;
             for (const auto& [key, value] : testsupport::openCodeEnvironment("", *api))
                 if (!key.starts_with("XDG_") && key != "HOME") options.environment[key] = value;
             options.links["home/.opencode/bin/opencode"] = testsupport::openCodeProgram();
             options.files["cfg/opencode/opencode.json"] = testsupport::openCodeConfig(*api);
             return withProject(options);
         },
         {{"source", "acp"}, {"connectorId", "opencode"}},
         held,
         "opencode"},
        {"pi",
         [](auto& peers) {
             auto api = std::make_shared<testsupport::FakeChatAPI>();
             peers.push_back(api);
             DaemonHarness::Options options;
             options.environment = pitest::piOfflineEnvironment();
             options.links["home/.local/bin/pi"] = pitest::realPi();
             for (const auto& [path, text] : pitest::piAgentFiles(static_cast<std::uint16_t>(api->port)))
                 options.files["home/" + path] = text;
             return withProject(options);
         },
         {{"source", "pi"}},
         held,
         "pi"},
        {"hermes",
         [](auto&) {
             DaemonHarness::Options options;
             options.links["home/.local/bin/hermes"] = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes";
             return withProject(options);
         },
         // The stand-in keeps a run that begins with "wait" going until it is interrupted.
         {{"source", "hermes"}},
         std::string("wait: ") + secret,
         "stream-json"},
        {"dsh", [](auto&) { return withProject(dshDaemonOptions()); }, {{"source", "dsh"}}, secret, "fake-dsh"},
        {"acp",
         [](auto&) {
             DaemonHarness::Options options;
             options.files["home/.wendro/agents/example.json"] = json{
                 {"id", "example"},
                 {"name", "Example agent"},
                 {"command", "/usr/bin/node"},
                 {"args", {exampleAcpAgent()}}}.dump();
             return withProject(options);
         },
         {{"source", "acp"}, {"connectorId", "example"}},
         secret,
         "agent.js"},
    };
}

class AgentCommandLine : public ::testing::TestWithParam<Agent> {};

TEST_P(AgentCommandLine, ThePromptOfAPhoneTaskIsInNoProcessArguments) {
    const Agent& agent = GetParam();
    std::vector<std::shared_ptr<void>> peers;
    DaemonHarness daemon(agent.machine(peers));
    const std::string home = daemon.home().string();
    const std::string project = (daemon.home() / "project").string();
    daemon.pairPhone();

    json start = agent.start;
    start["projectPath"] = project;
    start["prompt"] = agent.prompt;
    // An agent found a moment after the start refuses tasks until a snapshot shows it.
    json result = daemon.command({{"kind", "startTask"}, {"startTask", start}});
    for (int snapshots = 0; result["ok"] != true && snapshots < 5; ++snapshots) {
        daemon.waitPhoneEvent("snapshot", daemon.phoneEvents("snapshot").size() + 1);
        result = daemon.command({{"kind", "startTask"}, {"startTask", start}});
    }
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "running" || t["status"] == "waitingApproval"; });

    // Every process of the daemon's machine (its HOME), read once the agent's own runs.
    std::vector<testsupport::ProcessEntry> table;
    ASSERT_TRUE(daemon.waitUntil([&] {
        table = testsupport::processTable();
        return std::any_of(table.begin(), table.end(), [&](const auto& p) {
            return testsupport::hasHome(p, home) && p.commandLine.find(agent.process) != std::string::npos;
        });
    })) << daemon.log();
    std::size_t read = 0;
    for (const auto& process : table) {
        if (!testsupport::hasHome(process, home)) continue;
        ++read;
        EXPECT_EQ(process.commandLine.find("secret plan"), std::string::npos)
            << agent.name << " " << process.pid << ": " << process.commandLine;
    }
    EXPECT_GT(read, 0u);
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(EveryAgent, AgentCommandLine, ::testing::ValuesIn(agents()),
                         [](const ::testing::TestParamInfo<Agent>& param) { return param.param.name; });

}  // namespace
}  // namespace wendro::testing
