#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/KeyEnvelope.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"

#include <map>

namespace wendro::testing {
namespace {

using State = RelayConnectionState::Case;

std::map<std::string, std::string> linkItems(const std::string& link) {
    std::map<std::string, std::string> items;
    const auto query = link.substr(link.find('?') + 1);
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const auto item = query.substr(start, end - start);
        const auto eq = item.find('=');
        items[item.substr(0, eq)] = item.substr(eq + 1);
        start = end + 1;
    }
    return items;
}

// A host without credentials registers, shows a newPair link, takes the group key the phone
// sealed to the offer key, drops the offer key and becomes claimed; commands reach the
// dispatcher; the device list shows the phone's sealed name; the last phone cannot be
// removed alone; a revocation forgets the pairing.
TEST_F(AgentHostTest, MainRoadFromRegistrationToRevocation) {
    startedHost();
    ASSERT_TRUE(host->lifecycle().isReady());
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(host->status().statusText(), "未配对");

    run(host->pairing().beginPairing());
    EXPECT_EQ(relayAPI->calls.front(), "register");
    ASSERT_EQ(saved.size(), 1u);
    const RelayCredentials fresh = saved[0];
    EXPECT_EQ(fresh.relayURL.text, "https://relay.example.test");
    EXPECT_EQ(fresh.agentId, "agent-1");
    ASSERT_TRUE(fresh.offerKey);
    EXPECT_FALSE(fresh.pairKey);
    EXPECT_EQ(host->relayLink().credentials(), fresh);
    EXPECT_EQ(host->pairing().offer(), (PairingOffer{PairingOffer::Kind::newPair, "CODE-1", "2026-12-21T22:00:00Z"}));
    EXPECT_FALSE(host->pairing().isPairing());
    EXPECT_EQ(host->relayLink().pairingStage(), PairingStage::awaitingClaim);
    EXPECT_EQ(store->agentId, "agent-1");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->starts, 1);
    EXPECT_EQ(sessions[0]->setup.credentials, fresh);
    EXPECT_EQ(sessions[0]->setup.minClientProtocol, "3.5");

    // The phone reads the offer's public key from the link and seals a new group key to it.
    const auto items = linkItems(host->pairing().pairingLink(*host->pairing().offer()));
    EXPECT_EQ(items.at("relay"), "https://relay.example.test");
    EXPECT_EQ(items.at("code"), "CODE-1");
    EXPECT_EQ(items.at("agent"), "agent-1");
    const auto offerPrivate = *Base64URL::decode(*fresh.offerKey);
    EXPECT_EQ(items.at("pk"), Base64URL::encode(Crypto::x25519PublicKey(offerPrivate)));
    EXPECT_FALSE(items.contains("key"));

    const PairKey groupKey = PairKey::random();
    const auto phoneEphemeral = Crypto::x25519Generate();
    const auto envelope = KeyEnvelope::seal(groupKey.root(), *KeyEnvelope::decodePublicKey(items.at("pk")), "agent-1",
                                            phoneEphemeral.privateKey);
    // What the relay client does with the hello: open with the offer key, report the key.
    const PairKey opened(KeyEnvelope::open(envelope, offerPrivate, "agent-1"));
    sessions[0]->setup.observer->relayPairIdChanged("pair-9");
    sessions[0]->setup.observer->relayGroupKeyAdopted(opened);
    sessions[0]->setup.observer->relayStateChanged(RelayConnectionState::of(State::connected));
    settle();

    ASSERT_TRUE(host->relayLink().credentials());
    EXPECT_EQ(host->relayLink().credentials()->pairKey, groupKey.toBase64URL());
    EXPECT_EQ(host->relayLink().credentials()->pairId, "pair-9");
    EXPECT_FALSE(host->relayLink().credentials()->offerKey);
    EXPECT_EQ(saved.back(), *host->relayLink().credentials());
    EXPECT_EQ(host->relayLink().keyFingerprint(), groupKey.fingerprint());
    EXPECT_TRUE(host->relayLink().hasBeenClaimed());
    EXPECT_EQ(host->relayLink().pairingStage(), PairingStage::claimed);
    EXPECT_EQ(host->status().statusText(), "已连接 Relay");
    EXPECT_EQ(orchestration->remoteControlKeys.back(), (std::pair<std::optional<std::string>, bool>{"agent-1", true}));

