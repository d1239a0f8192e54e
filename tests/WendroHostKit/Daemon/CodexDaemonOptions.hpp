#pragma once

// The real `wendro daemon` set up for the scripted Codex app-server of tests/fixtures/codex-scripted,
// for what the real one cannot be made to do on purpose.

#include "WendroHostKit/DaemonHarness.hpp"

#include <filesystem>
#include <string>

namespace wendro::testing {

// The system's programs only, the scripted app-server playing `scenario` where a user's install
// puts codex, and a project folder "work" in the home.
inline DaemonHarness::Options scriptedCodexOptions(const std::string& scenario) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.local/bin/codex"] = "#!/bin/sh\nexec node " + std::string(WENDRO_SOURCE_DIR) +
                                             "/tests/fixtures/codex-scripted/app-server.mjs " + scenario + "\n";
    options.files["home/work/README"] = "work\n";
    return options;
}

// Once the daemon runs: codex made executable and looked for again.
inline void findScriptedCodex(DaemonHarness& daemon) {
    std::filesystem::permissions(daemon.home() / ".local/bin/codex", std::filesystem::perms::owner_all);
    daemon.admin(AdminRequest::make(AdminRequest::Kind::redetectAgents));
}

}  // namespace wendro::testing
