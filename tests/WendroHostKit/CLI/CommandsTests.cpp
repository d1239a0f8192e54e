#include "WendroHostKit/CLI/Commands.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroHostKit/CLI/UpdateCheck.hpp"
#include "WendroHostKit/FakeAdminDaemon.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace hostkittest;
using Kind = AdminRequest::Kind;

ConnectorStatus connector(std::string kind, std::string name, bool available, bool enabled,
                          std::optional<std::string> id = std::nullopt) {
    return ConnectorStatus{.kind = std::move(kind),
                           .connectorId = std::move(id),
                           .name = std::move(name),
                           .available = available,
                           .enabled = enabled,
                           .summary = "就绪"};
}

struct CommandsFixture : ::testing::Test {
    TemporaryHome home;
    CapturedIO captured;
    // Never the test program itself: status starts `<program> update --refresh-cache`.
    fs::path program = home.root / "fake-wendro";
    void SetUp() override { writeFile(program, "#!/bin/sh\nexit 0\n", fs::perms::owner_all); }
    Commands commands() { return Commands{home.paths(), {}, captured.io(), program.string()}; }
    void reset() { captured = {}; }
};

TEST_F(CommandsFixture, AgentList) {
    commands().printAgents({connector("claude", "Claude Code", false, true)});
    EXPECT_EQ(captured.out, "! 这台电脑上还没检测到 Agent（Claude Code、Codex 等）。装好后它们会自动出现。\n");
    reset();
    commands().printAgents({connector("claude", "Claude Code", false, true), connector("codex", "Codex", true, false),
                            connector("pi", "Pi", false, false), connector("acp", "Gemini", true, true, "gemini")});
    EXPECT_EQ(captured.out,
              "Agent：\n  ● Claude Code (claude) — 就绪\n  ○ Codex (codex) — 就绪\n  ● Gemini (acp:gemini) — 就绪\n");
}

TEST_F(CommandsFixture, Confirm) {
    EXPECT_FALSE(commands().confirm("确定吗？"));
    EXPECT_EQ(captured.err, "wendro：确定吗？ 不在终端里，加 --yes 确认\n");
    for (auto [answer, accepted] : std::vector<std::pair<std::string, bool>>{{"YES", true}, {" yes ", true}, {"y", false}}) {
        reset();
        captured.terminal = true;
        captured.answers = {answer};
        EXPECT_EQ(commands().confirm("确定吗？"), accepted) << answer;
        EXPECT_EQ(captured.out, "确定吗？ 输入 yes 确认：");
    }
    reset();
    captured.terminal = true;
    EXPECT_FALSE(commands().confirm("确定吗？")) << "end of input";
}

TEST_F(CommandsFixture, StatusWithoutDaemon) {
    EXPECT_EQ(commands().status(true), 3);
    EXPECT_EQ(captured.out, "{\"daemon\":\"stopped\",\"version\":\"1.0.5\"}\n");
    reset();
    EXPECT_EQ(commands().status(false), 3);
    EXPECT_EQ(captured.err, "wendro：wendro 后台没有在运行（先运行 wendro up）\n");
}

