// The real `wendro daemon`, each in a temporary HOME with its own XDG folders.
#include "WendroHostKit/Daemon/Daemon.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"

#include "Support/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace wendro {
namespace {

using storetest::readFile;
using storetest::TempFolder;
using storetest::writeFile;

// "2026-12-21T10:00:00Z [wendro.agent:<area>] <LEVEL>: ..."
bool isStamped(const std::string& line) {
    static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[wendro\.agent:[a-z-]+\] [A-Z]+: .*)");
    return std::regex_match(line, form);
}

class RunningDaemon {
public:
    RunningDaemon(const TempFolder& root, std::vector<std::string> arguments = {},
                  std::map<std::string, std::string> extra = {}) {
        environment_ = {{"HOME", root.str() + "/home"},
                        {"XDG_CONFIG_HOME", root.str() + "/cfg"},
                        {"XDG_DATA_HOME", root.str() + "/data"},
                        {"XDG_RUNTIME_DIR", root.str() + "/run"},
                        {"PATH", "/usr/bin:/bin"}};
        for (auto& [k, v] : extra) environment_[k] = v;
        std::filesystem::create_directories(root.path() / "home");
        SpawnOptions options;
        options.executable = WENDRO_EXECUTABLE;
        options.arguments = {"daemon"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = environment_;
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::null();
        options.stderrMode = ChildStdio::pipe();
        child_ = PlatformProcess::spawn(options);
    }

    // The next line of standard error; none at its end or after `ms`.
    std::optional<std::string> nextLine(int ms = testsupport::lineLimitMs) {
        for (;;) {
            if (auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            pollfd p{child_.stderrPipe.get(), POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t n = ::read(child_.stderrPipe.get(), buffer, sizeof buffer);
            if (n <= 0) {
                if (pending_.empty()) return std::nullopt;
                return std::exchange(pending_, std::string());
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Waits for the line that ends with `suffix`; the line (with its time) or none. Every line
    // on the way carries its time.
    std::optional<std::string> lineEndingWith(const std::string& suffix) {
        while (auto line = nextLine()) {
            EXPECT_TRUE(isStamped(*line)) << *line;
            if (line->ends_with(suffix)) return line;
        }
        return std::nullopt;
    }

    ChildProcess& child() { return child_; }
    std::string socket() const { return environment_.at("XDG_RUNTIME_DIR") + "/wendro/admin.sock"; }
    std::string pidFile() const { return environment_.at("XDG_RUNTIME_DIR") + "/wendro/daemon.pid"; }
    std::string configFolder() const { return environment_.at("XDG_CONFIG_HOME") + "/wendro"; }

private:
    std::map<std::string, std::string> environment_;
    ChildProcess child_;
    std::string pending_;
};

TEST(Daemon, SingleInstanceWithPidFileAndAdminSocket) {
    TempFolder root;
    RunningDaemon first(root);
    ASSERT_TRUE(first.lineEndingWith(" [wendro.agent:daemon] INFO: 已启动：未配对"));
    EXPECT_EQ(readFile(first.pidFile()), std::to_string(first.child().pid()) + "\n");
    auto status = AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), first.socket(),
                                    AdminClient::longRequestWait);
    ASSERT_TRUE(status.ok);
    EXPECT_FALSE(status.status->paired);
    EXPECT_TRUE(status.status->ready);

    RunningDaemon second(root);
    const auto refused = second.nextLine();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(isStamped(*refused)) << *refused;
    EXPECT_TRUE(refused->ends_with(" [wendro.agent:daemon] ERROR: wendro 后台已经在运行（PID " +
                                   std::to_string(first.child().pid()) + "）"))
        << *refused;
    EXPECT_EQ(second.child().wait(), (ProcessExit{true, 2}));
    EXPECT_TRUE(first.child().running());
    EXPECT_EQ(readFile(first.pidFile()), std::to_string(first.child().pid()) + "\n");
    EXPECT_TRUE(
        AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), first.socket(), AdminClient::longRequestWait).ok);
}

TEST(Daemon, EachStopSignalEndsItInOrder) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempFolder root;
        RunningDaemon daemon(root);
        ASSERT_TRUE(daemon.lineEndingWith("已启动：未配对"));
        daemon.child().signal(sig);
        EXPECT_TRUE(daemon.lineEndingWith(" [wendro.agent:daemon] NOTE: 收到信号 " + std::to_string(sig) + "，正在收尾…"))
            << sig;
        daemon.child().signal(sig);  // a second one changes nothing
        EXPECT_EQ(daemon.child().wait(), (ProcessExit{true, 0})) << sig;
        EXPECT_FALSE(std::filesystem::exists(daemon.pidFile()));
        EXPECT_FALSE(std::filesystem::exists(daemon.socket()));
    }
}

