// The host's sealing against the independent Node phone: what one side seals the other opens.

#include "WendroProtocol/FakePhone.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/KeyEnvelope.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/Sealing/TerminalCipher.hpp"
#include "WendroProtocol/TestBytes.hpp"
#include "WendroProtocol/WorkspaceID.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wendro {
namespace {

using nlohmann::json;

const json& okOf(const json& result) {
    if (!result.contains("ok")) throw std::runtime_error("phone failed: " + result.dump());
    return result["ok"];
}

TEST(FakePhone, KeyEnvelopesAndDeviceNamesSealedByThePhoneOpenHere) {
    PairKey pair = PairKey::random();
    auto offer = Crypto::x25519Generate();
    json results = test::runPhone(json::array({
        {{"op", "sealKeyEnvelope"},
         {"plaintext", pair.toBase64URL()},
         {"recipientPublicKey", KeyEnvelope::encodePublicKey(offer.publicKey)},
         {"contextId", "agent-7"}},
        {{"op", "sealClientName"}, {"pairKey", pair.toBase64URL()}, {"name", "小明的 iPhone \"Pro\""}},
    }));
    const json& envelope = okOf(results[0]);
    KeyEnvelope received{envelope["epk"], Sealed{envelope["sealed"]}};
    EXPECT_EQ(KeyEnvelope::open(received, offer.privateKey, "agent-7"), pair.root());
    EXPECT_THROW(KeyEnvelope::open(received, offer.privateKey, "agent-8"), SealingError);

    Sealer content(pair, PairKey::Purpose::content);
    Bytes name = content.openText(Sealed{okOf(results[1])}, SealingContext::client());
    EXPECT_EQ(json::parse(name), "小明的 iPhone \"Pro\"");
}

TEST(FakePhone, ArtifactsAndIdsAgree) {
    PairKey pair = PairKey::random();
    Bytes artifact = Crypto::randomBytes(5000);
    std::string id = pair.artifactID(artifact);
    Sealer content(pair, PairKey::Purpose::content);
    json results = test::runPhone(json::array({
        {{"op", "openArtifact"},
         {"pairKey", pair.toBase64URL()},
         {"agentId", "agent-1"},
         {"artifactId", id},
         {"sealed", content.sealText(artifact, SealingContext::artifact("agent-1", id)).text}},
        {{"op", "artifactId"}, {"pairKey", pair.toBase64URL()}, {"bytes", Base64URL::encode(artifact)}},
        {{"op", "fingerprint"}, {"pairKey", pair.toBase64URL()}},
        {{"op", "openArtifact"},
         {"pairKey", pair.toBase64URL()},
         {"agentId", "agent-2"},
         {"artifactId", id},
         {"sealed", content.sealText(artifact, SealingContext::artifact("agent-1", id)).text}},
    }));
    EXPECT_EQ(Base64URL::decode(okOf(results[0]).get<std::string>()), artifact);
    EXPECT_EQ(okOf(results[1]), id);
    EXPECT_EQ(okOf(results[2]), pair.fingerprint());
    EXPECT_EQ(results[3]["error"], "cannotOpen");
}

TEST(FakePhone, TerminalStreamBothWays) {
    PairKey pair = PairKey::random();
    std::string session = newWorkspaceID(), clientNonce = newWorkspaceID();
    auto computer = TerminalCipher::make(pair.subkey(PairKey::Purpose::remoteControl), "agent-1", session, clientNonce,
                                         TerminalCipher::Role::computer);
    Bytes hello = computer.hello();
    json frames = json::array();
    frames.push_back(Base64URL::encode(computer.seal(TerminalMessage::output(test::bytesOf("prompt$ ")))));
    frames.push_back(Base64URL::encode(computer.seal(TerminalMessage::replayEnd())));
    frames.push_back(Base64URL::encode(computer.seal(TerminalMessage::lock(false))));
    frames.push_back(Base64URL::encode(computer.seal(TerminalMessage::exit(130))));
    json result = okOf(test::runPhone(json::array(
        {{{"op", "terminal"},
          {"pairKey", pair.toBase64URL()},
          {"agentId", "agent-1"},
          {"sessionId", session},
          {"clientNonce", clientNonce},
          {"hello", Base64URL::encode(hello)},
          {"frames", frames},
          {"send", json::array({{{"input", Base64URL::encode(test::bytesOf("ls\r"))}}, {{"resize", {132, 43}}}})}}}))[0]);
    EXPECT_EQ(result["serverNonce"], *computer.serverNonce());
    EXPECT_EQ(result["opened"], json::parse(R"([{"output":")" + Base64URL::encode(test::bytesOf("prompt$ ")) +
                                            R"("},{"replayEnd":true},{"lock":false},{"exit":130}])"));
    ASSERT_EQ(result["sealed"].size(), 2u);
    Bytes first = *Base64URL::decode(result["sealed"][0].get<std::string>());
    EXPECT_EQ(computer.open(first), TerminalMessage::input(test::bytesOf("ls\r")));
    EXPECT_EQ(computer.open(*Base64URL::decode(result["sealed"][1].get<std::string>())), TerminalMessage::resize(132, 43));
    EXPECT_THROW(computer.open(first), TerminalWireError) << "a replayed phone frame is refused";
}

