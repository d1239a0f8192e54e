#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"
#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"

namespace wendro::testing {
namespace {

using nlohmann::json;

std::function<std::shared_ptr<HostRelayAPI>(const URL&)> relayClients() {
    return [](const URL& url) { return std::make_shared<HostRelayAPIClient>(url, UncachedURLSession::shared()); };
}

// Pairing and the phone list through the real REST client against the scripted relay.
TEST_F(AgentHostTest, PairingAndPhonesAgainstTheScriptedRelay) {
    FakeRelay relay;
    relay.wakeOn(io);
    settings->relay = relay.httpURL();
    apiFactory = relayClients();
    makeHost();
    runAwaitable(io, host->start());

    runAwaitable(io, host->pairing().beginPairing());
    ASSERT_EQ(host->lifecycle().lastError(), std::nullopt);
    ASSERT_TRUE(host->pairing().offer());
    EXPECT_EQ(host->pairing().offer()->kind, PairingOffer::Kind::newPair);
    EXPECT_EQ(host->pairing().offer()->code, "123456");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].relayURL.text, relay.httpURL());
    EXPECT_TRUE(saved[0].offerKey);
    relay.sync();
    const auto registers = relay.events("request");
    ASSERT_FALSE(registers.empty());
    EXPECT_EQ(registers[0]["path"], "/agent/register");
    EXPECT_EQ(registers[0]["headers"]["x-protocol-version"], "3.9");

    // The group key arrives; the relay lists the phone with its sealed name.
    const PairKey groupKey = PairKey::random();
    sessions.back()->setup.observer->relayGroupKeyAdopted(groupKey);
    runUntil(io, [&] { return host->relayLink().credentials() && host->relayLink().credentials()->pairKey; });
    const auto agentId = host->relayLink().credentials()->agentId;
    Sealer names(groupKey, PairKey::Purpose::content);
    const json devices = {
        {"devices", json::array({{{"sealedName", names.sealValue(std::string("Lin 的 Pixel"), SealingContext::client()).text},
                                  {"platform", "android"},
                                  {"lastSeenAt", "2026-12-21T22:00:00Z"},
                                  {"clientId", "client-1"}}})},
        {"clients", json::array({{{"id", "client-1"}, {"addedAt", "2026-12-21T21:59:00Z"}}})}};
    // Twice: the background poll may take one (its reply is dropped, its credentials are old).
    for (int i = 0; i < 2; ++i) {
        relay.control({{"op", "rest"}, {"method", "GET"}, {"path", "/agent/devices"}, {"status", 200}, {"json", devices}});
    }
    runAwaitable(io, host->phones().refreshDevices());
    ASSERT_EQ(host->phones().pairedPhones().size(), 1u);
    EXPECT_EQ(host->phones().pairedPhones()[0].devices.at(0).name, "Lin 的 Pixel");

    relay.control(
        {{"op", "rest"}, {"method", "DELETE"}, {"path", "/pair/clients/client-1"}, {"status", 409}, {"body", "last phone"}});
    EXPECT_EQ(runAwaitable(io, host->phones().removeClient("client-1")), "这是组里最后一台手机，不能单独移除。");
    EXPECT_EQ(host->phones().pairedClients().size(), 1u);

    // With the group key a further phone joins through an invitation under the agent's token.
    runAwaitable(io, host->pairing().beginPairing());
    ASSERT_TRUE(host->pairing().offer());
    EXPECT_EQ(host->pairing().offer()->kind, PairingOffer::Kind::joinExisting);
    EXPECT_EQ(host->pairing().offer()->code, "654321");
    relay.sync();
    const auto requests = relay.events("request");
    const auto invite = std::find_if(requests.begin(), requests.end(),
                                     [](const json& e) { return e["path"] == "/agent/invite"; });
    ASSERT_NE(invite, requests.end());
    EXPECT_EQ((*invite)["headers"]["authorization"], "Bearer " + host->relayLink().credentials()->agentToken);
    EXPECT_EQ((*invite)["headers"]["x-agent-id"], agentId);
}

}  // namespace
}  // namespace wendro::testing

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/Network/BeastWebSocketTransport.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroAgentCore/Relay/RelayClient.hpp"

