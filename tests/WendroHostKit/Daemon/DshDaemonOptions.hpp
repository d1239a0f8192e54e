#pragma once

// The real `wendro daemon` set up for the stand-in dsh of tests/fixtures/dsh: the common start of
// the DeepSeek Harness main-road tests.

#include "WendroHostKit/DaemonHarness.hpp"

#include <string>

namespace wendro::testing {

// The system's programs only, and dsh where a user's install puts it.
inline DaemonHarness::Options dshDaemonOptions() {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/dsh"] = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/dsh/dsh";
    return options;
}

}  // namespace wendro::testing
