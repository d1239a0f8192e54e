#pragma once

// The real `wendro daemon` set up for the real Codex, pi and opencode of tests/agents against
// their fake model APIs: the common start of their main-road tests.

#include "WendroConnectors/Pi/PiTestSupport.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/FakeChatAPI.hpp"
#include "Support/FakeResponsesAPI.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace wendro::testing {

// Codex configured for the fake model, and a project folder "work".
inline DaemonHarness::Options codexDaemonOptions(const testsupport::FakeResponsesAPI& model) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.environment["FAKE_API_KEY"] = "fake";
    options.files["home/.codex/config.toml"] = model.codexConfig();
    options.files["home/work/README"] = "a project\n";
    return options;
}

// Codex as an npm global install links it (the daemon runs the native binary beside the launcher),
// and the daemon told to look for agents again.
inline void installCodex(DaemonHarness& daemon) {
    const std::filesystem::path link = daemon.home() / ".local/bin/codex";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(testsupport::codexPackage + "/bin/codex.js", link);
    daemon.admin(AdminRequest::make(AdminRequest::Kind::redetectAgents));
}

// node for pi itself; pi where a user's npm install puts it, its provider the fake API; a project.
inline DaemonHarness::Options piDaemonOptions(const pitest::FakeChatAPI& api) {
    DaemonHarness::Options options;
    options.environment = pitest::piOfflineEnvironment();
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/pi"] = pitest::realPi();
    for (const auto& [path, text] : pitest::piAgentFiles(api.port)) options.files["home/" + path] = text;
    options.files["home/project/README"] = "the project\n";
    return options;
}

// A phone task whose first turn failed before its agent wrote the session down: the agent's own
// reason is its last message, the body of its failure notice and its transcript. Answers it.
inline std::string expectTheAgentsReasonOnThePhone(DaemonHarness& daemon, const std::string& id,
                                                   const std::string& failedNotice) {
    const nlohmann::json failed = daemon.waitPhoneTask(id, [](const nlohmann::json& t) { return t["status"] == "failed"; });
    const std::string reason = failed.value("lastMessage", "");
    EXPECT_FALSE(reason.empty()) << failed.dump() << daemon.log();
    EXPECT_EQ(reason.find('\x1b'), std::string::npos) << reason;
    const nlohmann::json notice = daemon.waitPhoneEvent("notify")["notify"];
    EXPECT_EQ(notice["taskId"], id);
    EXPECT_EQ(notice["category"], "TASK_FAILED");
    EXPECT_EQ(notice["title"], failedNotice);
    EXPECT_EQ(notice["body"], reason);
    const nlohmann::json result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    EXPECT_EQ(result["ok"], true) << result.dump();
    if (result["ok"] != true) return reason;
    const nlohmann::json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    std::vector<std::pair<std::string, std::string>> said;
    for (const auto& message : messages["messages"]) said.emplace_back(message["role"], message["text"]);
    EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{{"agent", reason}})) << messages.dump();
    return reason;
}

// opencode under the home folder, its model the fake API, its folders the daemon's own; a project.
// XDG_DATA_HOME is set (the harness's data folder): opencode keeps its database there, and so
// the reader must look there too.
inline DaemonHarness::Options openCodeDaemonOptions(const testsupport::FakeChatAPI& api) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    for (const auto& [key, value] : testsupport::openCodeEnvironment("", api))
        if (!key.starts_with("XDG_") && key != "HOME") options.environment[key] = value;
    options.links["home/.opencode/bin/opencode"] = testsupport::openCodeProgram();
    options.files["cfg/opencode/opencode.json"] = testsupport::openCodeConfig(api);
    options.files["home/project/README"] = "the project\n";
    options.peerLogs["opencode"] = "data/opencode/log";
    // opencode writes some of its errors (a failed abort, say) to its ACP output, where the daemon
    // logs them as private text: shown, they are the only account of what went wrong there.
    options.environment["WENDRO_LOG_PRIVATE"] = "1";
    return options;
}

}  // namespace wendro::testing
