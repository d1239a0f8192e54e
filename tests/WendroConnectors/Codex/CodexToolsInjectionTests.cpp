// Codex reaches the host's tool service through dotted configuration overrides.
#include "WendroConnectors/Codex/CodexToolsInjection.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(CodexToolsInjection, ConfigOverrides) {
    AgentToolsInjection inj{{"/opt/w/wendro", "http://127.0.0.1:4321"}, "T\"k"};
    const JSONValue overrides = codexConfigOverrides(inj);
    ASSERT_TRUE(overrides.objectValue());
    EXPECT_EQ(overrides.objectValue()->size(), 8u);
    EXPECT_EQ(*overrides["mcp_servers.wendro.command"]->stringValue(), "/opt/w/wendro");
    EXPECT_EQ(*overrides["mcp_servers.wendro.args"], JSONValue::array({"mcp"}));
    for (auto key : {"WENDRO_CLI", "WENDRO_TASK_TOKEN", "WENDRO_TOOLS_URL"}) {
        const std::string value = inj.environment().at(key);
        EXPECT_EQ(*overrides[std::string("mcp_servers.wendro.env.") + key]->stringValue(), value);
        EXPECT_EQ(*overrides[std::string("shell_environment_policy.set.") + key]->stringValue(), value);
    }
}

}  // namespace
}  // namespace wendro
