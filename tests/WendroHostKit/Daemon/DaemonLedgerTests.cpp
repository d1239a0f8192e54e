// The record of accepted phone commands through the real daemon, the fixtures relay and phone:
// a relay that delivers the same sealed commands again (after a restart, after a flood) gets
// none of them run twice, whatever the disk, a stop or a kill did meanwhile; and no accepted
// command is left without an answer.
#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"
#include "WendroHostKit/Daemon/CodexDaemonOptions.hpp"

#include "Support/Files.hpp"
#include "Support/OwnFileSystem.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string diskFull = "电脑的磁盘满了，记不下这条命令，所以没有执行；腾出空间后再试";
const std::string quitting = "电脑正在退出";
const std::string interrupted = "电脑上的 wendro 重启了，这条命令被打断，可能没有执行完";
const std::string busy = "电脑上同时在处理的命令太多，这条没有执行，请稍后再试";
const std::string ledgerFull = "电脑最近收到的命令太多，记不下这条，所以没有执行；请过一会儿再试";

json switchCommand(const std::string& id, bool enabled) {
    return {
        {"id", id}, {"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "claude"}, {"enabled", enabled}}}};
}

json interruptCommand(const std::string& id) {
    return {{"id", id}, {"kind", "interrupt"}, {"interrupt", {{"taskId", "codex:nothing-here"}}}};
}

// What the phone heard for each command id so far: the errors of its results ("" for ok), counted
// from the `from`th relay event on, added to `heard`, and the results whole; and the ids the relay
// saw acknowledged.
struct Answers {
    std::map<std::string, std::vector<std::string>> heard;
    std::map<std::string, std::vector<std::string>> results;
    std::set<std::string> acked;
    std::size_t scanned = 0;
    void take(DaemonHarness& daemon) {
        scanned = daemon.relay().visit(scanned, [&](const json& event) {
            if (event.value("event", "") == "frame") {
                const std::string& text = event.at("text").get_ref<const std::string&>();
                if (text.find(R"("type":"ack")") == std::string::npos) return;
                const json ack = json::parse(text);
                for (const auto& id : ack.at("commandIds")) acked.insert(id.get<std::string>());
                return;
            }
            if (event.value("event", "") != "phoneEvent" || !event.contains("opened")) return;
            const json& opened = event["opened"];
            if (opened.value("kind", "") != "commandResult") return;
            const json& result = opened["commandResult"];
            heard[result.value("commandId", "")].push_back(result.value("ok", false) ? "" : result.value("error", "?"));
            results[result.value("commandId", "")].push_back(result.dump());
        });
    }
    // How often the command ran: its answers but the refusals of a command not run, an answer
    // given again as it was (the relay not known to have read it) counted once. Results carry the
    // second they finished in, so a run after a restart a second on never equals an earlier one.
    std::size_t runs(const std::string& id) const {
        auto found = heard.find(id);
        if (found == heard.end()) return 0;
        std::set<std::string> outcomes;
        for (std::size_t i = 0; i < found->second.size(); ++i) {
            const std::string& error = found->second[i];
            if (error != diskFull && error != quitting && error != interrupted && error != busy && error != ledgerFull)
                outcomes.insert(results.at(id)[i]);
        }
        return outcomes.size();
    }
    std::size_t count(const std::string& id) const { return heard.count(id) ? heard.at(id).size() : 0; }
    bool allAnswered(const std::vector<std::string>& ids) const {
        for (const auto& id : ids)
            if (!heard.count(id)) return false;
        return true;
    }
};

void replay(DaemonHarness& daemon, const std::vector<json>& sealed) {
    for (const auto& command : sealed)
        daemon.relay().control({{"op", "send"}, {"text", json({{"type", "command"}, {"command", command}}).dump()}});
}

// `count` commands made from `command` (without an id: each gets its own), until all are answered.
void floodAndWait(DaemonHarness& daemon, Answers& answers, const json& command, std::size_t count) {
    // In parts, each sealed and sent within the relay's reply limit.
    for (std::size_t sent = 0; sent < count; sent += 2'000)
        daemon.relay().control({{"op", "flood"}, {"count", std::min<std::size_t>(2'000, count - sent)}, {"command", command}});
    ASSERT_TRUE(testsupport::runUntil(
        daemon.io(),
        [&] {
            answers.take(daemon);
            return answers.heard.size() >= count;
        },
        std::chrono::minutes(12)))
        << answers.heard.size() << " of " << count << " answered";
}

// Phone tasks "start-<from>" … for the scripted Codex, `count` of them, their sealed commands
// added to `sealed`.
void sendHangingStarts(DaemonHarness& daemon, int from, int count, std::vector<std::string>& ids, std::vector<json>& sealed) {
    for (int i = from; i < from + count; ++i) {
        ids.push_back("start-" + std::to_string(i));
        const json command = {
            {"id", ids.back()},
            {"kind", "startTask"},
            {"startTask", {{"source", "codex"}, {"projectPath", (daemon.home() / "work").string()}, {"prompt", "hang"}}}};
        sealed.push_back(daemon.relay().control({{"op", "command"}, {"command", command}})["sealed"]);
    }
}

// The relay's replay of `sealed`, then one more command: commands are taken in order, so once
// that one is answered the replay has had its turn.
void replayAndWait(DaemonHarness& daemon, Answers& answers, const std::vector<json>& sealed, const std::string& marker) {
    replay(daemon, sealed);
    daemon.sendCommand(interruptCommand(marker));
    ASSERT_TRUE(daemon.waitUntil([&] {
        answers.take(daemon);
        return answers.count(marker) > 0;
    })) << daemon.log();
}

// With the data folder full, a command whose id cannot be put on record to run is refused and not
// run, its refusal said only once the refused id is on disk (in the room the ledger keeps ahead for
// itself). The relay's replay of every command, on the full disk, once there is room, and after a
// restart (clean or after a kill, the room made before the stop with no command between, or only
// after the stop), runs none of the refused ones, nor any of the others again.
TEST(DaemonLedger, ACommandThatCannotBeRecordedOnAFullDiskIsRefusedAndNeverRuns) {
    struct Case {
        int stop;
        bool roomBeforeTheStop;
        bool replayWithRoom;  // before the stop
    };
    for (const Case c :
         {Case{SIGTERM, true, true}, Case{SIGKILL, true, true}, Case{SIGKILL, true, false}, Case{SIGKILL, false, false}}) {
        SCOPED_TRACE(std::string(c.stop == SIGTERM ? "SIGTERM" : "SIGKILL") +
                     (c.roomBeforeTheStop ? ", room before it" : ", room after it") +
                     (c.replayWithRoom ? ", a replay between" : ", no command between"));
        testsupport::TempFolder mountRoot("wendro-full-disk");
        const fs::path data = mountRoot.path() / "data";
        const auto disk = testsupport::OwnMount::tmpfs(data, 8u << 20);
        if (!disk.mounted()) GTEST_SKIP() << "a tmpfs in a mount namespace of its own needs root";
        DaemonHarness::Options options;
        options.environment["XDG_DATA_HOME"] = data.string();
        DaemonHarness daemon(options);
        daemon.pairPhone();
        ASSERT_TRUE(disk.fill(data / "filler"));

        // Long ids: the room the log has allocated beyond what it keeps ahead takes a few dozen that
        // run, and what it keeps ahead the refusals of the rest.
        std::vector<std::string> ids;
        std::vector<json> sealed;
        for (int i = 0; i < 120; ++i) {
            const std::string id = "full-" + std::to_string(i) + "-" + std::string(500, 'i');
            ids.push_back(id);
            json command = i % 3 == 0 ? switchCommand(id, i % 2 == 0) : interruptCommand(id);
            sealed.push_back(daemon.relay().control({{"op", "command"}, {"command", command}})["sealed"]);
        }
        Answers answers;
        ASSERT_TRUE(daemon.waitUntil([&] {
            answers.take(daemon);
            return answers.allAnswered(ids);
        })) << daemon.log();
        std::set<std::string> refused;
        for (const auto& id : ids) {
            EXPECT_EQ(answers.count(id), 1u);
            if (answers.heard[id].front() == diskFull) refused.insert(id);
        }
        EXPECT_GE(refused.size(), 50u);

        replayAndWait(daemon, answers, sealed, "still-full");
        if (c.roomBeforeTheStop) fs::remove(data / "filler");
        if (c.replayWithRoom) replayAndWait(daemon, answers, sealed, "room-again");
        daemon.stop(c.stop);
        fs::remove(data / "filler");
        // What the full disk kept of the answers not known to be read comes again after the
        // restart, as it was; a run there finishes in a later second than any answer before.
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()));
        daemon.restartPaired();
        replayAndWait(daemon, answers, sealed, "restarted");
        for (const auto& id : ids) EXPECT_EQ(answers.runs(id), refused.count(id) ? 0u : 1u) << id.substr(0, 10);
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// 600 phone tasks whose start hangs: 32 run, 512 wait, and the rest are refused as too many. The
// relay's replay of the refused ones, in the same run and after a restart (clean or after a kill),
// runs none of them.
TEST(DaemonLedger, ACommandRefusedAsOneTooManyNeverRuns) {
    for (const int stop : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGKILL");
        DaemonHarness daemon(scriptedCodexOptions("silent-start"));
        findScriptedCodex(daemon);
        daemon.pairPhone();

        std::vector<std::string> ids;
        std::vector<json> sealed;
        sendHangingStarts(daemon, 0, 600, ids, sealed);
        Answers answers;
        ASSERT_TRUE(daemon.waitUntil([&] {
            answers.take(daemon);
            return answers.acked.size() >= 600 && answers.heard.size() >= 600 - 32 - 512;
        })) << daemon.log();
        std::vector<json> refusedSealed;
        std::set<std::string> refused;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!answers.heard.count(ids[i])) continue;
            EXPECT_EQ(answers.heard[ids[i]], std::vector<std::string>{busy}) << ids[i];
            refused.insert(ids[i]);
            refusedSealed.push_back(sealed[i]);
        }
        EXPECT_EQ(refused.size(), 600u - 32u - 512u);

        replayAndWait(daemon, answers, refusedSealed, "same-run");
        for (const auto& id : refused) EXPECT_EQ(answers.count(id), 1u) << id;
        daemon.stop(stop);
        daemon.restartPaired();
        replayAndWait(daemon, answers, refusedSealed, "restarted");
        for (const auto& id : refused) EXPECT_EQ(answers.runs(id), 0u) << id;
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// 200 phone tasks whose start hangs (an app-server that never answers a thread start): 32 run,
// the rest wait. A stop answers every waiting one before the session closes; a kill leaves them
// to the next start, which says they were interrupted. Either way each is answered once, and the
// relay's replay of all 200 after the restart starts none again.
TEST(DaemonLedger, NoAcceptedCommandIsLeftUnansweredByAStopOrAKill) {
    for (const int stop : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGKILL");
        DaemonHarness daemon(scriptedCodexOptions("silent-start"));
        findScriptedCodex(daemon);
        daemon.pairPhone();

        std::vector<std::string> ids;
        std::vector<json> sealed;
        sendHangingStarts(daemon, 0, 200, ids, sealed);
        ASSERT_TRUE(daemon.waitUntil([&] { return daemon.relay().count("frame", R"("type":"ack")") >= 200; })) << daemon.log();
        Answers answers;
        answers.take(daemon);
        EXPECT_TRUE(answers.heard.empty());  // all still starting or waiting

        daemon.stop(stop);
        answers.take(daemon);
        if (stop == SIGTERM) {
            std::size_t refused = 0;
            for (const auto& [id, heard] : answers.heard) refused += heard.front() == quitting;
            EXPECT_GE(refused, 200u - 32u) << "answered before the stop ended: " << answers.heard.size();
        }
        daemon.restartPaired();
        ASSERT_TRUE(daemon.waitUntil([&] {
            answers.take(daemon);
            return answers.allAnswered(ids);
        })) << answers.heard.size()
            << " of 200 answered; daemon log:\n"
            << daemon.log();
        replay(daemon, sealed);
        daemon.command(interruptCommand("after"));  // commands are taken in order: the replay has had its turn
        answers.take(daemon);
        for (const auto& id : ids) {
            EXPECT_EQ(answers.count(id), 1u) << id;
            if (stop == SIGKILL && answers.count(id)) {
                EXPECT_EQ(answers.heard[id].front(), interrupted) << id;
            }
        }
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// Phone tasks whose start hangs, a SIGTERM once some are acknowledged (the stop refuses those
// waiting and ends those running, each answer on its way just before the close), the rest sent to
// the stopping daemon, then the relay's replay of all of them to the next daemon: each is answered
// exactly once (by the one or the other), and none runs twice. With 540 acknowledged the stop
// refuses more than the relay takes in at once, and the close waits for it to read them.
TEST(DaemonLedger, EachCommandAroundAStopIsAnsweredExactlyOnce) {
    struct Case {
        int total;
        std::size_t stopAt;  // acknowledged
    };
    for (const Case c : {Case{200, 50}, Case{600, 540}}) {
        SCOPED_TRACE(std::to_string(c.total) + " commands, a SIGTERM once " + std::to_string(c.stopAt) + " are acknowledged");
        DaemonHarness daemon(scriptedCodexOptions("silent-start"));
        findScriptedCodex(daemon);
        daemon.pairPhone();
        std::vector<std::string> ids;
        std::vector<json> sealed;
        Answers answers;
        bool stopping = false;
        for (int i = 0; i < c.total; i += 10) {
            sendHangingStarts(daemon, i, 10, ids, sealed);
            if (stopping) continue;
            if (i == static_cast<int>(c.stopAt)) {
                ASSERT_TRUE(daemon.waitUntil([&] {
                    answers.take(daemon);
                    return answers.acked.size() >= c.stopAt;
                })) << daemon.log();
            }
            answers.take(daemon);
            if (answers.acked.size() >= c.stopAt) stopping = daemon.child().signal(SIGTERM);
        }
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
        answers.take(daemon);
        EXPECT_LT(answers.acked.size(), static_cast<std::size_t>(c.total));  // some were left to the next daemon
        // The next daemon's app-server starts tasks, so those it runs are answered at once.
        testsupport::writeFile(daemon.home() / ".local/bin/codex",
                               "#!/bin/sh\nexec node " + std::string(WENDRO_SOURCE_DIR) +
                                   "/tests/fixtures/codex-scripted/app-server.mjs turn-errors\n",
                               0700);
        daemon.restartPaired();
        replay(daemon, sealed);
        ASSERT_TRUE(daemon.waitUntil([&] {
            answers.take(daemon);
            return answers.allAnswered(ids);
        })) << daemon.log();
        daemon.command(interruptCommand("last"));  // after the replay
        answers.take(daemon);
        for (const auto& id : ids) {
            EXPECT_EQ(answers.count(id), 1u) << id;
            EXPECT_LE(answers.runs(id), 1u) << id;
        }
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// A SIGTERM while 10,000 reads come in: each read the daemon acknowledged is answered exactly
// once, by it or by the next start.
TEST(DaemonLedger, EachReadAcknowledgedBeforeAStopIsAnsweredExactlyOnce) {
    DaemonHarness daemon;
    daemon.pairPhone();
    Answers answers;
    answers.scanned = daemon.relay().eventCount();
    const json read = {{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "codex:nothing-here"}}}};
    for (int sent = 0; sent < 10'000; sent += 2'000)
        daemon.relay().control({{"op", "flood"}, {"count", 2'000}, {"command", read}});
    ASSERT_TRUE(daemon.waitUntil([&] {
        answers.take(daemon);
        return answers.heard.size() >= 500;
    })) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    daemon.restartPaired();
    daemon.command(interruptCommand("restarted"));
    ASSERT_TRUE(daemon.waitUntil([&] {
        answers.take(daemon);
        for (const auto& id : answers.acked)
            if (!answers.count(id)) return false;
        return true;
    })) << daemon.log();
    for (const auto& id : answers.acked) EXPECT_EQ(answers.count(id), 1u) << id;
}

// A stop held up past the watchdog by its peers: a Codex and an ACP agent that both ignore
// SIGTERM, each given its grace in turn. The reads answered before the stop are on record as
// answered when the watchdog ends the daemon, so the next start answers none of them again.
TEST(DaemonLedger, AStopThatOutlastsTheWatchdogAnswersNoReadTwice) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.local/bin/codex"] = "#!/bin/sh\ntrap '' TERM\nexec sleep 100000\n";
    options.files["home/.wendro/agents/stubborn.json"] =
        json{{"id", "stubborn"},
             {"name", "Stubborn"},
             {"command", "/bin/sh"},
             {"args", {"-c", "echo $$ > \"$HOME/acp.pid\"; trap '' TERM; exec sleep 100000"}}}
            .dump();
    DaemonHarness daemon(options);
    findScriptedCodex(daemon);
    daemon.pairPhone();
    ASSERT_TRUE(daemon.waitUntil([&] { return fs::exists(daemon.home() / "acp.pid"); })) << daemon.log();

    Answers answers;
    answers.scanned = daemon.relay().eventCount();
    const json read = {{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "codex:nothing-here"}}}};
    daemon.relay().control({{"op", "flood"}, {"count", 200}, {"command", read}});
    ASSERT_TRUE(daemon.waitUntil([&] {
        answers.take(daemon);
        return answers.heard.size() >= 200;
    })) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 1}));
    ASSERT_NE(daemon.log().find("收尾超时"), std::string::npos) << daemon.log();
    daemon.restartPaired();
    daemon.command(interruptCommand("restarted"));  // after the answers the start gives
    answers.take(daemon);
    for (const auto& id : answers.acked) EXPECT_EQ(answers.count(id), 1u) << id;
}

// Every result the phone opened, whole, by command id, from the `scanned`th relay event on.
struct Results {
    std::map<std::string, std::vector<json>> heard;
    std::size_t scanned = 0;
    void take(DaemonHarness& daemon) {
        scanned = daemon.relay().visit(scanned, [&](const json& event) {
            if (event.value("event", "") != "phoneEvent" || !event.contains("opened")) return;
            const json& opened = event["opened"];
            if (opened.value("kind", "") != "commandResult") return;
            heard[opened["commandResult"].value("commandId", "")].push_back(opened["commandResult"]);
        });
    }
};

// Commands answered while the relay reads, then a SIGTERM whose close the relay does not answer:
// it stops reading first, or it drops the connection at the daemon's close frame. The next start
// gives each answer not known to have been read again as it was (the phone keys on the id and
// sees one outcome), never "interrupted" for a command that ran, and the relay's replay of them
// all runs none again.
TEST(DaemonLedger, AnswersNotKnownToBeReadAreGivenAgainAsTheyWere) {
    struct Case {
        bool stopsReading;  // else: drops the connection at the close
        int total;
        bool answersPings;
    };
    for (const Case c : {Case{true, 200, false}, Case{true, 600, false}, Case{false, 200, false}, Case{false, 600, true}}) {
        SCOPED_TRACE(std::string(c.stopsReading ? "a relay that stops reading, " : "a relay that drops the close, ") +
                     std::to_string(c.total) + " commands" + (c.answersPings ? ", pings answered" : ""));
        DaemonHarness daemon;
        daemon.pairPhone();
        daemon.relay().control({{"op", "config"}, {"answerPings", c.answersPings}, {"answerClose", c.stopsReading}});
        Results results;
        results.scanned = daemon.relay().eventCount();
        std::vector<std::string> ids;
        std::vector<json> sealed;
        for (int i = 0; i < c.total; ++i) {
            ids.push_back("answered-" + std::to_string(i));
            const json command = i % 2 == 0 ? interruptCommand(ids.back())
                                            : json{{"id", ids.back()},
                                                   {"kind", "fetchMessages"},
                                                   {"fetchMessages", {{"taskId", "codex:nothing-here"}}}};
            sealed.push_back(daemon.relay().control({{"op", "command"}, {"command", command}})["sealed"]);
        }
        ASSERT_TRUE(daemon.waitUntil([&] {
            results.take(daemon);
            return results.heard.size() >= ids.size();
        })) << daemon.log();
        if (c.stopsReading) daemon.relay().control({{"op", "stopReading"}});
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
        if (c.stopsReading) daemon.relay().control({{"op", "resumeReading"}});
        daemon.restartPaired();
        replay(daemon, sealed);
        daemon.command(interruptCommand("after"));  // commands are taken in order: the replay has had its turn
        results.take(daemon);
        std::size_t again = 0;
        for (const auto& id : ids) {
            const auto& heard = results.heard[id];
            ASSERT_FALSE(heard.empty()) << id;
            again += heard.size() - 1;
            EXPECT_NE(heard.front().value("error", ""), interrupted) << id;
            for (const auto& result : heard) EXPECT_EQ(result, heard.front()) << id;
        }
        if (!c.answersPings) {
            EXPECT_GT(again, 0u);  // the next start did give them again
        }
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// Commands that change something, each answered, and a SIGKILL as soon as the phone has the last
// answer, before the relay could be known to have read it (it answers no ping): the next start
// gives each answer again as it was, and says "interrupted" of none.
TEST(DaemonLedger, ACommandAnsweredJustBeforeAKillIsNotToldInterruptedAfterIt) {
    DaemonHarness daemon;
    daemon.pairPhone();
    daemon.relay().control({{"op", "config"}, {"answerPings", false}});
    Results results;
    results.scanned = daemon.relay().eventCount();
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back("killed-after-" + std::to_string(i));
        daemon.sendCommand(i % 3 == 0 ? switchCommand(ids.back(), i % 2 == 0) : interruptCommand(ids.back()));
    }
    ASSERT_TRUE(daemon.waitUntil([&] {
        results.take(daemon);
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return results.heard.count(id) > 0; });
    })) << daemon.log();
    daemon.stop(SIGKILL);

    daemon.restartPaired();
    daemon.command(interruptCommand("after"));  // after the answers the start gives
    results.take(daemon);
    for (const auto& id : ids) {
        const auto& heard = results.heard[id];
        for (const auto& result : heard) {
            EXPECT_NE(result.value("error", ""), interrupted) << id;
            EXPECT_EQ(result, heard.front()) << id;
        }
    }
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// A daemon whose wall clock is off by what the file `offset` says (libfaketime), its steady clock untouched.
DaemonHarness::Options fakedClock(const fs::path& offset) {
    DaemonHarness::Options options;
    options.environment["LD_PRELOAD"] = faketime.string();
    options.environment["FAKETIME_TIMESTAMP_FILE"] = offset.string();
    options.environment["FAKETIME_NO_CACHE"] = "1";
    options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    options.environment["NO_FAKE_STAT"] = "1";
    options.environment["ASAN_OPTIONS"] = "verify_asan_link_order=0";  // libfaketime comes first
    return options;
}

// The daemon's wall clock stepped ahead by more than an accepted command had left of its window,
// a command that prunes the ledger, then the clock back again (libfaketime, the steady clock
// untouched): the relay's replay of the accepted command does not run it again, in the same run
// and with a restart while the clock is ahead.
TEST(DaemonLedger, AClockSteppedAheadAndBackReopensNoReplay) {
    ASSERT_TRUE(fs::exists(faketime)) << "this test needs libfaketime (the Debian package libfaketime)";
    struct Case {
        int age;   // of the accepted command, in seconds
        int step;  // of the clock
        bool restart;
    };
    for (const Case c : {Case{400, 300, false}, Case{30, 590, true}}) {
        SCOPED_TRACE("age " + std::to_string(c.age) + " s, step " + std::to_string(c.step) + " s");
        testsupport::TempFolder clockFolder("wendro-clock");
        const fs::path offset = clockFolder.path() / "faketime.rc";
        testsupport::writeFile(offset, "+0\n");
        DaemonHarness daemon(fakedClock(offset));
        daemon.pairPhone();

        json old = switchCommand("old", false);
        old["createdAt"] = ProtocolJSON::timestamp(std::chrono::system_clock::now() - std::chrono::seconds(c.age));
        const json sealed = daemon.relay().control({{"op", "command"}, {"command", old}})["sealed"];
        EXPECT_EQ(daemon.waitCommandResult("old")["ok"], true);

        testsupport::writeFile(offset, "+" + std::to_string(c.step) + "\n");
        if (c.restart) {
            EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
            daemon.restartPaired();
        }
        const json pruning = daemon.command(interruptCommand("pruning"));
        const auto stepped = parseInternetDateTimeWithFraction(pruning.value("finishedAt", ""));
        ASSERT_TRUE(stepped) << pruning.dump();
        EXPECT_GT(*stepped,
                  std::chrono::system_clock::now() + std::chrono::seconds(c.step - 60));  // the daemon's clock is ahead

        testsupport::writeFile(offset, "+0\n");
        Answers answers;
        answers.scanned = daemon.relay().eventCount();
        replay(daemon, {sealed});
        // Acknowledged, a command taken as new is on record and under way: it is answered by this
        // daemon or, cut by the stop, by the next start before anything it reads.
        ASSERT_TRUE(daemon.waitUntil([&] {
            answers.take(daemon);
            return answers.acked.count("old") > 0;
        })) << daemon.log();
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
        daemon.restartPaired();
        daemon.command(interruptCommand("after"));
        answers.take(daemon);
        EXPECT_EQ(answers.count("old"), 0u);  // counted from the replay on: not run again
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// The daemon's clock an hour ahead or behind the phone's (libfaketime): a command is refused for
// its age and told so, the refusal kept; with the clock put right and a restart, the relay's
// replay of it does not run it. The same stale command replayed thousands of times leaves a
// bounded number of log lines.
TEST(DaemonLedger, ACommandRefusedForItsAgeIsAnsweredAndNeverRunsOnceTheClockIsRight) {
    ASSERT_TRUE(fs::exists(faketime)) << "this test needs libfaketime (the Debian package libfaketime)";
    for (const std::string step : {"+3600", "-3600"}) {
        SCOPED_TRACE("clock " + step + " s");
        testsupport::TempFolder clockFolder("wendro-clock");
        const fs::path offset = clockFolder.path() / "faketime.rc";
        testsupport::writeFile(offset, step + "\n");
        DaemonHarness daemon(fakedClock(offset));
        daemon.pairPhone();

        Answers answers;
        answers.scanned = daemon.relay().eventCount();
        const json sealed = daemon.relay().control({{"op", "command"}, {"command", switchCommand("stale", false)}})["sealed"];
        const std::string frame = json({{"type", "command"}, {"command", sealed}}).dump();
        daemon.relay().control({{"op", "send"}, {"text", frame}, {"times", 3000}});
        daemon.command(interruptCommand("after-replay"));  // taken after the replay
        const std::string log = daemon.log();
        std::size_t lines = 0;
        for (auto at = log.find("秒窗口"); at != std::string::npos; at = log.find("秒窗口", at + 1)) ++lines;
        EXPECT_LT(lines, 100u);

        const json refused = daemon.waitCommandResult("stale");
        EXPECT_EQ(refused["ok"], false);
        const std::string refusal = refused.value("error", "");
        EXPECT_NE(refusal.find("电脑的时钟和手机的相差"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(step[0] == '+' ? "电脑快" : "电脑慢"), std::string::npos) << refusal;
        answers.take(daemon);
        EXPECT_EQ(answers.count("stale"), 1u);  // answered once

        testsupport::writeFile(offset, "+0\n");
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
        daemon.restartPaired();
        answers = Answers{};
        answers.scanned = daemon.relay().eventCount();
        replay(daemon, {sealed});
        ASSERT_TRUE(daemon.waitUntil([&] {
            answers.take(daemon);
            return answers.acked.count("stale") > 0;
        })) << daemon.log();
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
        daemon.restartPaired();
        daemon.command(interruptCommand("after-restart"));
        answers.take(daemon);
        for (const auto& error : answers.heard["stale"]) EXPECT_EQ(error, refusal);  // never run
        const auto status = daemon.status();
        for (const auto& connector : status.status->connectors) {
            if (connector.kind == "claude") {
                EXPECT_TRUE(connector.enabled);
            }
        }
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    }
}

// The ledger full of newer ids (a relay's flood of 20,001 commands in one window) still holds the
// earlier ones: the replay of an earlier switch is not run again.
TEST(DaemonLedger, AFloodBeyondTheLedgersSizeKeepsEarlierIdsOnRecord) {
    DaemonHarness daemon;
    daemon.pairPhone();
    const auto sentOff = daemon.relay().control({{"op", "command"}, {"command", switchCommand("switch-off", false)}});
    EXPECT_EQ(daemon.waitCommandResult("switch-off")["ok"], true);
    EXPECT_EQ(daemon.command(switchCommand("switch-on", true))["ok"], true);

    Answers answers;
    answers.scanned = daemon.relay().eventCount();
    json command = interruptCommand("");
    command.erase("id");
    floodAndWait(daemon, answers, command, 20'001);
    if (::testing::Test::HasFatalFailure()) return;

    replay(daemon, {sentOff["sealed"]});
    daemon.command(interruptCommand("after"));
    answers.take(daemon);
    EXPECT_EQ(answers.count("switch-off"), 0u);  // counted from the flood on: not run again
    const auto status = daemon.status();
    for (const auto& connector : status.status->connectors) {
        if (connector.kind == "claude") {
            EXPECT_TRUE(connector.enabled);
        }
    }
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

bool claudeEnabled(DaemonHarness& daemon) {
    const auto status = daemon.status();
    for (const auto& connector : status.status->connectors)
        if (connector.kind == "claude") return connector.enabled;
    return false;
}

// More reads than the ledger holds, then a restart: the reads' ids give way after it as before, so
// a switch sent at once is served, not refused until they expire.
TEST(DaemonLedger, ReadsThatGaveWayBeforeARestartGiveWayAfterIt) {
    DaemonHarness daemon;
    daemon.pairPhone();
    Answers answers;
    answers.scanned = daemon.relay().eventCount();
    const json read = {{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "codex:nothing-here"}}}};
    floodAndWait(daemon, answers, read, RelayCommandLedger::capacity + 500);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    daemon.restartPaired();
    const json switched = daemon.command(switchCommand("switch-off", false));
    EXPECT_EQ(switched["ok"], true) << switched.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

// The ledger full of live ids it must keep (put in its log before a start): a switch is refused
// as one too many for the ledger, and the refusal kept. With room again (the ids gone from the
// log, as their time would take them) and a restart after a kill, the relay's replay of the
// switch does not run it.
TEST(DaemonLedger, ACommandRefusedForAFullLedgerNeverRuns) {
    DaemonHarness daemon;
    daemon.pairPhone();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    const fs::path log = daemon.dataFolder() / "relay-commands.log";
    std::string text = testsupport::readFile(log);
    const auto wallNow = std::chrono::system_clock::now();
    const auto steadyNow = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < RelayCommandLedger::capacity; ++i)
        text += RelayCommandLedger::encodeRecord("seed-" + std::to_string(i), wallNow + std::chrono::seconds(600), true,
                                                 steadyNow + RelayCommandLedger::steadyKeep);
    testsupport::writeFile(log, text);
    daemon.restartPaired();

    const json sealed = daemon.relay().control({{"op", "command"}, {"command", switchCommand("full-switch", false)}})["sealed"];
    const json refused = daemon.waitCommandResult("full-switch");
    EXPECT_EQ(refused.value("error", ""), ledgerFull) << refused.dump();
    EXPECT_EQ(daemon.stop(SIGKILL), (ProcessExit{false, SIGKILL}));

    std::string kept;
    std::istringstream lines(testsupport::readFile(log));
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("[\"seed-")) kept += line + "\n";
    testsupport::writeFile(log, kept);
    daemon.restartPaired();
    Answers answers;
    answers.scanned = daemon.relay().eventCount();
    replayAndWait(daemon, answers, {sealed}, "after");
    EXPECT_EQ(answers.runs("full-switch"), 0u);
    EXPECT_TRUE(claudeEnabled(daemon));
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

// The log renamed away while the daemon runs (a data folder others could write): the next command
// writes it whole again at its path, so the relay's replay of an earlier switch after a restart is
// not run again. Renamed with nothing after it and the daemon killed, the next start says the log
// went missing.
TEST(DaemonLedger, ALogRenamedAwayWhileRunningIsWrittenAgainAtItsPath) {
    DaemonHarness daemon;
    daemon.pairPhone();
    const auto sentOff = daemon.relay().control({{"op", "command"}, {"command", switchCommand("switch-off", false)}});
    EXPECT_EQ(daemon.waitCommandResult("switch-off")["ok"], true);
    const fs::path log = daemon.dataFolder() / "relay-commands.log";
    fs::rename(log, daemon.root() / "moved-away.log");
    EXPECT_EQ(daemon.command(switchCommand("switch-on", true))["ok"], true);
    EXPECT_TRUE(daemon.waitForLog("relay-commands.log 已不是在写的文件")) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
    daemon.restartPaired();

    Answers answers;
    answers.scanned = daemon.relay().eventCount();
    replayAndWait(daemon, answers, {sentOff["sealed"]}, "after");
    EXPECT_EQ(answers.count("switch-off"), 0u);  // counted from the replay on: not run again

    fs::rename(log, daemon.root() / "moved-again.log");
    EXPECT_EQ(daemon.stop(SIGKILL), (ProcessExit{false, SIGKILL}));
    daemon.restartPaired();
    EXPECT_TRUE(daemon.waitForLog("relay-commands.log 不见了")) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

}  // namespace
}  // namespace wendro::testing