    Command command;
    command.id = "cmd-1";
    command.agentId = "agent-1";
    const auto result = run(sessions[0]->setup.commandHandler.lock()->handleCommand(command));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.commandId, "cmd-1");
    EXPECT_EQ(dispatched, std::vector<std::string>{"cmd-1"});

    Sealer names(groupKey, PairKey::Purpose::content);
    relayAPI->lastDevices.devices = {{names.sealValue(std::string("Lin 的 Pixel"), SealingContext::client()),
                                      DeviceRegistration::Platform::android, "2026-12-21T21:59:00Z", "client-1"}};
    relayAPI->lastDevices.clients = {{"client-1", std::nullopt, "2026-12-21T21:58:00Z"}};
    run(host->phones().refreshDevices());
    ASSERT_EQ(host->phones().pairedPhones().size(), 1u);
    EXPECT_EQ(host->phones().pairedPhones()[0].devices[0].name, "Lin 的 Pixel");
    EXPECT_EQ(host->phones().pairedPhones()[0].client.name, "Android");

    relayAPI->removals.push_back(failing<bool>(409));
    EXPECT_EQ(run(host->phones().removeClient("client-1")), "这是组里最后一台手机，不能单独移除。");
    EXPECT_EQ(host->phones().pairedClients().size(), 1u);
    EXPECT_FALSE(host->phones().removingClientId());

    sessions[0]->setup.observer->relayStateChanged(RelayConnectionState::of(State::revoked));
    settle();
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(host->relayLink().credentials());
    EXPECT_FALSE(host->pairing().offer());
    EXPECT_FALSE(host->relayLink().session());
    EXPECT_FALSE(host->relayLink().hasBeenClaimed());
    EXPECT_TRUE(host->phones().devices().empty());
    EXPECT_TRUE(host->phones().pairedClients().empty());
    EXPECT_EQ(host->lifecycle().lastError(), "配对已被撤销，请重新配对");
    EXPECT_EQ(host->status().statusText(), "未配对");
    EXPECT_EQ(store->agentId, "");
    EXPECT_EQ(orchestration->phoneSessionDrops, 1);
    EXPECT_EQ(orchestration->remoteControlKeys.back(), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
}

