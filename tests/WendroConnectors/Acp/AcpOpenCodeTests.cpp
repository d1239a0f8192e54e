// The connector of the built-in OpenCode agent with the real opencode program (tests/agents)
// against a fake chat-completions API on loopback: a phone task, the agent's session list, its
// database read by the OpenCode reader, a follow-up that loads the session into a new process,
// and a resume.
#include "WendroConnectorKit/Platform/AgentProcess.hpp"
#include "WendroConnectors/Acp/AcpTestSupport.hpp"
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"

#include "Support/FakeChatAPI.hpp"

#include <fstream>

using namespace wendro;
using namespace wendro::acptest;

namespace {

using testsupport::FakeChatAPI;
using testsupport::openCodeProgram;

class AcpOpenCodeTest : public ConnectorFixture {
protected:
    void SetUp() override {
        const std::string program = openCodeProgram();
        std::filesystem::create_directories(home / ".config/opencode");
        std::ofstream(home / ".config/opencode/opencode.json") << testsupport::openCodeConfig(api);
        environment = testsupport::openCodeEnvironment(home.str(), api);
        environment["PATH"] = "/usr/bin:/bin";
        auto o = options();
        o.spec = AcpAgentSpec{"opencode", "OpenCode", program, {"acp"}, {}, AcpAgentSpec::Origin::builtin, true};
        o.launcher = RecordingLauncher::standard(&handles);
        o.sessionDatabase = std::make_shared<OpenCodeSessionReader>(OpenCodeSessionReader::defaultDatabasePath(home.str()));
        o.baseEnvironment = environment;
        o.initializeTimeout = 60;
        make(std::move(o));
    }
    void TearDown() override {
        run(connector->shutdown());
        for (const auto& handle : handles) run(handle->waitForExit());
        settle();
    }
    TaskStatus status(const std::string& id) const { return task(id) ? task(id)->status : TaskStatus::idle; }
    std::vector<std::string> texts(const TranscriptWindow::Result& window) const {
        std::vector<std::string> out;
        for (const auto& entry : window.entries) out.push_back(entry.message.text);
        return out;
    }

    FakeChatAPI api;
    AgentBinary::Environment environment;
    std::vector<std::shared_ptr<AgentProcessHandle>> handles;
};

}  // namespace

TEST_F(AcpOpenCodeTest, TasksSessionListsLoadsAndResumesOfTheRealAgent) {
    const ConnectorOutcome outcome = run(connector->startTask(project(), "say hi", {}));
    const std::string taskId = outcome.taskId;
    const std::string sessionId = AcpTaskID::parse(taskId)->sessionId;
    EXPECT_TRUE(taskId.starts_with("acp:opencode:ses_"));
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::completed; }));
    EXPECT_EQ(task(taskId)->lastMessage, "Hello from the fake model.");
    ASSERT_TRUE(connector->knownCapabilities());
    EXPECT_EQ(*connector->knownCapabilities(), (AcpCapabilities{1, true, true, true, true, 1}));

    // Its own database, through the reader and the connector's local scan.
    OpenCodeSessionReader reader(OpenCodeSessionReader::defaultDatabasePath(home.str()));
    auto listing = reader.recentSessions(std::chrono::system_clock::now());
    ASSERT_EQ(listing.tasks.size(), 1u);
    EXPECT_EQ(listing.tasks[0].id, taskId);
    EXPECT_EQ(listing.tasks[0].projectPath, project());
    EXPECT_EQ(listing.tasks[0].status, TaskStatus::completed);
    EXPECT_EQ(listing.tasks[0].lastMessage, "Hello from the fake model.");
    run(connector->scanSessionDatabase());
    EXPECT_TRUE(connector->isSessionListSettled());
    auto window = run(connector->messages(taskId, 40));  // no turn runs here: read from the database
    EXPECT_EQ(texts(window), (std::vector<std::string>{"say hi", "Hello from the fake model."}));

    // The agent's own list.
    run(connector->refreshSessionList());
    auto tasks = run(connector->listTasks());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].id, taskId);

    // A new process loads the session before the follow-up.
    run(connector->stopProcess());
    ASSERT_EQ(handles.size(), 1u);
    run(connector->followUp(taskId, "again", {}));
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::completed && task(taskId)->title != "proj"; }));
    EXPECT_EQ(handles.size(), 2u);
    window = run(connector->messages(taskId, 40));
    EXPECT_EQ(texts(window),
              (std::vector<std::string>{"say hi", "Hello from the fake model.", "again", "Hello from the fake model."}));

    // Resume, as a client of its own on a third process.
    run(connector->stopProcess());
    AgentSubprocessLauncher launcher(logger(LogArea::acp));
    launcher.executablePath = openCodeProgram();
    launcher.arguments = {"acp"};
    launcher.environment = environment;
    launcher.currentDirectory = home.str();
    launcher.clock = &systemClock();
    auto handle = launcher.launch(io.get_executor());
    auto peer = JSONRPCPeer::create(io.get_executor(), [handle, this](std::string line) {
        asio::co_spawn(io, handle->writeStdin(line + "\n"), asio::detached);
    });
    asio::co_spawn(
        io,
        [](std::shared_ptr<AgentProcessHandle> h, std::shared_ptr<JSONRPCPeer> p) -> asio::awaitable<void> {
            while (auto chunk = co_await h->nextLine()) co_await p->receive(*chunk);
            p->close("ended");
        }(handle, peer),
        asio::detached);
    AcpClient client(peer);
    run(client.initialize("1.0.0", 60));
    run(client.resumeSession(sessionId, project(), {}));
    EXPECT_EQ(run(client.prompt(sessionId, "third", {})), AcpStopReason::endTurn);
    handle->terminate();
    run(handle->waitForExit());
    window = run(connector->messages(taskId, 40));
    EXPECT_EQ(texts(window).size(), 6u);
    EXPECT_EQ(texts(window)[4], "third");
}