TEST_F(CommandsFixture, StatusForPeopleAndAsJSON) {
    HostStatus status{.version = "1.0.4",
                      .ready = false,
                      .paired = true,
                      .summary = "已连接",
                      .lastError = "Relay 拒绝了",
                      .connectors = {connector("codex", "Codex", true, true)},
                      .phones = 2,
                      .runningTasks = 1,
                      .terminalSessions = 3,
                      .keyFingerprint = "a1b2c3d4",
                      .relayURL = "https://r.example/x"};
    FakeAdminDaemon daemon(home.paths(), [&](const AdminRequest&) { return withStatus(status); });
    // A stale cache with a newer version: the notice shows, the cache is stamped again.
    const UpdateCheck check{home.paths(), {}};
    check.writeCache("1.0.9", std::chrono::system_clock::now() - std::chrono::hours(48));
    EXPECT_EQ(commands().status(false), 0);
    EXPECT_EQ(captured.out,
              "wendro 1.0.5 · 已连接\n"
              "! 后台还在跑 1.0.4：运行 wendro up 换成 1.0.5\n"
              "已配对 · 2 台手机\n"
              "正在跑的任务：1 个\n"
              "手机开着的终端：3 个（wendro terminals end 全部结束）\n"
              "组密钥指纹：a1b2c3d4\n"
              "! Relay 拒绝了\n"
              "Agent：\n  ● Codex (codex) — 就绪\n"
              "! 有新版本 1.0.9：运行 wendro update\n");
    ASSERT_TRUE(check.readCache());
    EXPECT_TRUE(UpdateCheck::isFresh(check.readCache(), std::chrono::system_clock::now()));
    EXPECT_EQ(check.readCache()->latest, "1.0.9");

    reset();
    status = HostStatus{.version = "1.0.5", .ready = false, .summary = "正在连接"};
    EXPECT_EQ(commands().status(false), 0);
    EXPECT_EQ(captured.out,
              "wendro 1.0.5 · 正在连接\n! 后台还在启动\n未配对（运行 wendro pair）\n"
              "! 这台电脑上还没检测到 Agent（Claude Code、Codex 等）。装好后它们会自动出现。\n"
              "! 有新版本 1.0.9：运行 wendro update\n");

    reset();
    status.version = "1.0.4";
    EXPECT_EQ(commands().status(true), 0);
    const auto json = nlohmann::json::parse(captured.out);
    EXPECT_EQ(json["version"], "1.0.5");
    EXPECT_EQ(json["daemonVersion"], "1.0.4");
    EXPECT_EQ(json["daemon"], "running");
    EXPECT_EQ(json["summary"], "正在连接");

    // Registered, but the new code waits for its first scan: the lines say so, the JSON keeps
    // paired and the stage.
    reset();
    status = HostStatus{
        .version = "1.0.5", .ready = true, .paired = true, .summary = "已连接", .phones = 0, .pairingStage = "awaitingClaim"};
    EXPECT_EQ(commands().status(false), 0);
    EXPECT_NE(captured.out.find("\n配对码在等第一台手机扫码（运行 wendro pair 显示二维码）\n"), std::string::npos)
        << captured.out;
    EXPECT_EQ(captured.out.find("已配对"), std::string::npos) << captured.out;
    // Paired with the session down: where and what to try.
    reset();
    status = HostStatus{.version = "1.0.5",
                        .paired = true,
                        .connection = "disconnected",
                        .summary = "Relay 已断开，稍后重试",
                        .phones = 1,
                        .pairingStage = "claimed",
                        .relayURL = "https://r.example"};
    EXPECT_EQ(commands().status(false), 0);
    EXPECT_NE(captured.out.find("wendro 1.0.5 · Relay 已断开，稍后重试\n! 连不上 Relay（https://r.example）：后台会自己重试；"
                                "一直这样就检查网络和代理设置（原因在 wendro logs 里），或者用 wendro relay 换一个 Relay\n"),
              std::string::npos)
        << captured.out;

    reset();
    status = HostStatus{
        .version = "1.0.5", .ready = true, .paired = true, .summary = "已连接", .phones = 0, .pairingStage = "awaitingClaim"};
    EXPECT_EQ(commands().status(true), 0);
    const auto waiting = nlohmann::json::parse(captured.out);
    EXPECT_EQ(waiting["paired"], true);
    EXPECT_EQ(waiting["pairingStage"], "awaitingClaim");
}

