#include "WendroProtocol/AgentInfo.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolTesting.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace wendro {
namespace {

using testing::expectDecodeFailures;
using testing::reencode;
using Kind = DecodingError::Kind;

TEST(ConnectorRef, ConstructorKeepsIDOnlyForACP) {
    ConnectorRef codex(ConnectorKind::codex, "x");
    EXPECT_EQ(codex.id, std::nullopt);
    EXPECT_EQ(codex.description(), "codex");
    EXPECT_EQ(ConnectorRef::acp("my-agent").description(), "acp:my-agent");
    ConnectorRef assigned(ConnectorKind::claude);
    assigned.id = "x";
    EXPECT_EQ(assigned.description(), "claude:x");
}

TEST(ConnectorRef, Parse) {
    EXPECT_EQ(ConnectorRef::parse("acp:my-agent"), ConnectorRef::acp("my-agent"));
    EXPECT_EQ(ConnectorRef::parse("acp:-x"), ConnectorRef::acp("-x"));
    EXPECT_EQ(ConnectorRef::parse("codex"), ConnectorRef(ConnectorKind::codex));
    EXPECT_EQ(ConnectorRef::parse("dsh"), ConnectorRef(ConnectorKind::dsh));
    for (std::string_view bad :
         {"acp", "acp:", "acp:a:b", "acp:My-Agent", "codex:x", "Codex", "unknown", "", "codex:", ":acp"}) {
        EXPECT_EQ(ConnectorRef::parse(bad), std::nullopt) << bad;
    }
    for (ConnectorKind kind : allCases<ConnectorKind>()) {
        if (kind != ConnectorKind::acp) {
            EXPECT_EQ(ConnectorRef::parse(ConnectorRef(kind).description()), ConnectorRef(kind));
        }
    }
}

TEST(ConnectorRef, OrderAndHashFollowTextForm) {
    std::set<ConnectorRef> refs;
    for (ConnectorKind kind : allCases<ConnectorKind>()) refs.insert(ConnectorRef(kind));
    refs.insert(ConnectorRef::acp("zed"));
    refs.insert(ConnectorRef::acp("a1"));
    std::vector<std::string> order;
    for (const auto& ref : refs) order.push_back(ref.description());
    EXPECT_EQ(order,
              (std::vector<std::string>{"acp", "acp:a1", "acp:zed", "claude", "codex", "dsh", "hermes", "openclaw", "pi"}));
    std::unordered_set<ConnectorRef> hashed{ConnectorRef::acp("a"), ConnectorRef::acp("a"), ConnectorRef(ConnectorKind::acp)};
    EXPECT_EQ(hashed.size(), 2u);
    EXPECT_NE(ConnectorRef(ConnectorKind::acp), ConnectorRef::acp(""));
}

TEST(IdentifierRules, Tables) {
    const std::string c32(32, 'a'), c33(33, 'a'), m64(64, 'M'), m65(65, 'M'), e16(16, 'e'), e17(17, 'e');
    for (const std::string& ok : {c32, std::string("-x"), std::string("my-agent"), std::string("0")})
        EXPECT_TRUE(isValidConnectorID(ok)) << ok;
    for (const std::string& bad : {c33, std::string(""), std::string("my_agent"), std::string("Agent"), std::string("a b")})
        EXPECT_FALSE(isValidConnectorID(bad)) << bad;
    for (const std::string& ok : {m64, std::string("org/model-1.5:beta_2"), std::string("m-")})
        EXPECT_TRUE(isValidModelID(ok)) << ok;
    for (const std::string& bad :
         {m65, std::string(""), std::string("-model"), std::string("mod\xc3\xa8le"), std::string("a b")})
        EXPECT_FALSE(isValidModelID(bad)) << bad;
    for (const std::string& ok : {e16, std::string("high"), std::string("x-high")}) EXPECT_TRUE(isValidEffort(ok)) << ok;
    for (const std::string& bad : {e17, std::string(""), std::string("High"), std::string("-low")})
        EXPECT_FALSE(isValidEffort(bad)) << bad;
    EXPECT_TRUE(hasOnlySlugCharacters(""));
    EXPECT_TRUE(hasOnlyModelIDCharacters(""));
}

TEST(AgentPlatform, OpenEnumeration) {
    AgentPlatform shouted = ProtocolJSON::decode<AgentPlatform>(R"("Linux")");
    EXPECT_EQ(shouted.value(), AgentPlatformCase::other);
    EXPECT_EQ(ProtocolJSON::encode(shouted), R"("Linux")");
    EXPECT_EQ(ProtocolJSON::decode<AgentPlatform>(R"("linux")").value(), AgentPlatformCase::linux);
    EXPECT_EQ(ProtocolJSON::decode<AgentPlatform>(R"("")").rawValue(), "");
    EXPECT_EQ(AgentPlatform::catchAll("linux"), AgentPlatform(AgentPlatformCase::linux));
    EXPECT_EQ(std::hash<AgentPlatform>{}(AgentPlatform::catchAll("linux")),
              std::hash<AgentPlatform>{}(AgentPlatformCase::linux));
}

TEST(ConnectorKind, ClosedEnumeration) {
    EXPECT_EQ(ProtocolJSON::decode<ConnectorKind>(R"("claude")"), ConnectorKind::claude);
    testing::expectDecodeFailure<ConnectorKind>(
        {R"("Claude")", Kind::dataError, {}, "Cannot initialize ConnectorKind from invalid String value Claude"});
}

// ---------------------------------------------------------------------------------------------

std::string model(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","displayName":"M")" + extra + "}";
}

std::string connector(const std::string& kind, const std::string& extra = "") {
    return R"({"kind":")" + kind + R"(","displayName":"C","available":true,"enabled":true,"status":"ok","taskCount":0)" +
           extra + "}";
}

std::string agent(const std::string& connectors, const std::string& extra = "") {
    return R"({"agentId":"a1","name":"Host","platform":"linux","online":true,"lastSeenAt":"2025-03-07T09:05:02Z",)"
           R"("appVersion":"1.0","connectors":[)" +
           connectors + "]" + extra + "}";
}

std::string repeated(int count, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + item(i);
    return out;
}

TEST(ModelOption, Checks) {
    EXPECT_NO_THROW(ProtocolJSON::decode<ModelOption>(model("m", R"(,"efforts":["low","high"],"defaultEffort":"high")")));
    EXPECT_NO_THROW(ProtocolJSON::decode<ModelOption>(model("m", R"(,"efforts":["a","b","c","d","e","f","g","h"])")));
    const std::string effortsText = "efforts must be 1...8 valid, unique values";
    expectDecodeFailures<ModelOption>({
        {model("-m"), Kind::dataError, jsonPath("id"), "invalid model id"},
        {model(""), Kind::dataError, jsonPath("id"), "invalid model id"},
        {model("m", R"(,"efforts":[])"), Kind::dataError, jsonPath("efforts"), effortsText},
        {model("m", R"(,"efforts":["low","low"])"), Kind::dataError, jsonPath("efforts"), effortsText},
        {model("m", R"(,"efforts":["High"])"), Kind::dataError, jsonPath("efforts"), effortsText},
        {model("m", R"(,"efforts":["a","b","c","d","e","f","g","h","i"])"), Kind::dataError, jsonPath("efforts"), effortsText},
        {model("m", R"(,"defaultEffort":"high")"), Kind::dataError, jsonPath("defaultEffort"),
         "defaultEffort must be one of efforts"},
        {model("m", R"(,"efforts":["low"],"defaultEffort":"high")"), Kind::dataError, jsonPath("defaultEffort"),
         "defaultEffort must be one of efforts"},
        {model("-m", R"(,"efforts":[])"), Kind::dataError, jsonPath("id"), "invalid model id"},
        {R"({"id":"m"})", Kind::missingKey, jsonPath("displayName"), ""},
    });
}

TEST(ConnectorInfo, Checks) {
    EXPECT_NO_THROW(ProtocolJSON::decode<ConnectorInfo>(connector("codex")));
    EXPECT_NO_THROW(ProtocolJSON::decode<ConnectorInfo>(connector("acp", R"(,"connectorId":"my-agent")")));
    auto models = [](int count) {
        return R"(,"models":[)" + repeated(count, [](int i) { return model("m" + std::to_string(i)); }) + "]";
    };
    EXPECT_NO_THROW(ProtocolJSON::decode<ConnectorInfo>(connector("codex", models(24))));
    const std::string modelsText = "models must be 1...24 entries, unique by id";
    const std::string acpText = "kind acp needs a valid connectorId";
    expectDecodeFailures<ConnectorInfo>({
        {connector("codex", R"(,"models":[])"), Kind::dataError, jsonPath("models"), modelsText},
        {connector("codex", models(25)), Kind::dataError, jsonPath("models"), modelsText},
        {connector("codex", R"(,"models":[)" + model("m") + "," + model("m") + "]"), Kind::dataError, jsonPath("models"),
         modelsText},
        {connector("codex", R"(,"taskCount":-1)"), Kind::dataError, jsonPath("taskCount"), "taskCount must be >= 0, got -1"},
        {connector("codex", R"(,"connectorId":"x")"), Kind::dataError, jsonPath("connectorId"),
         "connectorId is only allowed for kind acp"},
        {connector("acp"), Kind::dataError, jsonPath("connectorId"), acpText},
        {connector("acp", R"(,"connectorId":"My-Agent")"), Kind::dataError, jsonPath("connectorId"), acpText},
        {connector("acp", R"(,"connectorId":")" + std::string(33, 'a') + "\""), Kind::dataError, jsonPath("connectorId"),
         acpText},
        // Only the first failing check is reported; nested errors come before the row's own checks.
        {connector("acp", R"(,"taskCount":-3)"), Kind::dataError, jsonPath("taskCount"), "taskCount must be >= 0, got -3"},
        {connector("acp", R"(,"taskCount":-3,"models":[)" + model("a") + "," + model("-b") + "]"), Kind::dataError,
         jsonPath("models", 1, "id"), "invalid model id"},
        {connector("codex", R"(,"status":"broken")"), Kind::dataError, jsonPath("status"),
         "Cannot initialize Status from invalid String value broken"},
    });
}

