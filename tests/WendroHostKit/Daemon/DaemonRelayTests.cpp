// The real `wendro daemon` paired with the fixtures relay and phone: what a relay can make of it.
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

json switchCommand(const std::string& connector, bool enabled) {
    return {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", connector}, {"enabled", enabled}}}};
}

json interruptCommand() { return {{"kind", "interrupt"}, {"interrupt", {{"taskId", "codex:nothing-here"}}}}; }

// The acks among the relay's events from the `from`th on.
std::size_t acks(DaemonHarness& daemon, std::size_t from = 0) { return daemon.relay().count("frame", R"("type":"ack")", from); }

// The results the phone heard for `id`, less those whose error is `except`.
std::size_t resultsFor(DaemonHarness& daemon, const std::string& id, const std::string& except = {}) {
    std::size_t n = 0;
    for (const auto& event : daemon.phoneEvents("commandResult"))
        if (event["commandResult"]["commandId"] == id &&
            (except.empty() || event["commandResult"].value("error", "") != except))
            ++n;
    return n;
}

std::optional<bool> storedSwitch(DaemonHarness& daemon, const std::string& connector) {
    auto settings = json::parse(testsupport::readFile(daemon.configFolder() / "settings.json"), nullptr, false);
    if (!settings.is_object() || !settings.contains("connectorEnabled")) return std::nullopt;
    return settings["connectorEnabled"].value(connector, false);
}

void expectCleanStop(DaemonHarness& daemon, int round) {
    const ProcessExit exit = daemon.stop(SIGTERM);
    const std::string log = daemon.log();
    const auto stopping = log.rfind("正在收尾");
    EXPECT_EQ(exit, (ProcessExit{true, 0})) << "round " << round << "; the daemon's log from its stop on:\n"
                                            << log.substr(stopping == std::string::npos ? 0 : log.rfind('\n', stopping) + 1);
    EXPECT_FALSE(std::filesystem::exists(daemon.root() / "run/wendro/daemon.pid")) << "round " << round;
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

TEST(DaemonRelay, StopsCleanlyWhileCommandsPourIn) {
    DaemonHarness daemon;
    daemon.pairPhone();
    for (int round = 1; round <= 20; ++round) {
        if (round > 1) daemon.restartPaired();
        // Counted from here on: scanning every earlier round's events on each relay line made the
        // later rounds crawl.
        const auto from = daemon.relay().eventCount();
        daemon.relay().control({{"op", "flood"}, {"count", 2000}, {"command", interruptCommand()}});
        // Under way: the first answers are out, most commands are still arriving.
        EXPECT_TRUE(daemon.waitUntil([&] { return acks(daemon, from) >= 20; })) << "round " << round;
        expectCleanStop(daemon, round);
    }
}

// The daemon's resident memory in kB: now ("VmRSS") or at its peak so far ("VmHWM").
std::size_t residentKB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// 40,000 distinct phone commands, each sealed as it is sent and 4,096 unanswered at a time (more
// than the host holds): the daemon's memory grows by a bounded amount while they pour in, and each
// gets its answer, its own or the refusal of a host with too many commands in hand or too many ids
// on record.
TEST(DaemonRelay, AFloodOfPhoneCommandsKeepsMemoryBoundedAndAnswersEach) {
    DaemonHarness::Options options;
    // The sanitizer's quarantine keeps up to 256 MB of freed memory: not what this measures.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=16";
    DaemonHarness daemon(options);
    daemon.pairPhone();
    const std::string ownAnswer = daemon.command(interruptCommand()).value("error", "");
    ASSERT_FALSE(ownAnswer.empty());
    const std::string refusal = "电脑上同时在处理的命令太多，这条没有执行，请稍后再试";
    const std::string ledgerFull = "电脑最近收到的命令太多，记不下这条，所以没有执行；请过一会儿再试";

    constexpr std::size_t count = 40'000;
    const pid_t pid = daemon.child().pid();
    const std::size_t beforeKB = residentKB(pid, "VmRSS");
    std::size_t mostKB = beforeKB;
    std::size_t looks = 0;
    std::size_t scanned = daemon.relay().eventCount();
    std::size_t answered = 0;
    std::map<std::string, std::size_t> answers;
    daemon.relay().control({{"op", "flood"}, {"count", count}, {"window", 4096}, {"command", interruptCommand()}});
    const bool allAnswered = testsupport::runUntil(
        daemon.io(),
        [&] {
            if (++looks % 64 == 0) mostKB = std::max(mostKB, residentKB(pid, "VmRSS"));
            scanned = daemon.relay().visit(scanned, [&](const json& event) {
                if (event.value("event", "") != "phoneEvent" || !event.contains("opened")) return;
                const json& opened = event["opened"];
                if (opened.value("kind", "") != "commandResult") return;
                ++answered;
                ++answers[opened["commandResult"].value("error", "(ok)")];
            });
            return answered >= count;
        },
        std::chrono::minutes(12));
    mostKB = std::max(mostKB, residentKB(pid, "VmRSS"));
    if (!allAnswered) {
        const std::string log = daemon.log();
        ADD_FAILURE() << answered << " of " << count << " answered; the daemon's log ends:\n"
                      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    for (const auto& [text, n] : answers)
        EXPECT_TRUE(text == ownAnswer || text == refusal || text == ledgerFull) << n << " × " << text;
    // The sanitizer build starts at half a gigabyte, so the growth is what counts.
    EXPECT_LT(mostKB - beforeKB, 200u * 1024) << "resident memory went from " << beforeKB << " kB to " << mostKB << " kB";
    expectCleanStop(daemon, 1);
}

// The relay keeps a command it saw and delivers it again after the daemon restarted.
TEST(DaemonRelay, ACommandReplayedAfterARestartDoesNotRunAgain) {
    DaemonHarness daemon;
    daemon.pairPhone();
    json a = switchCommand("claude", false);
    a["id"] = "cmd-a";
    auto sentA = daemon.relay().control({{"op", "command"}, {"command", a}});
    EXPECT_EQ(daemon.waitCommandResult("cmd-a")["ok"], true);
    json b = switchCommand("claude", true);
    b["id"] = "cmd-b";
    EXPECT_EQ(daemon.command(b)["ok"], true);
    expectCleanStop(daemon, 1);

    daemon.restartPaired();
    daemon.relay().control({{"op", "send"}, {"text", json({{"type", "command"}, {"command", sentA["sealed"]}}).dump()}});
    json c = interruptCommand();
    c["id"] = "cmd-c";
    daemon.command(c);  // commands are taken in order: cmd-a has had its turn
    EXPECT_EQ(daemon.relay().count("frame", R"("commandIds":["cmd-a"])"), 2u);  // acknowledged again
    EXPECT_EQ(resultsFor(daemon, "cmd-a"), 1u);                                 // but run once
    EXPECT_EQ(storedSwitch(daemon, "claude"), true);
    expectCleanStop(daemon, 2);
}

// Ids accepted by a daemon that kept them in the former whole file are still refused; the
// former file gives way to the log.
TEST(DaemonRelay, IdsOfTheFormerLedgerFileAreStillRefused) {
    const auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch());
    DaemonHarness::Options options;
    options.files["data/wendro/relay-commands.json"] = json({{"cmd-old", expiry.count()}}).dump();
    DaemonHarness daemon(options);
    daemon.pairPhone();
    json old = switchCommand("claude", false);
    old["id"] = "cmd-old";
    daemon.relay().control({{"op", "command"}, {"command", old}});
    json next = interruptCommand();
    next["id"] = "cmd-next";
    daemon.command(next);  // commands are taken in order: cmd-old has had its turn
    EXPECT_EQ(daemon.relay().count("frame", R"("commandIds":["cmd-old"])"), 1u);
    EXPECT_EQ(resultsFor(daemon, "cmd-old"), 0u);
    EXPECT_NE(storedSwitch(daemon, "claude"), false);
    EXPECT_FALSE(std::filesystem::exists(daemon.dataFolder() / "relay-commands.json"));
    EXPECT_TRUE(std::filesystem::exists(daemon.dataFolder() / "relay-commands.log"));

    // Killed outright, the daemon's log still refuses the ids it accepted.
    daemon.stop(SIGKILL);
    daemon.restartPaired();
    daemon.relay().control({{"op", "command"}, {"command", old}});
    daemon.relay().control({{"op", "command"}, {"command", next}});
    json last = interruptCommand();
    last["id"] = "cmd-last";
    daemon.command(last);
    EXPECT_EQ(resultsFor(daemon, "cmd-old"), 0u);
    // The kill can come before cmd-next's answer is on record as read: then this start gives it
    // again as it was. A second answer, never a second run, nor "interrupted".
    std::vector<json> nextAnswers;
    for (const auto& event : daemon.phoneEvents("commandResult"))
        if (event["commandResult"]["commandId"] == "cmd-next") nextAnswers.push_back(event["commandResult"]);
    ASSERT_FALSE(nextAnswers.empty());
    for (const auto& answer : nextAnswers) EXPECT_EQ(answer, nextAnswers.front());
    EXPECT_EQ(resultsFor(daemon, "cmd-next", "电脑上的 wendro 重启了，这条命令被打断，可能没有执行完"), nextAnswers.size());
    expectCleanStop(daemon, 1);
}

// The phone hears ok only once the switch is saved; a switch that cannot be saved fails.
TEST(DaemonRelay, ASwitchIsSavedBeforeItsAnswer) {
    DaemonHarness daemon;
    daemon.pairPhone();
    for (int round = 1; round <= 6; ++round) {
        if (round > 1) daemon.restartPaired();
        const bool enabled = round % 2 == 0;
        json command = switchCommand("claude", enabled);
        command["id"] = "switch-" + std::to_string(round);
        EXPECT_EQ(daemon.command(command)["ok"], true);
        daemon.stop(SIGKILL);
        EXPECT_EQ(storedSwitch(daemon, "claude"), enabled) << "round " << round;
    }

    // A folder in the settings file's place: no write can replace it.
    std::filesystem::remove(daemon.configFolder() / "settings.json");
    std::filesystem::create_directory(daemon.configFolder() / "settings.json");
    daemon.restartPaired();
    auto claudeEnabled = [&] {
        const auto status = daemon.status();
        for (const auto& connector : status.status->connectors)
            if (connector.kind == "claude") return connector.enabled;
        return false;
    };
    const bool before = claudeEnabled();
    json command = switchCommand("claude", !before);
    command["id"] = "switch-unsaved";
    auto result = daemon.command(command);
    EXPECT_EQ(result["ok"], false);
    EXPECT_TRUE(result.value("error", "").starts_with("设置没能保存（")) << result.dump();
    EXPECT_EQ(claudeEnabled(), before);
    auto refused = daemon.admin(AdminRequest::setConnectorRequest("claude", !before));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.value_or("").starts_with("设置没能保存（")) << refused.error.value_or("");
    EXPECT_EQ(claudeEnabled(), before);
    expectCleanStop(daemon, 1);
}

}  // namespace
}  // namespace wendro::testing