// What the daemon passes on from outside (a relay's error body, the device list) reaches the
// terminal without its control characters; the line breaks of our own texts stay.
TEST_F(CommandsFixture, OutsideTextReachesTheTerminalWithoutControls) {
    HostStatus status{
        .version = "1.0.5", .paired = true, .summary = "已连接", .lastError = "Relay 拒绝了：\x1b]0;owned\x07\x1b[2J"};
    std::vector<PhoneInfo> list = {{.id = "p\x1b[31m1",
                                    .name = "Eve\r\n伪造的一行",
                                    .addedAt = "2026\xc2\x9b"
                                               "1m"}};
    FakeAdminDaemon daemon(home.paths(), [&](const AdminRequest& request) {
        AdminResponse response = withStatus(status);
        if (request.kind == Kind::phones) response.phones = list;
        return response;
    });
    EXPECT_EQ(commands().status(false), 0);
    EXPECT_NE(captured.out.find("! Relay 拒绝了：\uFFFD]0;owned\uFFFD\uFFFD[2J\n"), std::string::npos) << captured.out;
    reset();
    EXPECT_EQ(commands().phones({}), 0);
    EXPECT_EQ(captured.out, "p\uFFFD[31m1  Eve\uFFFD\uFFFD伪造的一行  配对于 2026\uFFFD1m\n");
    for (const std::string& text : {captured.out, captured.err})
        for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(CommandsFixture, PhonesUnpairAndTerminals) {
    std::vector<PhoneInfo> list = {
        {.id = "p1", .name = "Alice 的 iPhone", .addedAt = "2026-01-02T03:04:05Z", .watches = 2},
        {.id = "p2", .name = "Pixel", .addedAt = "2026-02-02T00:00:00Z", .lastSeenAt = "2026-03-03T00:00:00Z"}};
    std::int64_t terminals = 2;
    FakeAdminDaemon daemon(home.paths(), [&](const AdminRequest& request) {
        AdminResponse response = withStatus(HostStatus{.terminalSessions = terminals});
        if (request.kind == Kind::phones) response.phones = list;
        if (request.kind == Kind::removePhone && request.id == "last") return AdminResponse::failure("不能移除最后一台手机");
        return response;
    });
    EXPECT_EQ(commands().phones({}), 0);
    EXPECT_EQ(captured.out,
              "p1  Alice 的 iPhone + 2 块手表  配对于 2026-01-02T03:04:05Z\n"
              "p2  Pixel  配对于 2026-02-02T00:00:00Z  最近 2026-03-03T00:00:00Z\n");
    reset();
    list.clear();
    EXPECT_EQ(commands().phones({}), 0);
    EXPECT_EQ(captured.out, "还没有配对的手机。运行 wendro pair\n");

    struct Usage {
        std::vector<std::string> arguments;
        std::string err;
    };
    for (const auto& u :
         {Usage{{"remove"},
                "wendro：wendro phones remove 后面要写一台手机的 id\n用法：wendro phones remove <id>（id 见 "
                "wendro phones）\n"},
          Usage{{"remove", "a", "b"}, "wendro：多余的参数：b\n用法：wendro phones remove <id>（id 见 wendro phones）\n"},
          Usage{{"list"}, "wendro：wendro phones 没有 list 这个子命令\n用法：wendro phones [remove <id>]\n"}}) {
        reset();
        EXPECT_EQ(commands().phones(u.arguments), 2);
        EXPECT_EQ(captured.err, u.err);
    }
    reset();
    EXPECT_EQ(commands().phones({"remove", "p1"}), 0);
    EXPECT_EQ(captured.out, "✓ 已移除这台手机\n");
    reset();
    EXPECT_EQ(commands().phones({"remove", "last"}), 1);
    EXPECT_EQ(captured.err, "wendro：不能移除最后一台手机\n");

    reset();
    EXPECT_EQ(commands().unpair(false), 1);
    EXPECT_EQ(captured.err, "wendro：解散配对后，组里所有手机都要重新扫码。确定吗？ 不在终端里，加 --yes 确认\n");
    reset();
    EXPECT_EQ(commands().unpair(true), 0);
    EXPECT_EQ(captured.out, "✓ 已解散配对。运行 wendro pair 重新配对。\n");

    reset();
    EXPECT_EQ(commands().terminals({}), 0);
    EXPECT_EQ(captured.out, "手机开着的终端：2 个\n");
    reset();
    EXPECT_EQ(commands().terminals({"end"}), 0);
    EXPECT_EQ(captured.out, "✓ 已结束手机开的 2 个终端\n");
    reset();
    terminals = 0;
    EXPECT_EQ(commands().terminals({}), 0);
    EXPECT_EQ(captured.out, "手机没有开着的终端\n");
    reset();
    EXPECT_EQ(commands().terminals({"end", "now"}), 2);
    EXPECT_EQ(captured.err, "wendro：多余的参数：now\n用法：wendro terminals [end]\n");
    const auto received = daemon.received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](auto& r) { return r.kind == Kind::unpair; }), 1)
        << "a declined confirmation never reaches the daemon";
}

