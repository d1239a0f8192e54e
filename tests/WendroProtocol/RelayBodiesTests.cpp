#include "WendroProtocol/RelayBodies.hpp"

#include "WendroProtocol/DecodeHelpers.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using K = DecodingError::Kind;
using test::expectRefused;
using test::roundTrip;

TEST(RelayBodies, PairingAndRegistration) {
    roundTrip<AgentRegisterResponse>(R"({"agentId":"a","agentToken":"t","code":"123","expiresAt":"soon","x":1})",
                                     R"({"agentId":"a","agentToken":"t","code":"123","expiresAt":"soon"})");
    expectRefused<AgentRegisterResponse>(R"({"agentId":"a","agentToken":"t","expiresAt":"x"})", K::missingKey);
    roundTrip<AgentInviteResponse>(R"({"code":"9","expiresAt":"not a date"})", R"({"code":"9","expiresAt":"not a date"})");
    EXPECT_EQ(ProtocolJSON::encode(PairClaimRequest{"42", {}, {}}), R"({"code":"42"})");
    roundTrip<PairClaimRequest>(R"({"code":"42","sealedName":"AQ","keyEnvelope":{"epk":"e","sealed":"s"}})",
                                R"({"code":"42","keyEnvelope":{"epk":"e","sealed":"s"},"sealedName":"AQ"})");
    expectRefused<PairClaimRequest>(R"({"code":"42","sealedName":{"text":"AQ"}})", K::wrongType);
    roundTrip<PairClaimResponse>(
        R"({"pairId":"p","clientToken":"c","agents":[{"agentId":"a","online":true,"lastSeenAt":"t"}]})",
        R"({"agents":[{"agentId":"a","lastSeenAt":"t","online":true}],"clientToken":"c","pairId":"p"})");
    expectRefused<PairAgentsResponse>(R"({"agent":{"agentId":"a","online":"yes","lastSeenAt":"t"}})", K::wrongType);
}

TEST(RelayBodies, DevicesAndClients) {
    auto devices = roundTrip<AgentDevicesResponse>(
        R"({"devices":[{"sealedName":"AQ","platform":"watchos","lastSeenAt":"t"}],"clients":[{"id":"c","sealedName":null,"addedAt":"t"}]})",
        R"({"clients":[{"addedAt":"t","id":"c"}],"devices":[{"lastSeenAt":"t","platform":"watchos","sealedName":"AQ"}]})");
    EXPECT_EQ(devices.devices[0].platform, DeviceRegistration::Platform::watchos);
    EXPECT_FALSE(devices.devices[0].clientId);
    EXPECT_FALSE(devices.clients[0].sealedName);
    EXPECT_EQ(ProtocolJSON::decode<AgentDevicesResponse>(R"({"devices":[],"clients":[]})"), AgentDevicesResponse{});
    for (const char* platform : {"iOS", "IOS", "tvos", ""})
        expectRefused<AgentDevicesResponse>(
            std::string(R"({"clients":[],"devices":[{"sealedName":"AQ","lastSeenAt":"t","platform":")") + platform +
                "\"},{\"sealedName\":\"AQ\",\"lastSeenAt\":\"t\",\"platform\":\"ios\"}]}",
            K::dataError, std::string("Cannot initialize Platform from invalid String value ") + platform);
    expectRefused<PairClientsResponse>(R"({"clients":[{"id":"c","addedAt":"t"}]})", K::missingKey);
    EXPECT_FALSE(ProtocolJSON::decode<PairClientsResponse>(R"({"clients":[{"id":"c","addedAt":"t","current":false}]})")
                     .clients[0]
                     .current);
    roundTrip<DeviceRegistration>(R"({"token":"x","platform":"android","environment":"production","sealedName":"AQ"})",
                                  R"({"environment":"production","platform":"android","sealedName":"AQ","token":"x"})");
    expectRefused<DeviceRegistration>(R"({"token":"x","platform":"android","environment":"dev","sealedName":"AQ"})",
                                      K::dataError);
}

TEST(RelayBodies, CommandsArtifactsPreviews) {
    EXPECT_FALSE(ProtocolJSON::decode<CommandAccepted>(R"({"commandId":"c","delivered":false})").delivered);
    expectRefused<CommandAccepted>(R"({"commandId":"c"})", K::missingKey);
    expectRefused<CommandAccepted>(R"({"commandId":"c","delivered":1})", K::wrongType);
    expectRefused<CommandAccepted>(R"({"commandId":"c","delivered":"true"})", K::wrongType);
    EXPECT_EQ(ProtocolJSON::decode<ArtifactUploadResponse>(R"({"id":"i","size":0,"expiresAt":"t"})").size, 0);
    expectRefused<ArtifactUploadResponse>(R"({"id":"i","size":0})", K::missingKey);
    expectRefused<ArtifactUploadResponse>(R"({"id":"i","size":1.5,"expiresAt":"t"})", K::dataError);
    EXPECT_EQ(ProtocolJSON::encode(PreviewCreateRequest{}), "{}");
    EXPECT_EQ(ProtocolJSON::encode(PreviewCreateRequest{"Dev / app"}), R"({"title":"Dev / app"})");
    EXPECT_EQ(ProtocolJSON::decode<PreviewCreateRequest>(R"({"title":null})"), PreviewCreateRequest{});
    EXPECT_EQ(ProtocolJSON::decode<PreviewCreateResponse>(R"({"previewId":"p","expiresAt":"t","extra":[1]})"),
              (PreviewCreateResponse{"p", "t"}));
    expectRefused<PreviewCreateResponse>(R"({"expiresAt":"t"})", K::missingKey);
    roundTrip<PreviewSessionResponse>(R"({"url":"https://x/y","expiresAt":"t"})", R"({"expiresAt":"t","url":"https://x/y"})");
}

}  // namespace
}  // namespace wendro