namespace wendro::testing {
namespace {

class AgentHostRelaySessionTest : public AgentHostTest {
protected:
    AgentHostRelaySessionTest() {
        relay.wakeOn(io);
        settings->relay = relay.httpURL();
        BeastWebSocketTransport::Options o;
        o.handshakeTimeout = 10;
        o.pongTimeout = 30;  // no test waits it out: it only ends a relay that never answers
        transport = std::make_shared<BeastWebSocketTransport>(io.get_executor(), o);
    }
    ~AgentHostRelaySessionTest() override {
        if (host) runAwaitable(io, host->shutdown());
        events.close();
        EXPECT_TRUE(testsupport::runUntilIdle(io));
    }

    void makeRelayHost() {
        apiFactory = relayClients();
        RelayClient::Options options;
        options.clock = &clock;
        options.jitter = [](double, double) { return 1.0; };
        sessionFactory = RelayClient::factory(io.get_executor(), transport,
                                              std::make_shared<testsupport::ChannelEvents>(events), options);
        makeHost();
    }

    json command(const std::string& id, const std::string& agentId) {
        return {{"id", id},
                {"agentId", agentId},
                {"createdAt", ProtocolJSON::timestamp(clock.now())},
                {"kind", "interrupt"},
                {"interrupt", {{"taskId", "claude:t1"}}}};
    }

    FakeRelay relay;
    std::shared_ptr<BeastWebSocketTransport> transport;
    Channel<Event> events;
};

// The main road: a host without credentials registers and offers a new pair; the phone claims it
// with a key envelope sealed to the offer key; the host keeps the pair key, drops the offer key
// and is connected; a phone command reaches the dispatcher and its sealed result the phone; the
// device list shows the phone's sealed name; the last phone cannot be removed; a close with 4001
// deletes the credentials.
TEST_F(AgentHostRelaySessionTest, MainRoadThroughTheScriptedRelayAndPhone) {
    makeRelayHost();
    runAwaitable(io, host->start());

    runAwaitable(io, host->pairing().beginPairing());
    ASSERT_TRUE(host->pairing().offer()) << host->lifecycle().lastError().value_or("");
    ASSERT_TRUE(host->relayLink().credentials() && host->relayLink().credentials()->offerKey);
    const std::string agentId = host->relayLink().credentials()->agentId;
    relay.waitEvents(io, "connected", 1);

    // The phone reads the link and claims: it seals its new group key to the offer key.
    const auto link = host->pairing().pairingLink(*host->pairing().offer());
    const std::string pk = link.substr(link.find("&pk=") + 4);
    relay.control({{"op", "pair"}, {"agentId", agentId}});
    relay.control({{"op", "hello"}, {"pairId", "pair-7"}, {"keyEnvelope", true}, {"offerPublicKey", pk}});
    ASSERT_TRUE(runUntil(io, [&] {
        return host->relayLink().state() == RelayConnectionState::of(RelayConnectionState::Case::connected) &&
               host->relayLink().credentials() && host->relayLink().credentials()->pairKey;
    }));
    EXPECT_FALSE(host->relayLink().credentials()->offerKey);
    EXPECT_EQ(host->relayLink().credentials()->pairId, "pair-7");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().pairKey, host->relayLink().credentials()->pairKey);
    EXPECT_FALSE(saved.back().offerKey);
    EXPECT_TRUE(host->relayLink().hasBeenClaimed());
    EXPECT_EQ(host->status().statusText(), "已连接 Relay");