TEST_F(CommandsFixture, TerminalsEndWithoutDaemon) {
    EXPECT_EQ(commands().terminals({"end"}), 1);
    EXPECT_EQ(captured.err, "wendro：wendro 后台没有在运行（先运行 wendro up）\n");
}

TEST_F(CommandsFixture, AgentsAndRelay) {
    HostStatus status{.paired = true,
                      .connectors = {connector("claude", "Claude Code", true, false)},
                      .relayURL = std::string(RelayEndpoint::production)};
    bool pairedBefore = true;  // what a status asked before a relay change says
    FakeAdminDaemon daemon(home.paths(), [&](const AdminRequest& request) {
        if (request.kind == Kind::setRelay && request.url == "https://refused.example")
            return AdminResponse::failure("不是有效的 Relay 地址");
        if (request.kind == Kind::status) {
            HostStatus before = status;
            before.paired = pairedBefore;
            return withStatus(before);
        }
        return withStatus(status);
    });
    EXPECT_EQ(commands().agents({"disable", "claude"}), 0);
    EXPECT_EQ(captured.out, "✓ claude 已停用\nAgent：\n  ○ Claude Code (claude) — 就绪\n");
    EXPECT_EQ(daemon.received().back(), AdminRequest::setConnectorRequest("claude", false));
    for (const auto& [arguments, wrong] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"enable"}, "wendro agents enable 后面要写一个 Agent"},
             {{"enable", "claude", "codex"}, "多余的参数：codex"},
             {{"ENABLE", "claude"}, "wendro agents 没有 ENABLE 这个子命令"}}) {
        reset();
        EXPECT_EQ(commands().agents(arguments), 2);
        EXPECT_EQ(captured.err, "wendro：" + wrong + "\n用法：wendro agents [enable|disable <kind>]\n");
    }

    reset();
    EXPECT_EQ(commands().relay({}), 0);
    EXPECT_EQ(captured.out, "Relay：" + std::string(RelayEndpoint::production) + "（正式）\n");
    reset();
    status.relayURL = "https://relay.example.org";
    status.relayLocked = true;
    EXPECT_EQ(commands().relay({}), 0);
    EXPECT_EQ(captured.out, "Relay：https://relay.example.org（自定义）（由 WENDRO_RELAY_URL 指定）\n");
    reset();
    status.relayURL = "";
    EXPECT_EQ(commands().relay({}), 1);
    EXPECT_EQ(captured.err, "wendro：后台没有报 Relay 地址（版本太旧）：运行 wendro up 换成 1.0.5\n");

    reset();
    EXPECT_EQ(commands().relay({"test"}), 0);
    EXPECT_EQ(captured.out, "✓ Relay 已是 " + std::string(RelayEndpoint::test) + "，配对不变\n");
    EXPECT_EQ(daemon.received().back(), AdminRequest::setRelayRequest(std::string(RelayEndpoint::test), false));
    reset();
    status.paired = false;
    status.relayURL = "https://relay.example.org";
    EXPECT_EQ(commands().relay({"https://x.example", "--unpair"}), 0);
    EXPECT_EQ(captured.out, "✓ 已切换到 https://relay.example.org，运行 wendro pair 重新配对\n");
    reset();
    pairedBefore = false;
    EXPECT_EQ(commands().relay({"https://x.example"}), 0);
    EXPECT_EQ(captured.out, "✓ 已切换到 https://relay.example.org，运行 wendro pair 配对手机\n");
    reset();
    // An address that is none is a usage error, refused before the daemon is asked; the daemon's
    // own refusal is a failure.
    const auto asked = daemon.received().size();
    EXPECT_EQ(commands().relay({"bad"}), 2);
    EXPECT_EQ(captured.err, "wendro：这不是一个有效的 http(s) 地址\n用法：wendro relay [prod|test|<url>] [--unpair]\n");
    EXPECT_EQ(daemon.received().size(), asked);
    reset();
    EXPECT_EQ(commands().relay({"https://refused.example"}), 1);
    EXPECT_EQ(captured.err, "wendro：不是有效的 Relay 地址\n");
    reset();
    EXPECT_EQ(commands().relay({"--unpair"}), 2);
    EXPECT_EQ(captured.err, "wendro：--unpair 要和要换到的 Relay 一起写\n用法：wendro relay [prod|test|<url>] [--unpair]\n");
}

