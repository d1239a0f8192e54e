// The agents' own folders, as their path types name them.
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace wendro {
namespace {

TEST(AgentBinary, AgentStatePaths) {
    testsupport::TempFolder dir;
    HermesPaths hermes(dir.str());
    EXPECT_EQ(hermes.stateDatabase(), std::nullopt);
    std::ofstream(dir.str() + "/state.db").flush();
    EXPECT_EQ(hermes.stateDatabase(), dir.str() + "/state.db");
    EXPECT_EQ(PiPaths("/p/agent").sessionsDirectory(), "/p/agent/sessions");
    EXPECT_EQ(OpenClawPaths("/o").configFile(), "/o/openclaw.json");
    const std::string home = PlatformPath::homeDirectory();
    EXPECT_EQ(PiPaths().agentDirectory, PlatformPath::join(home, ".pi/agent"));
    EXPECT_EQ(HermesPaths().hermesHome, PlatformPath::join(home, ".hermes"));
    EXPECT_EQ(OpenClawPaths().stateDirectory, PlatformPath::join(home, ".openclaw"));
}

}  // namespace
}  // namespace wendro