TEST(ConnectorInfo, IdentityIgnoresForeignConnectorID) {
    ConnectorInfo row{.kind = ConnectorKind::codex, .connectorId = "x"};
    EXPECT_EQ(row.id(), ConnectorRef(ConnectorKind::codex));
}

TEST(AgentInfo, Checks) {
    auto acpRows = [](int count) {
        return repeated(count, [](int i) { return connector("acp", R"(,"connectorId":"a)" + std::to_string(i) + "\""); });
    };
    EXPECT_NO_THROW(ProtocolJSON::decode<AgentInfo>(agent(acpRows(16))));
    EXPECT_NO_THROW(ProtocolJSON::decode<AgentInfo>(agent("")));
    EXPECT_NO_THROW(ProtocolJSON::decode<AgentInfo>(
        agent(connector("codex") + "," + connector("claude"), R"(,"worktrees":true,"canRemoveProjects":false)")));
    expectDecodeFailures<AgentInfo>({
        {agent(acpRows(17)), Kind::dataError, jsonPath("connectors"), "at most 16 connectors, got 17"},
        {agent(connector("codex") + "," + connector("codex")), Kind::dataError, jsonPath("connectors"),
         "connectors must be unique by (kind, connectorId)"},
        {agent(acpRows(1) + "," + acpRows(1)), Kind::dataError, jsonPath("connectors"),
         "connectors must be unique by (kind, connectorId)"},
        {agent("", R"(,"worktrees":false)"), Kind::dataError, jsonPath("worktrees"), "worktrees is only written as true"},
        {agent("", R"(,"workspace":false)"), Kind::dataError, jsonPath("workspace"), "workspace is only written as true"},
        {agent("", R"(,"canRestartConnectors":false)"), Kind::dataError, jsonPath("canRestartConnectors"),
         "canRestartConnectors is only written as true"},
        {agent("", R"(,"canChooseProjectParent":false)"), Kind::dataError, jsonPath("canChooseProjectParent"),
         "canChooseProjectParent is only written as true"},
        {agent("", R"(,"worktrees":false,"workspace":false)"), Kind::dataError, jsonPath("worktrees"), ""},
        {agent(connector("codex", R"(,"taskCount":-1)") + "," + connector("codex"), R"(,"worktrees":false)"), Kind::dataError,
         jsonPath("connectors", 0, "taskCount"), ""},
        {agent("null"), Kind::missingValue, jsonPath("connectors", 0), ""},
        {R"({"agentId":"a"})", Kind::missingKey, jsonPath("name"), ""},
    });
}

