#include "WendroProtocol/WorkspacePacket.hpp"

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/TestBytes.hpp"
#include "WendroProtocol/WorkspaceID.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace wendro {
namespace {

TEST(WorkspaceID, NewIdsPassTheCheck) {
    for (int i = 0; i < 200; ++i) {
        std::string id = newWorkspaceID();
        ASSERT_EQ(id.size(), 22u);
        ASSERT_TRUE(isWorkspaceID(id)) << id;
    }
    EXPECT_NE(newWorkspaceID(), newWorkspaceID());
}

TEST(WorkspaceID, CheckTable) {
    const std::string good = "AAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_TRUE(isWorkspaceID(good));
    EXPECT_TRUE(isWorkspaceID("-_-_-_-_-_-_-_-_-_-_-w"));
    for (std::string bad : std::vector<std::string>{std::string(), good.substr(0, 21) + "B", good + "A", good.substr(0, 21),
                                                    "AAAAAAAAAAAAAAAAAAAA+A", "AAAAAAAAAAAAAAAAAAAA/A",
                                                    "AAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAA\xc3"})
        EXPECT_FALSE(isWorkspaceID(bad)) << bad;
}

Bytes framed(std::size_t length, std::uint8_t fill) { return WorkspacePacket::frame(Bytes(length, fill)); }

TEST(WorkspacePacket, FramingAndDeframing) {
    EXPECT_EQ(WorkspacePacket::frame(test::bytesOf("abc")), test::hex("00000003616263"));
    EXPECT_EQ(WorkspacePacket::encode(WorkspacePacket::Kind::end, test::bytesOf("{}")), test::hex("027b7d"));
    EXPECT_FALSE(WorkspacePacket::kindFromRaw(3));
    EXPECT_EQ(WorkspacePacket::kindFromRaw(1), WorkspacePacket::Kind::data);

    Bytes three = test::hex("000000");
    EXPECT_TRUE(WorkspacePacket::deframe(three).empty());
    EXPECT_EQ(three.size(), 3u);

    Bytes stream = framed(5, 1);
    Bytes second = framed(7, 2), third = framed(9, 3);
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.begin() + 6);
    auto frames = WorkspacePacket::deframe(stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], Bytes(5, 1));
    EXPECT_EQ(frames[1], Bytes(7, 2));
    EXPECT_EQ(stream, Bytes(third.begin(), third.begin() + 6)) << "the half frame stays, length included";

    Bytes largest = framed(WorkspacePacket::maxFrameBytes, 4);
    frames = WorkspacePacket::deframe(largest);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(largest.empty());

    for (Bytes bad : {framed(WorkspacePacket::maxFrameBytes + 1, 5), test::hex("00000000")}) {
        Bytes buffer = framed(2, 9);
        buffer.insert(buffer.end(), bad.begin(), bad.end());
        Bytes before = buffer;
        EXPECT_THROW(WorkspacePacket::deframe(buffer), SealingError);
        EXPECT_EQ(buffer, before) << "a refused buffer is left as it was";
    }
}

TEST(WorkspacePacket, ByteByByteEqualsOneShot) {
    Bytes stream;
    for (std::size_t n : {1u, 300u, 2u, 70000u, 9u}) {
        Bytes f = framed(n, static_cast<std::uint8_t>(n));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes whole = stream;
    auto oneShot = WorkspacePacket::deframe(whole);
    std::vector<Bytes> trickled;
    Bytes buffer;
    for (auto b : stream) {
        buffer.push_back(b);
        for (auto& f : WorkspacePacket::deframe(buffer)) trickled.push_back(std::move(f));
    }
    EXPECT_EQ(trickled, oneShot);
    EXPECT_EQ(oneShot.size(), 5u);
    EXPECT_TRUE(buffer.empty());
}

// The in-place writer against the encoders it must match: the packet encoded, sealed, framed.
TEST(WorkspacePacket, SealsInPlaceAsFramingItsSealedPacketWould) {
    const Sealer sealer(Bytes(32, 7), [](std::string_view context) {
        auto digest = Crypto::sha256(asBytes(context));
        return Bytes(digest.begin(), digest.begin() + 12);
    });
    const std::string context = "rc:a:AAAAAAAAAAAAAAAAAAAAAA:1:0";
    const std::pair<WorkspacePacket::Kind, std::size_t> packets[] = {
        {WorkspacePacket::Kind::header, 0},
        {WorkspacePacket::Kind::data, 1},
        {WorkspacePacket::Kind::data, WorkspacePacket::dataChunkBytes},
        {WorkspacePacket::Kind::end, 300}};
    for (const auto& [kind, size] : packets) {
        SCOPED_TRACE(size);
        Bytes body(size);
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 5);
        Bytes frame(WorkspacePacket::framedOverhead + size + 3, 0xee);
        std::copy(body.begin(), body.end(), frame.begin() + WorkspacePacket::framedBodyOffset);
        const std::size_t n = WorkspacePacket::sealInPlace(frame, kind, size, sealer, context);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)),
                  WorkspacePacket::frame(sealer.seal(WorkspacePacket::encode(kind, body), context)));
    }
    Bytes small(WorkspacePacket::framedOverhead + 9);
    EXPECT_THROW(WorkspacePacket::sealInPlace(small, WorkspacePacket::Kind::data, 10, sealer, context), std::length_error);
}

}  // namespace
}  // namespace wendro
