#include "WendroProtocol/RelayFrame.hpp"

#include "WendroProtocol/DecodeHelpers.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using K = DecodingError::Kind;
using test::expectRefused;

const std::string sealedCommand = R"({"agentId":"a1","createdAt":"2025-03-07T09:05:02Z","id":"c1","sealed":"AQID"})";
const std::string snapshot =
    R"({"agents":[],"generatedAt":"2025-03-07T09:05:02Z","projects":[],"recentMessages":[],"recentResults":[],"seq":7,"tasks":[]})";

TEST(AgentReadyFrame, MinimumVersion) {
    EXPECT_EQ(ProtocolJSON::encode(AgentReadyFrame{}), R"({"type":"ready"})");
    EXPECT_EQ(ProtocolJSON::decode<AgentReadyFrame>(R"({"type":"ready"})"), AgentReadyFrame{});
    EXPECT_EQ(ProtocolJSON::decode<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":null})"), AgentReadyFrame{});
    AgentReadyFrame withMinimum{AgentReadyFrame::FrameType::ready, "3.5"};
    EXPECT_EQ(ProtocolJSON::encode(withMinimum), R"({"minClientProtocol":"3.5","type":"ready"})");
    EXPECT_EQ(ProtocolJSON::decode<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":"3.5"})"), withMinimum);
    for (std::string bad : {"3", "x3.5", ""})
        expectRefused<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":")" + bad + "\"}", K::dataError,
                                       "not a protocol version: " + bad);
    expectRefused<AgentReadyFrame>(R"({"type":"Ready"})", K::dataError);
    expectRefused<AgentReadyFrame>(R"({"type":"ready "})", K::dataError);
    expectRefused<AgentReadyFrame>(R"({"minClientProtocol":"3.5"})", K::missingKey);
}

TEST(RelayFrame, IncomingMessagesAreToldApart) {
    struct Case {
        std::string text;
        int expected;  // 0 dropped, 1 command, 2 hello
    };
    const Case cases[] = {
        {R"({"type":"command","command":)" + sealedCommand + "}", 1},
        {R"({"type":"hello","pairId":"p1"})", 2},
        {R"({"type":"hello","pairId":"p1","keyEnvelope":{"epk":"e","sealed":"s","x":1}})", 2},
        {R"({"type":"hello","pairId":"p1","keyEnvelope":{"epk":"e"}})", 0},
        {R"({"type":"hello"})", 0},
        {R"({"type":"command"})", 0},
        {R"({"type":"command","command":{"id":"c1"}})", 0},
        {R"({"type":"command","command":null})", 0},
        {R"({"type":"event","event":{}})", 0},
        {R"({"type":"COMMAND","command":)" + sealedCommand + "}", 0},
        {"not json", 0},
        {"[]", 0},
        {R"("hello")", 0},
    };
    for (const auto& c : cases) {
        auto incoming = classifyRelayMessage(c.text);
        int got = !incoming ? 0 : std::holds_alternative<RelayFrame>(*incoming) ? 1 : 2;
        EXPECT_EQ(got, c.expected) << c.text;
    }
    auto hello = classifyRelayMessage(R"({"type":"hello","pairId":"p1","keyEnvelope":{"epk":"e","sealed":"s"}})");
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::get<RelayHelloFrame>(*hello).keyEnvelope, (KeyEnvelope{"e", Sealed{"s"}}));
    auto command = classifyRelayMessage(R"({"type":"command","command":)" + sealedCommand + "}");
    EXPECT_EQ(std::get<RelayFrame>(*command).command.sealed, Sealed{"AQID"});
}

TEST(RelayAckFrame, Shape) {
    EXPECT_EQ(ProtocolJSON::encode(RelayAckFrame{RelayAckFrame::FrameType::ack, {"c1"}}),
              R"({"commandIds":["c1"],"type":"ack"})");
    EXPECT_EQ(ProtocolJSON::decode<RelayAckFrame>(R"({"type":"ack","commandIds":[]})").commandIds.size(), 0u);
    expectRefused<RelayAckFrame>(R"({"type":"ack"})", K::missingKey);
}

TEST(ClientFrame, PayloadFollowsTheType) {
    EXPECT_EQ(ProtocolJSON::encode(ClientFrame::changedFrame(7)), R"({"seq":7,"type":"changed"})");
    auto snap = ProtocolJSON::decode<SealedSnapshot>(snapshot);
    EXPECT_EQ(ProtocolJSON::encode(ClientFrame::snapshotFrame(snap)), R"({"snapshot":)" + snapshot + R"(,"type":"snapshot"})");

    auto changed = ProtocolJSON::decode<ClientFrame>(R"({"type":"changed","seq":7,"snapshot":)" + snapshot + "}");
    EXPECT_EQ(changed, ClientFrame::changedFrame(7));
    auto full = ProtocolJSON::decode<ClientFrame>(R"({"type":"snapshot","seq":7,"snapshot":)" + snapshot + "}");
    EXPECT_EQ(full, ClientFrame::snapshotFrame(snap));

    expectRefused<ClientFrame>(R"({"type":"snapshot","seq":7})", K::dataError, "payload for type snapshot is missing");
    expectRefused<ClientFrame>(R"({"type":"changed"})", K::dataError, "payload for type changed is missing");
    expectRefused<ClientFrame>(R"({"type":"changed","seq":7,"snapshot":{}})", K::missingKey);
    expectRefused<ClientFrame>(R"({"type":"changed","seq":"7"})", K::wrongType);
    expectRefused<ClientFrame>(R"({"type":"changed","seq":7.5})", K::dataError);

    ClientFrame cleared = ClientFrame::changedFrame(7);
    cleared.seq.reset();
    EXPECT_EQ(ProtocolJSON::encode(cleared), R"({"seq":null,"type":"changed"})");
    expectRefused<ClientFrame>(ProtocolJSON::encode(cleared), K::dataError, "payload for type changed is missing");
}

}  // namespace
}  // namespace wendro
