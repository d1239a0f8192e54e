#pragma once

// The real `wendro daemon` set up for the real claude of tests/agents against the fake Messages
// API: the common start of the Claude main-road tests.

#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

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

}  // namespace wendro::testing