TEST_F(AgentHostTest, InviteOutcomes) {
    struct Case {
        const char* name;
        std::optional<Scripted<AgentInviteResponse>> invite;
        bool registers;
        std::optional<std::string> lastError;
    };
    const std::vector<Case> cases = {
        {"success", std::nullopt, false, std::nullopt},
        {"409 registers silently", failing<AgentInviteResponse>(409), true, std::nullopt},
        {"401 registers", failing<AgentInviteResponse>(401), true, std::nullopt},
        {"500 ends the run", failing<AgentInviteResponse>(500, "boom"), false,
         std::string("生成邀请码失败：Relay（https://relay.example.test）暂时出了问题（HTTP 500）：稍后再试（详情：boom）")},
        {"relay too old", Scripted<AgentInviteResponse>{std::make_exception_ptr(ProtocolIncompatibility::relayOutdated)}, false,
         std::string("Relay 版本太旧，请升级 Relay 后再连接")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relayAPI = std::make_shared<FakeRelayAPI>();
        sessions.clear();
        saved.clear();
        const PairKey key = PairKey::random();
        startedHost(pairedCredentials(key));
        if (c.invite) relayAPI->invites.push_back(*c.invite);
        run(host->pairing().beginPairing());

        EXPECT_EQ(relayAPI->calls[1], "invite agent-0");  // after the first devices poll
        EXPECT_EQ(std::count(relayAPI->calls.begin(), relayAPI->calls.end(), "register"), c.registers ? 1 : 0);
        EXPECT_EQ(host->lifecycle().lastError(), c.lastError);
        EXPECT_FALSE(host->pairing().isPairing());
        if (c.name == std::string("success")) {
            EXPECT_EQ(host->pairing().offer(),
                      (PairingOffer{PairingOffer::Kind::joinExisting, "INVITE-1", "2026-12-21T22:05:00Z"}));
            EXPECT_TRUE(host->relayLink().hasBeenClaimed());
            EXPECT_EQ(host->relayLink().credentials(), pairedCredentials(key));
            EXPECT_EQ(sessions.size(), 1u);
            EXPECT_EQ(linkItems(host->pairing().pairingLink(*host->pairing().offer())).at("key"), key.toBase64URL());
        }
    }
}

TEST_F(AgentHostTest, GroupKeyThatIsNotUsableRegistersWithoutInvite) {
    auto credentials = pairedCredentials(PairKey::random());
    credentials.pairKey = Base64URL::encode(Bytes(31, 7));
    startedHost(credentials);
    EXPECT_FALSE(host->relayLink().keyFingerprint());
    EXPECT_FALSE(linkItems(host->pairing().pairingLink({PairingOffer::Kind::joinExisting, "C", "E"})).contains("key"));
    run(host->pairing().beginPairing());
    EXPECT_EQ(std::count(relayAPI->calls.begin(), relayAPI->calls.end(), "invite agent-0"), 0);
    EXPECT_EQ(host->relayLink().credentials()->agentId, "agent-1");
    // The old session was stopped before the new one started.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0]->stopped);
    EXPECT_EQ(sessions[1]->starts, 1);
}

TEST_F(AgentHostTest, PairingIsRefusedBeforeReadyAndWhileRunning) {
    makeHost();
    run(host->pairing().beginPairing());
    EXPECT_TRUE(relayAPI->calls.empty());
    EXPECT_FALSE(host->lifecycle().lastError());

    run(host->start());
    auto gate = std::make_shared<Gate>(io);
    relayAPI->registers.push_back({AgentRegisterResponse{"agent-1", "token-1", "C", "E"}, gate});
    auto first = spawn(host->pairing().beginPairing());
    EXPECT_TRUE(host->pairing().isPairing());
    run(host->pairing().beginPairing());
    EXPECT_EQ(std::count(relayAPI->calls.begin(), relayAPI->calls.end(), "register"), 1);
    gate->open();
    settle();
    EXPECT_TRUE(*first);
    EXPECT_FALSE(host->pairing().isPairing());
}

TEST_F(AgentHostTest, RelayAddressMustBeAnHTTPRelay) {
    struct Case {
        std::string text;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{"   ", false},
                                           {" \n https://relay.example.test/ \n", true},
                                           {"ftp://relay.example.test", false},
                                           {"http://203.0.113.9", false}}) {
        SCOPED_TRACE(c.text);
        relayAPI = std::make_shared<FakeRelayAPI>();
        settings->relay = c.text;
        startedHost();
        run(host->pairing().beginPairing());
        EXPECT_EQ(host->lifecycle().lastError(), c.accepted ? std::nullopt : std::optional<std::string>("Relay 地址无效"));
        EXPECT_EQ(relayAPI->calls.empty(), !c.accepted);
        EXPECT_FALSE(host->pairing().isPairing());
    }
}

TEST_F(AgentHostTest, UnpairWhileRegisteringRevokesTheFreshRegistration) {
    startedHost();
    auto gate = std::make_shared<Gate>(io);
    relayAPI->registers.push_back({AgentRegisterResponse{"agent-late", "token-late", "C", "E"}, gate});
    auto pairing = spawn(host->pairing().beginPairing());
    EXPECT_EQ(host->pairing().unpair(), std::nullopt);
    gate->open();
    settle();
    EXPECT_TRUE(*pairing);
    EXPECT_FALSE(host->relayLink().credentials());
    EXPECT_FALSE(host->pairing().offer());
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(relayAPI->calls.back(), "revoke agent-late");
}

