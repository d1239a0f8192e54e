// DeepSeek Harness web host on the main road: the real `wendro daemon` finds the fake dsh web
// host of tests/fixtures/dsh-web serving its dsh home (through /proc, as a real host), logs in
// with the host's own secret, lists its sessions for the phone, and the phone prompts one, answers
// the approval it asks for and reads its transcript.
#include "WendroHostKit/Daemon/DshDaemonOptions.hpp"

#include "Support/FakeDshWeb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

TEST(DshWebMainRoad, ADesktopSessionOfARunningWebHostIsPromptedAndAnsweredFromThePhone) {
    DaemonHarness daemon(dshDaemonOptions());
    const std::string dshHome = (daemon.home() / ".dsh").string();
    const json sessions = {
        {{"id", "w1"},
         {"cwd", "/srv/site"},
         {"title", "Site work"},
         {"running", false},
         {"records",
          {{{"type", "user/message"},
            {"data", {{"source", {{"kind", "user"}}}, {"content", {{{"type", "text"}, {"text", "earlier"}}}}}}}}}}};
    FakeDshWeb host(dshHome, json{{"sessions", sessions}}.dump());
    daemon.pairPhone();

    json listed = daemon.waitPhoneTask("dsh:w1", [](const json& t) { return t["title"] == "Site work"; });
    EXPECT_EQ(listed["origin"], "desktop");
    EXPECT_EQ(listed["controllable"], true);

    json result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", "dsh:w1"}, {"prompt", "approve: Bash"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    json asking = daemon.waitPhoneTask("dsh:w1", [](const json& t) { return t["status"] == "waitingApproval"; });
    // The daemon's tool service is on, so the prompt went with the tools pipe's block, which the
    // fake host takes as part of the tool's name: only the start is compared.
    EXPECT_NE(asking["pendingRequest"]["summary"].get<std::string>().find("Bash"), std::string::npos) << asking.dump();
    result = daemon.command(
        {{"kind", "approve"},
         {"approve", {{"taskId", "dsh:w1"}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    json done = daemon.waitPhoneTask("dsh:w1", [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "").starts_with("Ran Bash");
    });
    EXPECT_EQ(done["origin"], "desktop");

    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "dsh:w1"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    std::vector<std::string> users;
    for (const auto& message : messages["messages"])
        if (message["role"] == "user") users.push_back(message["text"]);
    EXPECT_EQ(users, (std::vector<std::string>{"earlier", "approve: Bash"})) << "the block is not shown: " << messages.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
