// A DeepSeek Harness web host's questions on the main road: the real `wendro daemon` links to the
// fake web host of tests/fixtures/dsh-web serving its dsh home, and the sealed fake phone answers
// the questions a session asks, once with a choice and once with a follow-up's words; the login
// key and the cookie made from it never reach the daemon's log.
#include "WendroHostKit/Daemon/DshDaemonOptions.hpp"

#include "Support/FakeDshWeb.hpp"
#include "Support/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

TEST(DshWebMainRoad, TheQuestionsOfAHostSessionAreAnsweredFromThePhone) {
    DaemonHarness daemon(dshDaemonOptions());
    const std::string dshHome = (daemon.home() / ".dsh").string();
    const json sessions = {
        {{"id", "w2"},
         {"cwd", "/srv/app"},
         {"title", "App work"},
         {"records",
          {{{"type", "user/message"},
            {"data", {{"source", {{"kind", "user"}}}, {"content", {{{"type", "text"}, {"text", "earlier"}}}}}}}}}}};
    FakeDshWeb host(dshHome, json{{"sessions", sessions}}.dump());
    daemon.pairPhone();
    daemon.waitPhoneTask("dsh:w2", [](const json& t) { return t["title"] == "App work"; });

    // A question with options, answered with the phone's choice.
    json result = daemon.command(
        {{"kind", "followUp"}, {"followUp", {{"taskId", "dsh:w2"}, {"prompt", "ask: which colour?"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    json asking = daemon.waitPhoneTask("dsh:w2", [](const json& t) { return t["status"] == "waitingInput"; });
    const json pending = asking["pendingRequest"];
    EXPECT_EQ(pending["kind"], "input");
    ASSERT_EQ(pending["questions"].size(), 1u) << asking.dump();
    EXPECT_EQ(pending["questions"][0]["question"], "which colour?");
    EXPECT_EQ(pending["questions"][0]["options"].size(), 2u);
    result = daemon.command({{"kind", "approve"},
                             {"approve",
                              {{"taskId", "dsh:w2"},
                               {"requestId", pending["id"]},
                               {"decision", "allow"},
                               {"answers", {{pending["questions"][0]["id"], {"yes"}}}}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    json answered = daemon.waitPhoneTask(
        "dsh:w2", [](const json& t) { return t["status"] == "completed" && t.value("lastMessage", "") == "Answered: yes"; });
    EXPECT_EQ(answered["origin"], "desktop");
    auto sent = host.calls("$events/result");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].valueAtPath({"args", "outcome", "value"})->serialized(),
              R"({"answers":[{"id":"q1","selected":["yes"]}]})");

    // While a question waits, a follow-up's words are its answer and nothing is prompted.
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", "dsh:w2"}, {"prompt", "ask: and the size?"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTask("dsh:w2", [](const json& t) { return t["status"] == "waitingInput"; });
    const std::size_t prompts = host.calls("session/prompt").size();
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", "dsh:w2"}, {"prompt", "large"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    daemon.waitPhoneTask("dsh:w2", [](const json& t) { return t.value("lastMessage", "") == "Answered: large"; });
    EXPECT_EQ(host.calls("session/prompt").size(), prompts);

    // The login key and the cookie made from it never reach the log.
    const std::string credentials = testsupport::readFile(daemon.home() / ".dsh/.credentials.yaml");
    const auto at = credentials.find("secret: ");
    ASSERT_NE(at, std::string::npos);
    const std::string key = credentials.substr(at + 8, 43);
    EXPECT_EQ(daemon.log().find(key), std::string::npos);
    EXPECT_EQ(daemon.log().find("dsh-auth-"), std::string::npos);
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
