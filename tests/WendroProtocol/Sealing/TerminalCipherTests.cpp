#include "WendroProtocol/Sealing/TerminalCipher.hpp"

#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/TestBytes.hpp"
#include "WendroProtocol/WorkspaceID.hpp"

#include "Support/FailureOf.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace wendro {
namespace {

constexpr auto wireErrorOf = &testsupport::failureOf<TerminalWireError>;

// A computer and a phone attached over an in-memory link, one queue per direction.
struct TerminalLink : ::testing::Test {
    PairKey pair = PairKey::random();
    Crypto::Key32 key = pair.subkey(PairKey::Purpose::remoteControl);
    std::string session = newWorkspaceID();
    std::string clientNonce = newWorkspaceID();
    TerminalCipher computer = TerminalCipher::make(key, "agent-1", session, clientNonce, TerminalCipher::Role::computer);
    TerminalCipher phone = TerminalCipher::make(key, "agent-1", session, clientNonce, TerminalCipher::Role::phone);
    std::deque<Bytes> toPhone, toComputer;

    void handshake() {
        toPhone.push_back(computer.hello());
        phone.acceptHello(toPhone.front());
        toPhone.pop_front();
    }
};

TEST_F(TerminalLink, ExchangesMessagesInOrderBothWays) {
    EXPECT_EQ(wireErrorOf([&] { computer.seal(TerminalMessage::output({})); }), TerminalWireError::notReady());
    Bytes hello = computer.hello();
    EXPECT_EQ(hello.size(), 54u);
    EXPECT_EQ(wireErrorOf([&] { computer.hello(); }), TerminalWireError::notReady());
    EXPECT_EQ(wireErrorOf([&] { computer.acceptHello(hello); }), TerminalWireError::notReady());
    phone.acceptHello(hello);
    EXPECT_EQ(phone.serverNonce(), computer.serverNonce());
    EXPECT_EQ(computer.serverNonce()->size(), 22u);

    const std::vector<TerminalMessage> fromComputer = {TerminalMessage::output(test::bytesOf("$ ls\r\n")),
                                                       TerminalMessage::output({}), TerminalMessage::replayEnd(),
                                                       TerminalMessage::lock(true), TerminalMessage::exit(-1)};
    for (const auto& m : fromComputer) toPhone.push_back(computer.seal(m));
    toComputer.push_back(phone.seal(TerminalMessage::input(test::bytesOf("ls\r"))));
    toComputer.push_back(phone.seal(TerminalMessage::resize(80, 24)));

    for (const auto& m : fromComputer) {
        EXPECT_EQ(phone.open(toPhone.front()), m);
        toPhone.pop_front();
    }
    EXPECT_EQ(computer.open(toComputer[0]), TerminalMessage::input(test::bytesOf("ls\r")));
    EXPECT_EQ(computer.open(toComputer[1]), TerminalMessage::resize(80, 24));
    EXPECT_EQ(computer.sent(), 5u);
    EXPECT_EQ(phone.received(), 5u);
    EXPECT_EQ(computer.received(), 2u);
}

TEST_F(TerminalLink, ReplayReorderReflectionAndForeignFramesFail) {
    handshake();
    Bytes first = computer.seal(TerminalMessage::output(test::bytesOf("a")));
    Bytes second = computer.seal(TerminalMessage::output(test::bytesOf("b")));

    // Reordered: the second frame first.
    EXPECT_EQ(wireErrorOf([&] { phone.open(second); }), TerminalWireError::outOfOrder(0, 1));
    EXPECT_EQ(phone.received(), 0u) << "a refused frame leaves the cipher unchanged";
    EXPECT_EQ(phone.open(first), TerminalMessage::output(test::bytesOf("a")));
    // Replayed.
    EXPECT_EQ(wireErrorOf([&] { phone.open(first); }), TerminalWireError::outOfOrder(1, 0));
    // Reflected back to its sender.
    EXPECT_EQ(wireErrorOf([&] { computer.open(second); }), TerminalWireError::cannotOpen());

    // Another attachment (client nonce) of the same session.
    TerminalCipher other = TerminalCipher::make(key, "agent-1", session, newWorkspaceID(), TerminalCipher::Role::phone);
    TerminalCipher otherComputer = TerminalCipher::make(key, "agent-1", session, other.clientNonce(),
                                                        TerminalCipher::Role::computer);
    other.acceptHello(otherComputer.hello());
    EXPECT_EQ(wireErrorOf([&] { other.open(second); }), TerminalWireError::cannotOpen());
    // A hello of this attachment does not open for another one.
    TerminalCipher third = TerminalCipher::make(key, "agent-1", session, newWorkspaceID(), TerminalCipher::Role::phone);
    EXPECT_EQ(wireErrorOf([&] { third.acceptHello(otherComputer.seal(TerminalMessage::lock(false))); }),
              TerminalWireError::cannotOpen());
}

TEST_F(TerminalLink, DirectionRules) {
    handshake();
    EXPECT_EQ(wireErrorOf([&] { computer.seal(TerminalMessage::input({})); }), TerminalWireError::wrongDirection(2));
    EXPECT_EQ(wireErrorOf([&] { phone.seal(TerminalMessage::output({})); }), TerminalWireError::wrongDirection(1));
    EXPECT_EQ(wireErrorOf([&] { phone.seal(TerminalMessage::hello(Bytes(16))); }), TerminalWireError::wrongDirection(0));
    EXPECT_EQ(computer.sent(), 0u);
}

// Frames forged with the right key and context but a bad body, to reach the checks behind
// authentication.
TEST_F(TerminalLink, PayloadChecksAfterTheCounter) {
    handshake();
    Sealer forger(key);
    auto forge = [&](std::uint8_t kind, std::uint64_t counter, Bytes payload) {
        Bytes frame{kind};
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
        frame.insert(frame.end(), payload.begin(), payload.end());
        return forger.seal(frame, phone.frameContext(TerminalDirection::computerToPhone));
    };
    EXPECT_EQ(wireErrorOf([&] { phone.open(forge(5, 3, {2})); }), TerminalWireError::outOfOrder(0, 3));
    EXPECT_EQ(wireErrorOf([&] { phone.open(forge(5, 0, {2})); }), TerminalWireError::malformed());
    EXPECT_EQ(wireErrorOf([&] { phone.open(forge(6, 0, {1})); }), TerminalWireError::malformed());
    EXPECT_EQ(wireErrorOf([&] { phone.open(forge(9, 0, {})); }), TerminalWireError::malformed());
    EXPECT_EQ(wireErrorOf([&] { phone.open(forge(0, 0, Bytes(16))); }), TerminalWireError::wrongDirection(0));
    EXPECT_EQ(wireErrorOf([&] { phone.open(forge(2, 0, {})); }), TerminalWireError::wrongDirection(2));
    EXPECT_EQ(wireErrorOf([&] { phone.open(forger.seal(Bytes(8), phone.frameContext(TerminalDirection::computerToPhone))); }),
              TerminalWireError::malformed());
    EXPECT_EQ(phone.received(), 0u);
    EXPECT_EQ(phone.open(forge(4, 0, test::hex("ffffffff"))), TerminalMessage::exit(-1));
}

TEST(TerminalMessage, PayloadCoding) {
    EXPECT_EQ(TerminalMessage::decode(3, test::hex("00500018")), TerminalMessage::resize(80, 24));
    EXPECT_EQ(TerminalMessage::decode(4, test::hex("ffffffff")), TerminalMessage::exit(-1));
    EXPECT_EQ(TerminalMessage::decode(5, test::hex("01")), TerminalMessage::lock(true));
    EXPECT_EQ(TerminalMessage::decode(1, {}), TerminalMessage::output({}));
    for (auto [kind, payload] : std::vector<std::pair<int, const char*>>{
             {5, "02"}, {5, ""}, {6, "00"}, {3, "005000"}, {4, "0000000000"}, {0, "00"}, {7, ""}})
        EXPECT_EQ(wireErrorOf([&] { TerminalMessage::decode(std::uint8_t(kind), test::hex(payload)); }),
                  TerminalWireError::malformed())
            << kind << " " << payload;
    EXPECT_EQ(TerminalFrame::encode(TerminalMessage::resize(80, 24), 258), test::hex("03000000000000010200500018"));
    EXPECT_EQ(wireErrorOf([] { TerminalFrame::decode(Bytes(8)); }), TerminalWireError::malformed());
}

TEST(TerminalCipherMake, RefusesBadTokensThenBadKeys) {
    std::string good = newWorkspaceID();
    Bytes key(32, 1);
    for (std::string bad : {good.substr(0, 21), good + "A", good.substr(0, 21) + "B", good.substr(0, 21) + "="}) {
        EXPECT_EQ(wireErrorOf([&] { TerminalCipher::make(key, "a", bad, good, TerminalCipher::Role::computer); }),
                  TerminalWireError::badToken())
            << bad;
        EXPECT_EQ(wireErrorOf([&] { TerminalCipher::make(key, "a", good, bad, TerminalCipher::Role::phone); }),
                  TerminalWireError::badToken())
            << bad;
    }
    EXPECT_EQ(wireErrorOf([&] { TerminalCipher::make(Bytes(3), "a", "bad", good, TerminalCipher::Role::phone); }),
              TerminalWireError::badToken());
    EXPECT_THROW(TerminalCipher::make(Bytes(31), "a", good, good, TerminalCipher::Role::phone), SealingError);
    auto cipher = TerminalCipher::make(key, "a", good, good, TerminalCipher::Role::computer);
    EXPECT_EQ(wireErrorOf([&] { cipher.hello(Bytes(15)); }), TerminalWireError::malformed());
    EXPECT_FALSE(cipher.serverNonce());
}

}  // namespace
}  // namespace wendro