TEST(Daemon, ShutdownRequestIsAnsweredBeforeTheDaemonEnds) {
    TempFolder root;
    RunningDaemon daemon(root);
    ASSERT_TRUE(daemon.lineEndingWith("已启动：未配对"));
    EXPECT_EQ(
        AdminClient::send(AdminRequest::make(AdminRequest::Kind::shutdown), daemon.socket(), AdminClient::longRequestWait),
        AdminResponse::success());
    // `down`, `up` and `update` all send it: the line names none of them.
    EXPECT_TRUE(daemon.lineEndingWith("收到命令行的停止请求，正在收尾…"));
    EXPECT_EQ(daemon.child().wait(), (ProcessExit{true, 0}));
}

TEST(Daemon, RelayFromTheEnvironmentIsLockedAndNeverStored) {
    TempFolder root;
    RunningDaemon daemon(root, {"--env", "WENDRO_RELAY_URL=http://127.0.0.1:9/relay"});
    ASSERT_TRUE(daemon.lineEndingWith("已启动：未配对"));
    auto answer = AdminClient::send(AdminRequest::make(AdminRequest::Kind::status), daemon.socket(),
                                    AdminClient::longRequestWait);
    EXPECT_TRUE(answer.status->relayLocked);
    EXPECT_EQ(answer.status->relayURL, "http://127.0.0.1:9/relay");
    auto refused = AdminClient::send(AdminRequest::setRelayRequest("http://127.0.0.1:9/relay", false), daemon.socket(),
                                     AdminClient::longRequestWait);
    EXPECT_EQ(refused, AdminResponse::failure("Relay 地址由环境变量 WENDRO_RELAY_URL 指定，先去掉它"));
    auto update = AdminClient::send(AdminRequest::updateSettingsRequest({.pollIntervalSeconds = 2.5}), daemon.socket(),
                                    AdminClient::longRequestWait);
    ASSERT_TRUE(update.ok) << update.error.value_or("");
    EXPECT_EQ(update.settings->pollIntervalSeconds, 3);
    std::string settings = readFile(daemon.configFolder() + "/settings.json");
    EXPECT_EQ(settings.find("relayURL"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"pollInterval\" : 3"), std::string::npos) << settings;
}

TEST(Daemon, AdminRefusalsOfTheHandler) {
    TempFolder root;
    RunningDaemon daemon(root);
    ASSERT_TRUE(daemon.lineEndingWith("已启动：未配对"));
    auto send = [&](const AdminRequest& r) { return AdminClient::send(r, daemon.socket(), AdminClient::longRequestWait); };
    EXPECT_EQ(send(AdminRequest::make(AdminRequest::Kind::unpair)), AdminResponse::failure("这台电脑还没有配对"));
    // A name no agent has carries its code: the command line reads it as bad input.
    auto unknownAgent = [](std::string text) {
        AdminResponse refusal = AdminResponse::failure(std::move(text));
        refusal.code = std::string(AdminResponse::unknownConnectorCode);
        return refusal;
    };
    EXPECT_EQ(send(AdminRequest::setConnectorRequest("acp", true)),
              unknownAgent("没有这个 agent：acp（可选：codex、claude、hermes、pi、openclaw、dsh，ACP agent 写 acp:<id>）"));
    EXPECT_EQ(send(AdminRequest::setConnectorRequest("acp:nope", true)), unknownAgent("没有这个 ACP agent：nope"));
    EXPECT_EQ(send(AdminRequest::resumeCommandRequest("gone")), AdminResponse::failure("这条会话已经不在了"));
    EXPECT_EQ(send(AdminRequest::setRelayRequest("ftp://x", false)), AdminResponse::failure("这不是一个有效的 http(s) 地址"));
    EXPECT_EQ(send(AdminRequest::updateSettingsRequest({.projectsRoot = "~/p", .pollIntervalSeconds = 45})),
              AdminResponse::failure("要写绝对路径：~/p"));
    EXPECT_EQ(send(AdminRequest::updateSettingsRequest({.pollIntervalSeconds = 30.4})),
              AdminResponse::failure("轮询间隔要在 1 到 30 秒之间"));
    auto settings = send(AdminRequest::make(AdminRequest::Kind::settings));
    EXPECT_EQ(settings.settings->defaultProjectsRoot, root.str() + "/home/WendroProjects");
    auto tasks = send(AdminRequest::make(AdminRequest::Kind::phoneTasks));
    EXPECT_TRUE(tasks.phoneTasks && tasks.phoneTasks->empty());
}

TEST(Daemon, AdminSocketThatCannotStartEndsTheDaemon) {
    TempFolder root;
    writeFile(root / "notafolder", "x");
    RunningDaemon daemon(root, {}, {{"XDG_RUNTIME_DIR", root.str() + "/notafolder"}});
    auto line = daemon.nextLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(isStamped(*line)) << *line;
    EXPECT_NE(
        line->find(" [wendro.agent:daemon] ERROR: 管理 socket 起不来（" + root.str() + "/notafolder/wendro/admin.sock）："),
        std::string::npos)
        << *line;
    EXPECT_EQ(daemon.child().wait(), (ProcessExit{true, 1}));
}

}  // namespace
}  // namespace wendro