TEST(FakePhone, WorkspaceStreamAndReplies) {
    PairKey pair = PairKey::random();
    Sealer rc(pair, PairKey::Purpose::remoteControl);
    std::string channel = newWorkspaceID();
    const std::int64_t stamp = 1766300000123;
    Bytes file = Crypto::randomBytes(WorkspacePacket::dataChunkBytes + 10);
    std::vector<Bytes> packets = {
        WorkspacePacket::encode(WorkspacePacket::Kind::header, test::bytesOf(R"({"mtimeMs":5,"size":262154})")),
        WorkspacePacket::encode(WorkspacePacket::Kind::data, ByteView(file.data(), WorkspacePacket::dataChunkBytes)),
        WorkspacePacket::encode(WorkspacePacket::Kind::data, ByteView(file.data() + WorkspacePacket::dataChunkBytes, 10)),
        WorkspacePacket::encode(WorkspacePacket::Kind::end, test::bytesOf(R"({"size":262154})")),
    };
    Bytes stream;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Bytes framed = WorkspacePacket::frame(
            rc.seal(packets[i], SealingContext::remoteControlStreamPacket("agent-1", channel, stamp, std::int64_t(i))));
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    json results = test::runPhone(json::array({
        {{"op", "openWorkspaceStream"},
         {"pairKey", pair.toBase64URL()},
         {"agentId", "agent-1"},
         {"channel", channel},
         {"stamp", stamp},
         {"stream", Base64URL::encode(stream)}},
        {{"op", "openWorkspaceReply"},
         {"pairKey", pair.toBase64URL()},
         {"agentId", "agent-1"},
         {"channel", channel},
         {"stamp", stamp},
         {"reply",
          {{"sealed", rc.sealText(test::bytesOf(R"({"failure":{"code":"locked"}})"),
                                  SealingContext::remoteControlResponse("agent-1", channel, stamp))
                          .text}}}},
        {{"op", "openWorkspaceReply"},
         {"pairKey", pair.toBase64URL()},
         {"agentId", "agent-1"},
         {"channel", channel},
         {"stamp", stamp + 1},
         {"reply",
          {{"sealed",
            rc.sealText(test::bytesOf("{}"), SealingContext::remoteControlResponse("agent-1", channel, stamp)).text}}}},
    }));
    const json& opened = okOf(results[0]);
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0]["body"]["size"], 262154);
    Bytes joined = *Base64URL::decode(opened[1]["bytes"].get<std::string>());
    Bytes tail = *Base64URL::decode(opened[2]["bytes"].get<std::string>());
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, file);
    EXPECT_EQ(opened[3]["kind"], "end");
    EXPECT_EQ(okOf(results[1])["failure"]["code"], "locked");
    EXPECT_EQ(results[2]["error"], "cannotOpen") << "a reply bound to another stamp does not open";
}

}  // namespace
}  // namespace wendro
