#pragma once

// The real `wendro daemon` set up for the real claude of tests/agents against the fake Messages
// API: the common start of the Claude main-road tests.

#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace wendro::testing {

// The API's environment but the folders the daemon's own HOME decides; curl, sed and sh for the
// hook script; claude where a user's install puts it; a project folder.
inline DaemonHarness::Options claudeDaemonOptions(const claudetest::FakeMessagesAPI& api) {
    DaemonHarness::Options options;
    for (const auto& [key, value] : api.environment("", ""))
        if (key != "HOME" && key != "CLAUDE_CONFIG_DIR" && !key.starts_with("XDG_")) options.environment[key] = value;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/claude"] = claudetest::realClaude();
    options.files["home/project/README"] = "the project\n";
    return options;
}

// The user runs claude at the computer in `project`, asked `prompt`, with the daemon's HOME: its
// hooks go through the installed script and curl.
inline ChildProcess claudeAtTheComputer(const DaemonHarness& daemon, const claudetest::FakeMessagesAPI& api,
                                        const std::string& project, const std::string& prompt) {
    SpawnOptions run;
    run.executable = claudetest::realClaude();
    run.arguments = {"-p", prompt};
    auto environment = api.environment(daemon.home().string(), (daemon.home() / ".claude").string());
    environment.erase("CLAUDE_CONFIG_DIR");
    run.environment = environment;
    run.workingDirectory = project;
    run.stdinMode = ChildStdio::null();
    run.stdoutMode = ChildStdio::null();
    run.stderrMode = ChildStdio::null();
    return PlatformProcess::spawn(run);
}

// The question of a session at the computer as the phone saw it: the task from the desktop that
// waits for an approval. None when `givenUp` holds first or the wait runs out.
inline std::optional<nlohmann::json> desktopQuestion(
    DaemonHarness& daemon, const std::function<bool()>& givenUp = [] { return false; }) {
    std::optional<nlohmann::json> asking;
    daemon.waitUntil([&] {
        for (const auto& event : daemon.phoneEvents("taskUpdated"))
            if (event["task"]["status"] == "waitingApproval" && event["task"]["origin"] == "desktop") asking = event["task"];
        return asking || givenUp();
    });
    return asking;
}

}  // namespace wendro::testing