TEST_F(AgentHostTest, FailedSaveRestoresThePreviousSessionAndRevokes) {
    auto credentials = pairedCredentials(PairKey::random());
    credentials.pairKey.reset();
    startedHost(credentials);
    store->agentId = "agent-0";
    saveFailure = std::make_exception_ptr(UnconfiguredCredentialStoreError());
    run(host->pairing().beginPairing());
    EXPECT_EQ(host->lifecycle().lastError(), "配对失败：没有配置凭据存储");
    EXPECT_EQ(host->relayLink().credentials(), credentials);
    EXPECT_FALSE(host->pairing().offer());
    EXPECT_EQ(store->agentId, "agent-0");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]->setup.credentials, credentials);
    EXPECT_EQ(sessions[1]->starts, 1);
    EXPECT_EQ(relayAPI->calls.back(), "revoke agent-1");
}

TEST_F(AgentHostTest, ANewSessionStartsOnlyAfterThePreviousStopped) {
    const auto credentials = pairedCredentials(PairKey::random());
    nextStopGate = std::make_shared<Gate>(io);
    startedHost(credentials);
    host->relayLink().startRelay(credentials);
    settle();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]->stops, 1);
    EXPECT_EQ(sessions[1]->starts, 0);
    nextStopGate = nullptr;
    sessions[0]->stopGate->open();
    settle();
    EXPECT_EQ(sessions[1]->starts, 1);
}

TEST_F(AgentHostTest, ReportsOfOutdatedSessionsAndOtherCredentialsAreIgnored) {
    const auto credentials = pairedCredentials(PairKey::random());
    startedHost(credentials);
    host->relayLink().startRelay(credentials);
    settle();
    ASSERT_EQ(sessions.size(), 2u);
    sessions[0]->setup.observer->relayStateChanged(RelayConnectionState::of(State::revoked));
    sessions[0]->setup.observer->relayPairIdChanged("stale");
    settle();
    EXPECT_EQ(host->relayLink().credentials(), credentials);
    EXPECT_EQ(deletes, 0);

    sessions[1]->setup.observer->relayPairIdChanged("pair-1");
    sessions[1]->setup.observer->relayPairIdChanged("pair-1");
    settle();
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(host->relayLink().credentials()->pairId, "pair-1");

    // A key for the same key changes nothing; a different key replaces it; a save failure says
    // the key lives for this run only.
    sessions[1]->setup.observer->relayGroupKeyAdopted(*PairKey::fromBase64URL(*credentials.pairKey));
    settle();
    EXPECT_EQ(saved.size(), 1u);
    saveFailure = std::make_exception_ptr(std::runtime_error("disk full"));
    const PairKey next = PairKey::random();
    sessions[1]->setup.observer->relayGroupKeyAdopted(next);
    settle();
    EXPECT_EQ(host->relayLink().credentials()->pairKey, next.toBase64URL());
    EXPECT_EQ(host->lifecycle().lastError(), "组密钥没能存进凭据文件，重启后需要重新配对");

    RelayCredentials stranger = credentials;
    stranger.agentToken = "other";
    host->relayLink().savePairIdHint("pair-x", stranger, host->relayLink().generation());
    EXPECT_EQ(host->relayLink().credentials()->pairId, "pair-1");
}