    relay.control({{"op", "command"}, {"command", command("cmd-1", agentId)}});
    ASSERT_TRUE(runUntil(io, [&] {
        for (auto& e : relay.events("phoneEvent"))
            if (e.contains("opened") && e["opened"].value("kind", "") == "commandResult") return true;
        return false;
    }));
    EXPECT_EQ(dispatched, std::vector<std::string>{"cmd-1"});
    for (auto& e : relay.events("phoneEvent")) {
        if (e["opened"].value("kind", "") != "commandResult") continue;
        EXPECT_EQ(e["opened"]["commandResult"]["commandId"], "cmd-1");
        EXPECT_EQ(e["opened"]["commandResult"]["ok"], true);
    }

    const auto groupKey = *PairKey::fromBase64URL(*host->relayLink().credentials()->pairKey);
    Sealer names(groupKey, PairKey::Purpose::content);
    const json devices = {
        {"devices", json::array({{{"sealedName", names.sealValue(std::string("Lin 的 iPhone"), SealingContext::client()).text},
                                  {"platform", "ios"},
                                  {"lastSeenAt", "2026-12-21T22:00:00Z"},
                                  {"clientId", "client-1"}}})},
        {"clients", json::array({{{"id", "client-1"}, {"addedAt", "2026-12-21T21:59:00Z"}}})}};
    relay.control({{"op", "rest"}, {"method", "GET"}, {"path", "/agent/devices"}, {"status", 200}, {"json", devices}});
    runAwaitable(io, host->phones().refreshDevices());
    ASSERT_EQ(host->phones().pairedPhones().size(), 1u);
    EXPECT_EQ(host->phones().pairedPhones()[0].devices.at(0).name, "Lin 的 iPhone");

    relay.control(
        {{"op", "rest"}, {"method", "DELETE"}, {"path", "/pair/clients/client-1"}, {"status", 409}, {"body", "last phone"}});
    EXPECT_EQ(runAwaitable(io, host->phones().removeClient("client-1")), "这是组里最后一台手机，不能单独移除。");

    relay.control({{"op", "close"}, {"code", 4001}, {"reason", "revoked"}});
    ASSERT_TRUE(runUntil(io, [&] { return !host->relayLink().credentials(); }));
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(host->lifecycle().lastError(), "配对已被撤销，请重新配对");
    EXPECT_FALSE(host->relayLink().session());
    EXPECT_TRUE(host->phones().pairedClients().empty());
}

}  // namespace
}  // namespace wendro::testing

namespace wendro::testing {
namespace {

TEST(AgentHostUpload, PermissionScreenshotReachesThePhoneSealed) {
    asio::io_context io;
    FakeRelay relay;
    relay.wakeOn(io);
    const PairKey key = PairKey::random();
    RelayCredentials credentials{*URL::parse(relay.httpURL()), "agent-1", "token-1", "pair-1", key.toBase64URL(), std::nullopt};
    relay.control({{"op", "pair"}, {"agentId", "agent-1"}, {"pairKey", key.toBase64URL()}});
    const Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};
    const auto reply = runAwaitable(io, AgentHost::uploadPermissionScreenshot(credentials, "perm-1", png));
    EXPECT_EQ(reply.id, "perm-1");
    const auto opened = relay.control({{"op", "artifact"}, {"artifactId", "perm-1"}});
    ASSERT_EQ(opened["found"], true);
    EXPECT_EQ(opened["bytesBase64"], Base64::encode(png));

    // A relay that refuses: its error reaches the caller.
    relay.control(
        {{"op", "rest"}, {"method", "PUT"}, {"path", "/agent/artifacts/perm-2"}, {"status", 413}, {"body", "too large"}});
    try {
        runAwaitable(io, AgentHost::uploadPermissionScreenshot(credentials, "perm-2", png));
        ADD_FAILURE() << "the upload should fail";
    } catch (const RelayAPIError& error) {
        EXPECT_EQ(error.status(), 413);
    }
}

}  // namespace
}  // namespace wendro::testing