TEST(AgentInfo, WritesWhatIsStored) {
    const std::string minimal = agent("");
    EXPECT_EQ(reencode<AgentInfo>(minimal),
              R"({"agentId":"a1","appVersion":"1.0","connectors":[],"lastSeenAt":"2025-03-07T09:05:02Z","name":"Host",)"
              R"("online":true,"platform":"linux"})");
    EXPECT_EQ(reencode<AgentInfo>(agent("", R"(,"capabilities":{},"canRemoveProjects":false)")),
              R"({"agentId":"a1","appVersion":"1.0","canRemoveProjects":false,"capabilities":{},"connectors":[],)"
              R"("lastSeenAt":"2025-03-07T09:05:02Z","name":"Host","online":true,"platform":"linux"})");
    // A producer that passes false is written as false, and a receiver refuses it.
    AgentInfo built = ProtocolJSON::decode<AgentInfo>(minimal);
    built.worktrees = false;
    EXPECT_THROW(ProtocolJSON::decode<AgentInfo>(ProtocolJSON::encode(built)), DecodingError);
}

TEST(HostCapabilities, AbsentFlagMeansSupported) {
    HostCapabilities caps = ProtocolJSON::decode<HostCapabilities>(R"({"previews":false})");
    EXPECT_FALSE(caps.supportsPreviews());
    EXPECT_TRUE(caps.supportsFetchFile());
    EXPECT_EQ(ProtocolJSON::encode(caps), R"({"previews":false})");
    EXPECT_EQ(ProtocolJSON::encode(HostCapabilities{}), "{}");
}

}  // namespace
}  // namespace wendro