TEST_F(AgentHostTest, UnpairReportsACredentialsFileThatStays) {
    startedHost(pairedCredentials(PairKey::random()));
    deleteSucceeds = false;
    const auto answer = host->pairing().unpair();
    settle();
    EXPECT_EQ(answer, "配对凭据文件没能删除，下次启动时配对会回来；修好权限后再解除一次配对。");
    EXPECT_EQ(host->lifecycle().lastError(), answer);
    EXPECT_FALSE(host->relayLink().credentials());
    EXPECT_EQ(relayAPI->calls.back(), "revoke agent-0");
    EXPECT_EQ(sessions[0]->stops, 1);
}

TEST_F(AgentHostTest, FailedCredentialLoadKeepsTheHostNotReady) {
    load = CredentialLoad{CredentialLoad::Failed{"Permission denied"}};
    makeHost();
    run(host->start());
    const std::string sentence = "无法读取已有配对凭据（Permission denied），现有配对未被修改。修好权限后重启 wendro。";
    EXPECT_FALSE(host->lifecycle().isReady());
    EXPECT_FALSE(host->lifecycle().started());  // a later start may try again
    EXPECT_EQ(host->lifecycle().lastError(), sentence);
    EXPECT_EQ(host->pairing().unpair(), sentence);
    EXPECT_EQ(host->pairing().setRelay(*URL::parse("https://other.example.test")), sentence);
    EXPECT_EQ(run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, false)), sentence);
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(settings->saves, 0);

    load = CredentialLoad{CredentialLoad::ProtocolUpgraded{}};
    makeHost();
    run(host->start());
    EXPECT_TRUE(host->lifecycle().isReady());
    EXPECT_EQ(host->lifecycle().lastError(), "协议已升级，请重新配对");
}

TEST_F(AgentHostTest, SwitchingRelayUnpairsOnlyForAnotherRelay) {
    startedHost(pairedCredentials(PairKey::random()));
    EXPECT_EQ(host->pairing().setRelay(*URL::parse("https://relay.example.test")), std::nullopt);
    EXPECT_TRUE(host->relayLink().credentials());
    EXPECT_EQ(settings->saves, 1);
    EXPECT_EQ(host->pairing().setRelay(*URL::parse("https://other.example.test")), std::nullopt);
    EXPECT_FALSE(host->relayLink().credentials());
    EXPECT_EQ(settings->relay, "https://other.example.test");
    EXPECT_EQ(deletes, 1);
}

// The relay is asked for the phones at the start and then only when an answer shows them and the
// last reading is older than 30 s: an idle host polls nothing.
TEST_F(AgentHostTest, DevicesAreReadAtTheStartThenOnlyWhenAskedForAndLateRepliesDropped) {
    startedHost(pairedCredentials(PairKey::random()));
    const auto polls = [&] { return std::count(relayAPI->calls.begin(), relayAPI->calls.end(), "devices agent-0"); };
    EXPECT_EQ(polls(), 1);
    for (int i = 0; i < 5; ++i) {
        clock.advance(std::chrono::seconds(30));
        settle();
    }
    EXPECT_EQ(polls(), 1);
    run(host->phones().refreshStaleDevices());
    EXPECT_EQ(polls(), 2);
    clock.advance(std::chrono::seconds(29));
    run(host->phones().refreshStaleDevices());
    EXPECT_EQ(polls(), 2);
    clock.advance(std::chrono::seconds(1));
    run(host->phones().refreshStaleDevices());
    EXPECT_EQ(polls(), 3);

    // A relay that does not answer holds the answer back no longer than the wait.
    auto hanging = std::make_shared<Gate>(io);
    relayAPI->deviceLists.push_back({AgentDevicesResponse{}, hanging});
    clock.advance(std::chrono::seconds(30));
    auto bounded = spawn([](AgentHost* h) -> asio::awaitable<void> { co_await h->phones().refreshStaleDevices(); }(host.get()));
    settle();
    EXPECT_FALSE(*bounded);
    clock.advance(HostPhones::staleDevicesWait);
    settle();
    EXPECT_TRUE(*bounded);
    // The request still out, however recent, is no answer: a second look waits for it too, and
    // says it is late.
    auto answered = std::make_shared<std::optional<bool>>();
    auto second = spawn([](AgentHost* h, std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
        *out = co_await h->phones().refreshStaleDevices();
    }(host.get(), answered));
    settle();
    EXPECT_FALSE(*second);
    clock.advance(HostPhones::staleDevicesWait);
    settle();
    EXPECT_EQ(*answered, false);
    hanging->open();
    settle();

    auto gate = std::make_shared<Gate>(io);
    AgentDevicesResponse late;
    late.clients = {{"c1", std::nullopt, "t"}};
    relayAPI->deviceLists.push_back({late, gate});
    auto refresh = spawn([](AgentHost* h) -> asio::awaitable<void> { co_await h->phones().refreshDevices(); }(host.get()));
    host->pairing().unpair();
    gate->open();
    settle();
    EXPECT_TRUE(*refresh);
    EXPECT_TRUE(host->phones().pairedClients().empty());
}