TEST_F(CommandsFixture, PairPrintsTheOfferAndWaitsForTheClaim) {
    const PairingInfo offer{"newPair", "K7QX", "2099-01-01T00:00:00Z", "wendro://pair?code=K7QX"};
    int polls = 0;
    FakeAdminDaemon daemon(home.paths(), [&](const AdminRequest& request) {
        AdminResponse response = withStatus(HostStatus{.phones = 0});
        if (request.kind == Kind::pair) response.pairing = offer;
        if (request.kind == Kind::status && ++polls >= 2) response.status->pairingStage = "claimed";
        return response;
    });
    EXPECT_EQ(commands().pair(true, false), 0);
    EXPECT_EQ(captured.out,
              R"({"code":"K7QX","expiresAt":"2099-01-01T00:00:00Z","kind":"newPair","link":"wendro://pair?code=K7QX"})"
              "\n");
    reset();
    EXPECT_EQ(commands().pair(false, true), 0);
    EXPECT_NE(captured.out.find("用手机上的 Wendro app 扫码配对：\n"), std::string::npos) << captured.out;
    // Into a pipe the screen is the code's text form, the link and the waiting line; the outcome ends it.
    EXPECT_NE(captured.out.find("\n  wendro://pair?code=K7QX\n"), std::string::npos) << captured.out;
    EXPECT_TRUE(captured.out.ends_with(
        "等待扫码中…（Ctrl-C 可以先离开，之后运行 wendro pair）\n✓ 已配对。手机上现在能看到这台电脑了。\n"))
        << captured.out;
    EXPECT_EQ(polls, 2);

    // An invitation: done when the list grows, named by its last phone. An expired code ends it.
    reset();
    daemon.setScript([](const AdminRequest&) {
        AdminResponse response = withStatus(HostStatus{.phones = 1});
        response.phones = std::vector<PhoneInfo>{{.id = "a", .name = "旧手机"}, {.id = "b", .name = "新手机"}};
        return response;
    });
    EXPECT_EQ(commands().waitForPairing({"joinExisting", "c", "", ""}, 1,
                                        std::chrono::system_clock::now() + std::chrono::seconds(10), false),
              0);
    EXPECT_EQ(captured.out, "\n✓ 新手机已加入：新手机\n");
    reset();
    EXPECT_EQ(commands().waitForPairing(offer, 0, std::chrono::system_clock::now(), false), 1);
    EXPECT_EQ(captured.out, "\n");
    EXPECT_EQ(captured.err, "wendro：配对码已过期。再运行 wendro pair 生成一个新的。\n");
    reset();
    EXPECT_EQ(commands().waitForPairing(offer, 0, std::chrono::system_clock::now(), true), 1);
    EXPECT_EQ(captured.err, "");
}

TEST_F(CommandsFixture, PairFailures) {
    EXPECT_EQ(commands().pair(false, false), 1);
    EXPECT_EQ(captured.err, "wendro：wendro 后台没有在运行（先运行 wendro up）\n");
    FakeAdminDaemon daemon(home.paths(), [](const AdminRequest&) { return AdminResponse::success(); });
    reset();
    EXPECT_EQ(commands().pair(false, false), 1);
    EXPECT_EQ(captured.err, "wendro：后台没有给出配对码\n");
}

TEST_F(CommandsFixture, DownAndLogsWithoutDaemon) {
    Commands c = commands();
    c.environment["WENDRO_NO_SYSTEMD"] = "0";
    EXPECT_EQ(c.down(), 0);
    EXPECT_EQ(captured.out, "✓ 后台本来就没有在运行\n");
    reset();
    EXPECT_EQ(c.logs(true), 0);
    EXPECT_EQ(captured.out, "! 还没有日志（" + c.paths.logFile() + "）\n");
    reset();
    EXPECT_EQ(c.uninstall(true, false), 1);
    EXPECT_EQ(captured.err, "wendro：--purge 会删除配对凭据与数据，之后要重新配对。确定吗？ 不在终端里，加 --yes 确认\n");
    EXPECT_EQ(c.runTool("wendro-no-such-tool", {}), 127);
}

}  // namespace
}  // namespace wendro
