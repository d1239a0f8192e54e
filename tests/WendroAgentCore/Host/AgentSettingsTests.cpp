#include "WendroAgentCore/Host/AgentSettings.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

std::shared_ptr<InMemoryKeyValueStore> storeWith(std::initializer_list<std::pair<std::string, KeyValue>> values) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    for (const auto& [key, value] : values) store->set(value, key);
    return store;
}

TEST(AgentSettings, DefaultsOverAnEmptyStoreWriteOnlyTheSyncDate) {
    auto memory = std::make_shared<InMemoryKeyValueStore>();
    AgentSettings settings(memory, "/home/u");
    EXPECT_EQ(settings.relayURLString(), RelayEndpoint::production);
    EXPECT_FALSE(settings.developerMode());
    EXPECT_EQ(settings.codexHomePath(), "/home/u/.codex");
    EXPECT_EQ(settings.pollIntervalSeconds(), 2);
    EXPECT_EQ(settings.projectsRootPath(), "/home/u/WendroProjects");
    EXPECT_TRUE(settings.claudeDesktopSyncEnabled());
    EXPECT_TRUE(settings.connectorStates().empty());
    EXPECT_TRUE(settings.acpEnabledOverrides().empty());
    EXPECT_TRUE(settings.persistsRelayURL());
    EXPECT_EQ(*memory->object("claudeDesktopSyncSince")->get<KeyValueDate>(), settings.claudeDesktopSyncSince());
    EXPECT_FALSE(memory->object("relayURL"));
    EXPECT_FALSE(memory->object("pollInterval"));
}

TEST(AgentSettings, PollIntervalAndRelayURLReading) {
    struct Case {
        KeyValue stored;
        double expected;
    } cases[] = {{KeyValue(0), 2}, {KeyValue(-3.0), 2}, {KeyValue("5"), 2}, {KeyValue(5), 5.0}, {KeyValue(100), 100}};
    for (const auto& c : cases)
        EXPECT_EQ(AgentSettings(storeWith({{"pollInterval", c.stored}}), "/h").pollIntervalSeconds(), c.expected);
    EXPECT_EQ(AgentSettings(storeWith({{"relayURL", KeyValue("")}}), "/h").relayURLString(), "");
}

TEST(AgentSettings, ConnectorStatesFromBothForms) {
    AgentSettings mapped(
        storeWith({{"connectorEnabled",
                    KeyValue(KeyValueMap{{"codex", KeyValue(false)}, {"acp", KeyValue(true)}, {"nope", KeyValue(true)}})}}),
        "/h");
    EXPECT_EQ(mapped.connectorStates(), (std::map<ConnectorKind, bool>{{ConnectorKind::codex, false}}));

    AgentSettings older(storeWith({{"connectorEnabled", KeyValue(KeyValueMap{{"codex", KeyValue("yes")}})},
                                   {"enabledConnectors", KeyValue(KeyValueArray{KeyValue("claude")})}}),
                        "/h");
    EXPECT_EQ(older.connectorStates(), (std::map<ConnectorKind, bool>{{ConnectorKind::codex, false},
                                                                      {ConnectorKind::claude, true},
                                                                      {ConnectorKind::hermes, false},
                                                                      {ConnectorKind::pi, false},
                                                                      {ConnectorKind::openclaw, false}}));

    AgentSettings unusable(storeWith({{"enabledConnectors", KeyValue(KeyValueArray{KeyValue("claude"), KeyValue(3)})}}), "/h");
    EXPECT_TRUE(unusable.connectorStates().empty());
}

TEST(AgentSettings, SetEnabledConnectorsWritesBothKeys) {
    auto store = storeWith({});
    AgentSettings settings(store, "/h");
    settings.setEnabledConnectors({ConnectorKind::claude, ConnectorKind::acp});
    auto map = store->dictionary("connectorEnabled");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 6u);
    EXPECT_EQ(*map->at("claude").get<bool>(), true);
    for (auto name : {"codex", "hermes", "pi", "openclaw", "dsh"}) EXPECT_EQ(*map->at(name).get<bool>(), false) << name;
    EXPECT_EQ(*store->array("enabledConnectors"), KeyValueArray{KeyValue("claude")});
    EXPECT_EQ(settings.connectorStates().size(), 6u);
}

// A phone's switch rewrites the settings file once, with every key of the switches in it.
TEST(AgentSettings, ConnectorChoicesGoToTheFileInOneWrite) {
    class CountingStore final : public KeyValueStore {
    public:
        std::optional<KeyValue> object(std::string_view key) override { return inner.object(key); }
        void set(std::optional<KeyValue> value, std::string_view key) override {
            ++writes;
            inner.set(std::move(value), key);
        }
        void setValues(std::vector<Change> changes) override {
            ++writes;
            for (auto& [key, value] : changes) inner.set(std::move(value), key);
        }
        InMemoryKeyValueStore inner;
        int writes = 0;
    };
    auto store = std::make_shared<CountingStore>();
    AgentSettings settings(store, "/h");
    const int before = store->writes;
    settings.setConnectorChoices({ConnectorKind::codex}, {{"gemini", false}});
    EXPECT_EQ(store->writes, before + 1);
    EXPECT_EQ(*store->array("enabledConnectors"), KeyValueArray{KeyValue("codex")});
    EXPECT_EQ(*store->dictionary("connectorEnabled")->at("codex").get<bool>(), true);
    EXPECT_EQ(*store->dictionary("acpEnabled")->at("gemini").get<bool>(), false);
    EXPECT_EQ(settings.acpEnabledOverrides(), (std::map<std::string, bool>{{"gemini", false}}));
}

TEST(AgentSettings, SaveKeepsAnOverriddenRelayOutOfTheStore) {
    auto store = storeWith({{"relayURL", KeyValue("https://mine.example")}});
    AgentSettings settings(store, "/h");
    settings.setRelayURLString("https://override.example");
    settings.setPersistsRelayURL(false);
    settings.setDeveloperMode(true);
    settings.save();
    EXPECT_EQ(store->string("relayURL"), "https://mine.example");
    EXPECT_EQ(*store->object("developerMode")->get<bool>(), true);
    EXPECT_EQ(store->string("codexHome"), "/h/.codex");
    EXPECT_EQ(store->doubleValue("pollInterval"), 2);
    EXPECT_EQ(store->string("projectsRoot"), "/h/WendroProjects");
}

TEST(AgentSettings, AcpOverridesGoToTheStore) {
    AgentSettings settings(storeWith({}), "/h");
    settings.setAcpEnabledOverrides({{"gemini", false}});
    EXPECT_EQ(settings.acpEnabledOverrides(), (std::map<std::string, bool>{{"gemini", false}}));
    EXPECT_EQ(settings.defaults()->dictionary(AgentSettings::acpEnabledKey)->at("gemini"), KeyValue(false));
}

TEST(AgentSettings, DerivedValues) {
    AgentSettings settings(storeWith({{"codexHome", KeyValue("~/cx")}, {"relayURL", KeyValue(" ftp://x \n")}}), "/h");
    EXPECT_EQ(settings.codexHomeURL(), "/h/cx");
    EXPECT_TRUE(settings.relayURL());
    EXPECT_FALSE(settings.relayEnvironment());  // not an http(s) relay
}

}  // namespace
}  // namespace wendro