TEST_F(AgentHostTest, RemovingAPhoneTheRelayForgotRemovesItLocally) {
    startedHost(pairedCredentials(PairKey::random()));
    relayAPI->lastDevices.clients = {{"c1", std::nullopt, "t"}, {"c2", std::nullopt, "t"}};
    relayAPI->lastDevices.devices = {{Sealed{"x"}, DeviceRegistration::Platform::ios, "t", "c1"}};
    run(host->phones().refreshDevices());
    ASSERT_EQ(host->phones().pairedClients().size(), 2u);

    relayAPI->lastDevices.clients = {{"c2", std::nullopt, "t"}};
    relayAPI->lastDevices.devices = {};
    auto gate = std::make_shared<Gate>(io);
    relayAPI->removals.push_back({std::make_exception_ptr(RelayAPIError(404, "gone")), gate});
    std::optional<std::string> first = std::string("unset");
    auto done = spawn([](AgentHost* h, std::optional<std::string>* out) -> asio::awaitable<void> {
        *out = co_await h->phones().removeClient("c1");
    }(host.get(), &first));
    // A second removal while one runs fails at once with its reason and sends nothing.
    EXPECT_EQ(run(host->phones().removeClient("c2")), "正在移除另一台手机（c1），等它完成后再试");
    gate->open();
    settle();
    EXPECT_TRUE(*done);
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(std::count(relayAPI->calls.begin(), relayAPI->calls.end(), "remove c2"), 0);
    ASSERT_EQ(host->phones().pairedClients().size(), 1u);
    EXPECT_EQ(host->phones().pairedClients()[0].id, "c2");
    EXPECT_TRUE(host->phones().devices().empty());

    relayAPI->removals.push_back(failing<bool>(500, "oops"));
    EXPECT_EQ(run(host->phones().removeClient("c2")),
              "移除失败：Relay（https://relay.example.test）暂时出了问题（HTTP 500）：稍后再试（详情：oops）");
    relayAPI->removals.push_back(failing<bool>(403, ""));
    EXPECT_EQ(run(host->phones().removeClient("c2")),
              "移除失败：Relay（https://relay.example.test）不认这台电脑的凭据（HTTP 403）：运行 wendro pair 重新配对");

    // Unpaired: nothing to remove, and it says so.
    host->pairing().unpair();
    settle();
    EXPECT_EQ(run(host->phones().removeClient("c2")), "这台电脑还没有配对，没有可以移除的手机");
}

