#pragma once

// A phone task on the real daemon whose real claude (against the fake Messages API) hands out its
// tool environment, and the running tool server that environment names: the common ground of the
// tool API, tool command line and MCP server main-road tests.

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroHostKit/Daemon/ClaudeDaemonOptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

namespace wendro::testing {

inline std::string pngBytes(std::uint32_t width, std::uint32_t height) {
    std::string d = "\x89PNG\r\n\x1a\n";
    d += std::string("\0\0\0\x0dIHDR", 8);
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) d += static_cast<char>((v >> shift) & 0xFF);
    d += std::string(40, '\x01');
    return d;
}

struct ToolTaskRoad : ::testing::Test {
    using json = nlohmann::json;

    claudetest::FakeMessagesAPI api;
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;
    std::string toolsURL;

    void SetUp() override {
        DaemonHarness::Options options = claudeDaemonOptions(api);
        options.files["home/project/shot.png"] = pngBytes(640, 480);
        options.files["home/project/clip.mp4"] = std::string(
                                                     "\0\0\0\x18"
                                                     "ftypmp42",
                                                     12) +
                                                 std::string(500, 'v');
        options.files["home/project/notes.txt"] = "plain notes\n";
        daemon = std::make_unique<DaemonHarness>(options);
        project = (daemon->home() / "project").string();
        daemon->pairPhone();
        const std::string marker = "本机工具服务器已监听 127.0.0.1:";
        ASSERT_TRUE(daemon->waitForLog(marker)) << daemon->log();
        const std::string log = daemon->log();
        const auto at = log.find(marker) + marker.size();
        toolsURL = "http://127.0.0.1:" + log.substr(at, log.find_first_not_of("0123456789", at) - at);
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    static auto status(const std::string& wanted) {
        return [wanted](const json& t) { return t["status"] == wanted; };
    }

    // Starts a phone task with `prompt` and lets it finish, allowing what it asks for.
    std::string runTask(const std::string& prompt, std::optional<std::string> expectedAsk = {}) {
        json result = daemon->command(
            {{"kind", "startTask"}, {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", prompt}}}});
        EXPECT_EQ(result["ok"], true) << result.dump() << daemon->log();
        const std::string id = result["taskId"];
        json state = daemon->waitPhoneTask(
            id, [](const json& t) { return t["status"] == "waitingApproval" || t["status"] == "completed"; });
        if (state["status"] == "waitingApproval") {
            if (expectedAsk) {
                EXPECT_EQ(state["pendingRequest"]["summary"], *expectedAsk);
            }
            json answer = daemon->command(
                {{"kind", "approve"},
                 {"approve", {{"taskId", id}, {"requestId", state["pendingRequest"]["id"]}, {"decision", "allow"}}}});
            EXPECT_EQ(answer["ok"], true) << answer.dump();
            daemon->waitPhoneTask(id, status("completed"));
        }
        return id;
    }
    // A phone task whose agent writes its own tool token into the project; returns (task, token).
    std::pair<std::string, std::string> taskWithToken(const std::string& file) {
        const std::string id = runTask("run-bash printf %s \"$WENDRO_TASK_TOKEN\" > " + file, "Bash");
        return {id, claudetest::readFile(project + "/" + file)};
    }
    // The tool environment of a task, as its agent gets it.
    std::map<std::string, std::string> toolEnvironment(const std::string& token) const {
        return {{"HOME", daemon->home().string()},
                {"PATH", "/usr/bin:/bin"},
                {"WENDRO_TOOLS_URL", toolsURL},
                {"WENDRO_TASK_TOKEN", token},
                {"WENDRO_CLI", WENDRO_EXECUTABLE}};
    }

    // What the phone opens of an artifact the host put on the relay.
    std::string phoneArtifact(const std::string& id) {
        json found = daemon->relay().control({{"op", "artifact"}, {"artifactId", id}});
        if (found["found"] != true) return {};
        auto bytes = Base64::decode(found["bytesBase64"].get<std::string>());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
};

}  // namespace wendro::testing
