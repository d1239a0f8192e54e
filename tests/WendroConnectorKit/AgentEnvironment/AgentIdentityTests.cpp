#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include "WendroVersion.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(AgentIdentity, CutsNameAndVersionInCharacters) {
    std::string emoji;
    for (int i = 0; i < 60; ++i) emoji += "👩‍💻";
    AgentIdentity a("id", emoji, "1234567890123456789012345");
    EXPECT_EQ(a.name, emoji);
    EXPECT_EQ(a.appVersion, "12345678901234567890");
    AgentIdentity b("id", std::string(61, 'n'), "1");
    EXPECT_EQ(b.name, std::string(60, 'n'));
    EXPECT_NE(a, AgentIdentity("id", emoji, "2"));
}

TEST(AgentIdentity, ReportsTheProgramsRealVersion) {
    EXPECT_EQ(AgentIdentity::defaultAppVersion(), programVersion);
    EXPECT_NE(AgentIdentity::defaultAppVersion(), "0");
    EXPECT_EQ(AgentIdentity::defaultName().find(".local"), std::string::npos);
}

TEST(HostIdentity, PredefinedHosts) {
    const auto& linux = HostIdentity::linux();
    EXPECT_EQ(linux.platform.rawValue(), "linux");
    EXPECT_EQ(linux.minClientProtocol, "3.5");
    ASSERT_TRUE(linux.capabilities);
    EXPECT_EQ(ProtocolJSON::encode(*linux.capabilities), R"({"previews":false,"remoteControl":false})");
    EXPECT_EQ(HostIdentity::macOS().capabilities, std::nullopt);
    EXPECT_EQ(HostIdentity::macOS().minClientProtocol, std::nullopt);
    EXPECT_EQ(HostIdentity::windows().platform.rawValue(), "windows");
}

}  // namespace
}  // namespace wendro