TEST_F(AgentHostTest, StatusLines) {
    startedHost();
    struct Case {
        RelayConnectionState state;
        bool paired;
        std::string text;
    };
    const auto key = PairKey::random();
    for (const auto& c : std::vector<Case>{
             {RelayConnectionState::incompatible(ProtocolIncompatibility::appOutdated), true,
              "Wendro 版本太旧，请更新后再连接"},
             {RelayConnectionState::incompatible(ProtocolIncompatibility::relayOutdated), true,
              "Relay 版本太旧，请升级 Relay 后再连接"},
             {RelayConnectionState::of(State::disconnected), true, "Relay 已断开，稍后重试"},
             {RelayConnectionState::of(State::disconnected), false, "未配对"},
             {RelayConnectionState::of(State::connecting), true, "正在连接 Relay…"},
             {RelayConnectionState::of(State::awaitingClaim), true, "等待手机扫码…"},
             {RelayConnectionState::of(State::replaced), true, "另一个 Agent 实例已接管，本实例已停止"},
         }) {
        makeHost();
        load = c.paired ? CredentialLoad{pairedCredentials(key)} : CredentialLoad{CredentialLoad::Unpaired{}};
        run(host->start());
        host->relayLink().relayStateChanged(c.state, host->relayLink().generation());
        EXPECT_EQ(host->status().statusText(), c.text);
    }
}

TEST_F(AgentHostTest, EqualAssignmentsAreSilentAndSessionReferencesAlwaysAnnounce) {
    const auto credentials = pairedCredentials(PairKey::random());
    startedHost(credentials);
    auto relayLinkChanges = countChanges(host->relayLink().changes());
    auto allChanges = countChanges(*host);
    host->relayLink().relayStateChanged(RelayConnectionState::of(State::connecting), host->relayLink().generation());
    host->relayLink().relayStateChanged(RelayConnectionState::of(State::connecting), host->relayLink().generation());
    EXPECT_EQ(relayLinkChanges->count, 1);  // the state, once
    relayLinkChanges->count = 0;
    host->relayLink().startRelay(credentials);
    EXPECT_EQ(relayLinkChanges->count, 2);  // the generation, and the session
    allChanges->count = 0;
    host->relayLink().savePairIdHint(*credentials.pairId, credentials, host->relayLink().generation());
    EXPECT_EQ(allChanges->count, 0);
}

}  // namespace
}  // namespace wendro::testing

namespace wendro::testing {
namespace {

TEST_F(AgentHostTest, ARevocationDuringPairingWinsOverTheRunsLaterSteps) {
    const auto credentials = pairedCredentials(PairKey::random());
    startedHost(credentials);
    auto gate = std::make_shared<Gate>(io);
    relayAPI->invites.push_back({AgentInviteResponse{"LATE", "E"}, gate});
    auto pairing = spawn(host->pairing().beginPairing());
    sessions[0]->setup.observer->relayStateChanged(RelayConnectionState::of(RelayConnectionState::Case::revoked));
    settle();
    gate->open();
    settle();
    EXPECT_TRUE(*pairing);
    EXPECT_FALSE(host->pairing().offer());
    EXPECT_FALSE(host->pairing().isPairing());
    EXPECT_EQ(host->lifecycle().lastError(), "配对已被撤销，请重新配对");
}

TEST_F(AgentHostTest, NoSessionForFreshCredentialsReplacedBeforeTheRelayStarts) {
    startedHost();
    orchestration->inspectionGate = std::make_shared<Gate>(io);
    auto gate = orchestration->inspectionGate;
    auto pairing = spawn(host->pairing().beginPairing());
    ASSERT_TRUE(host->relayLink().credentials());
    const auto generation = host->relayLink().generation();
    EXPECT_TRUE(host->pairing().unpair() == std::nullopt);
    gate->open();
    settle();
    EXPECT_TRUE(*pairing);
    EXPECT_TRUE(sessions.empty());
    EXPECT_GT(host->relayLink().generation(), generation);
    EXPECT_FALSE(host->relayLink().credentials());
}

TEST_F(AgentHostTest, CredentialsProviderHoldsTheHostWeakly) {
    const auto credentials = pairedCredentials(PairKey::random());
    startedHost(credentials);
    auto provider = host->relayLink().credentialsProvider();
    EXPECT_EQ(run(provider()), credentials);
    host.reset();
    EXPECT_EQ(run(provider()), std::nullopt);
}

}  // namespace
}  // namespace wendro::testing
