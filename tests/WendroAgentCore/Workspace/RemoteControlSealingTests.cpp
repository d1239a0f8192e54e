#include "WendroAgentCore/Workspace/RemoteControlSealing.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/WorkspaceEnvelope.hpp"
#include "WendroProtocol/WorkspaceID.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using Rejection = RemoteControlSealing::Rejection;
using testsupport::runAwaitable;

// The phone's side, written from the wire format: the opened text sealed under the request
// context of the agent id.
struct Phone {
    PairKey key = PairKey::random();
    std::string agentId = "agent-1";

    std::string body(std::string_view path, std::int64_t stamp, std::optional<std::string> channel = std::nullopt,
                     std::string payload = "{}") const {
        const std::string opened = WorkspaceEnvelope::requestBodyFromJSON(payload, path, stamp, channel);
        return sealedBody(opened);
    }
    std::string sealedBody(std::string_view opened, std::string_view context = {}) const {
        Sealer sealer(key, PairKey::Purpose::remoteControl);
        const std::string aad = context.empty() ? SealingContext::remoteControl(agentId) : std::string(context);
        return "{\"sealed\":\"" + sealer.sealText(asBytes(opened), aad).text + "\"}";
    }
};

struct SealingFixture : ::testing::Test {
    ManualClock clock;
    RemoteControlSealing sealing{clock};
    Phone phone;

    void SetUp() override {
        sealing.update(phone.agentId, phone.key);
        clock.advance(std::chrono::minutes(10));  // stamps before the keying are replays
    }
    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    }
    std::optional<Rejection> rejection(std::string_view body, std::string_view path = "/fs/list") {
        try {
            sealing.open(body, path);
            return std::nullopt;
        } catch (const RemoteControlSealing::Rejected& rejected) {
            return rejected.rejection;
        }
    }
};

TEST_F(SealingFixture, RequestsThatAreNotWhatTheySayAreRefused) {
    const std::string channel = newWorkspaceID();
    std::string channel23 = channel + "A", channelPlus = channel;
    channelPlus[3] = '+';
    std::string nonCanonical = channel;
    nonCanonical.back() = 'B';
    Phone stranger;
    stranger.key = phone.key;
    stranger.agentId = "agent-2";
    struct Case {
        const char* name;
        std::string body;
        std::optional<Rejection> expected;
    } cases[] = {
        {"not JSON", "sealed", Rejection::malformed},
        {"sealed is a number", R"({"sealed":1})", Rejection::malformed},
        {"empty sealed text", R"({"sealed":""})", Rejection::cannotOpen},
        {"not Base64URL", R"({"sealed":"a+b/"})", Rejection::cannotOpen},
        {"another agent's context", stranger.body("/fs/list", now(), channel), Rejection::cannotOpen},
        {"opened text not an object", phone.sealedBody("[1]"), Rejection::malformed},
        {"no stamp", phone.sealedBody(R"({"p":"/fs/list"})"), Rejection::malformed},
        {"another path", phone.body("/fs/read", now(), channel), Rejection::wrongPath},
        {"a trailing slash", phone.body("/fs/list/", now(), channel), Rejection::wrongPath},
        {"stale by a millisecond", phone.body("/fs/list", now() - 120'001, channel), Rejection::stale},
        {"from the future", phone.body("/fs/list", now() + 120'001, channel), Rejection::ahead},
        {"23-character channel", phone.body("/fs/list", now(), channel23), Rejection::badChannel},
        {"channel with +", phone.body("/fs/list", now(), channelPlus), Rejection::badChannel},
        {"channel not canonical", phone.body("/fs/list", now(), nonCanonical), Rejection::badChannel},
        {"channel null", phone.sealedBody(R"({"p":"/fs/list","t":)" + std::to_string(now()) + R"(,"c":null})"),
         Rejection::badChannel},
        {"stale before bad channel", phone.body("/fs/list", now() - 200'000, channel23), Rejection::stale},
        {"at the window's edge", phone.body("/fs/list", now() - 120'000, channel), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection(c.body), c.expected) << c.name;

    RemoteControlSealing unkeyed(clock);
    EXPECT_THROW(unkeyed.open("x", "/fs/list"), RemoteControlSealing::Rejected);
    try {
        unkeyed.open(phone.body("/fs/list", now()), "/fs/list");
    } catch (const RemoteControlSealing::Rejected& rejected) {
        EXPECT_EQ(rejected.rejection, Rejection::noKey);
    }
}

TEST_F(SealingFixture, EachStampIsAcceptedOncePerChannelAndInOrderWithout) {
    const std::string a = newWorkspaceID(), b = newWorkspaceID();
    const std::int64_t t = now();
    EXPECT_EQ(rejection(phone.body("/fs/list", t, a)), std::nullopt);
    EXPECT_EQ(rejection(phone.body("/fs/list", t, b)), std::nullopt);  // another channel
    EXPECT_EQ(rejection(phone.body("/fs/list", t, a)), Rejection::replayed);
    EXPECT_EQ(rejection(phone.body("/fs/list", t - 5, a)), std::nullopt);  // out of order is fine
    EXPECT_EQ(rejection(phone.body("/status", t, std::nullopt), "/status"), std::nullopt);
    EXPECT_EQ(rejection(phone.body("/status", t, std::nullopt), "/status"), Rejection::replayed);
    EXPECT_EQ(rejection(phone.body("/status", t - 1, std::nullopt), "/status"), Rejection::replayed);

    // The same key again changes nothing. A change of key keeps every stamp let through refused,
    // on any channel, should that key come back; a phone behind our clock is served at once.
    sealing.update(phone.agentId, phone.key);
    EXPECT_EQ(sealing.generation(), 1u);
    EXPECT_EQ(rejection(phone.body("/fs/list", t, a)), Rejection::replayed);
    const std::string accepted = phone.body("/fs/list", t + 2, a);
    ASSERT_EQ(rejection(accepted), std::nullopt);
    const PairKey first = phone.key;
    for (const bool unpaired : {false, true}) {
        SCOPED_TRACE(unpaired);
        phone.key = PairKey::random();
        clock.advance(11s);
        sealing.update(phone.agentId, phone.key);
        EXPECT_EQ(rejection(phone.body("/fs/list", now() - 10'000, newWorkspaceID())), std::nullopt);
        EXPECT_EQ(rejection(phone.body("/status", now() - 10'000, std::nullopt), "/status"), std::nullopt);
        if (unpaired) sealing.update(std::nullopt, std::nullopt);
        phone.key = first;
        sealing.update(phone.agentId, phone.key);
        EXPECT_EQ(rejection(accepted), Rejection::behind);
        EXPECT_EQ(rejection(phone.body("/fs/list", t + 2, newWorkspaceID())), Rejection::behind);
        EXPECT_EQ(rejection(phone.body("/status", t, std::nullopt), "/status"), Rejection::behind);
    }
    EXPECT_EQ(sealing.generation(), 6u);
    EXPECT_EQ(rejection(phone.body("/fs/list", now(), newWorkspaceID())), std::nullopt);
}

TEST_F(SealingFixture, ReplayMemoryIsBounded) {
    std::vector<std::string> channels;
    for (std::size_t i = 0; i < RemoteControlSealing::maxChannels; ++i) {
        channels.push_back(newWorkspaceID());
        ASSERT_EQ(rejection(phone.body("/fs/list", now() - 60'000, channels.back())), std::nullopt);
    }
    EXPECT_EQ(rejection(phone.body("/fs/list", now(), newWorkspaceID())), Rejection::busy);
    clock.advance(61s);  // the 64 channels' stamps have left the window
    EXPECT_EQ(rejection(phone.body("/fs/list", now(), newWorkspaceID())), std::nullopt);

    const std::string busy = newWorkspaceID();
    for (std::size_t i = 0; i < RemoteControlSealing::maxStampsPerChannel; ++i)
        ASSERT_EQ(rejection(phone.body("/fs/list", now() - static_cast<std::int64_t>(i), busy)), std::nullopt) << i;
    EXPECT_EQ(rejection(phone.body("/fs/list", now() + 1, busy)), Rejection::busy);
}

// A restart forgets the stamps it saw; the floor file keeps every stamp let through, behind our
// clock or ahead of it, so a clock stepped back across the restart reopens none of them.
TEST_F(SealingFixture, StampsLetThroughStayRefusedInTheNextRun) {
    boost::asio::io_context io;
    testsupport::TempFolder folder;
    const auto file = folder.path() / "workspace-replay.json";
    const auto restarted = [&] {
        auto next = std::make_unique<RemoteControlSealing>(clock, file);
        next->update(phone.agentId, phone.key);
        return next;
    };
    // The rejection, the floor's refusal, or nothing for a request that may run.
    const auto refusal = [&](RemoteControlSealing& s, const std::string& body) -> std::optional<std::string> {
        try {
            const OpenedRequest opened = s.open(body, "/fs/list");
            runAwaitable(io, s.kept(opened));
            return std::nullopt;
        } catch (const RemoteControlSealing::Rejected& rejected) {
            return rejected.what();
        } catch (const WorkspaceReplayFloor::NotKept& failure) {
            return failure.what();
        }
    };
    const std::string channel = newWorkspaceID();
    std::string behind, ahead, statusBehind;
    std::int64_t highest = 0;
    {
        auto first = restarted();
        clock.advance(10s);
        behind = phone.body("/fs/list", now() - 5'000, channel);
        ahead = phone.body("/fs/list", now() + 30'000, channel);
        statusBehind = phone.body("/fs/list", now() - 1'000, std::nullopt);
        highest = now() + 30'000;
        ASSERT_EQ(refusal(*first, behind), std::nullopt);
        ASSERT_EQ(refusal(*first, ahead), std::nullopt);
        ASSERT_EQ(refusal(*first, statusBehind), std::nullopt);
    }  // gone as a kill leaves it: the floor a margin ahead
    clock.setNow(clock.now() - 60s);
    {
        auto second = restarted();
        for (const auto& body : {behind, ahead, statusBehind}) EXPECT_EQ(refusal(*second, body), "behind");
        EXPECT_EQ(refusal(*second, phone.body("/fs/list", highest + WorkspaceReplayFloor::margin, newWorkspaceID())), "behind");
        highest += WorkspaceReplayFloor::margin + 1;
        EXPECT_EQ(refusal(*second, phone.body("/fs/list", highest, newWorkspaceID())), std::nullopt);
        // An orderly end leaves the highest stamp itself.
        runAwaitable(io, second->close());
        EXPECT_EQ(refusal(*second, phone.body("/fs/list", highest + 1, newWorkspaceID())), "noKey");
    }
    {
        auto third = restarted();
        EXPECT_EQ(refusal(*third, phone.body("/fs/list", highest, newWorkspaceID())), "behind");
        EXPECT_EQ(refusal(*third, phone.body("/fs/list", highest + 1, newWorkspaceID())), std::nullopt);
    }

    // A floor that cannot be written refuses what it would have to cover, saying so.
    {
        std::ofstream(folder.path() / "not-a-folder") << "x";
        RemoteControlSealing fourth(clock, folder.path() / "not-a-folder/workspace-replay.json");
        fourth.update(phone.agentId, phone.key);
        EXPECT_EQ(refusal(fourth, phone.body("/fs/list", now(), newWorkspaceID())), WorkspaceReplayFloor::notWritable);
    }
    // One that cannot be read refuses the window ahead of the clock, saying so, then serves again.
    std::ofstream(file) << "{\"floor\":";
    auto fifth = restarted();
    EXPECT_EQ(refusal(*fifth, phone.body("/fs/list", now() + 119'000, newWorkspaceID())), "floorUnreadable");
    clock.advance(121s);
    EXPECT_EQ(refusal(*fifth, phone.body("/fs/list", now(), newWorkspaceID())), std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(file), WorkspaceReplayFloor::recordSize);
}

// A stamp refused for the clocks (the phone's clock beyond the window ahead, or ours) stays
// refused once our clock would let it in: within the run, and in the next one after an orderly end
// or a kill. The page's next stamps, and the same stamp on another channel, are served.
TEST_F(SealingFixture, AStampRefusedForTheClocksStaysRefused) {
    boost::asio::io_context io;
    testsupport::TempFolder folder;
    std::filesystem::path file;
    const auto started = [&] {
        auto next = std::make_unique<RemoteControlSealing>(clock, file);
        next->update(phone.agentId, phone.key);
        return next;
    };
    // The rejection, with the refused stamp kept as the router keeps it.
    const auto refusal = [&](RemoteControlSealing& s, const std::string& body,
                             std::string_view path = "/fs/list") -> std::optional<Rejection> {
        try {
            runAwaitable(io, s.kept(s.open(body, path)));
            return std::nullopt;
        } catch (const RemoteControlSealing::Rejected& rejected) {
            if (rejected.kept) runAwaitable(io, s.kept(*rejected.kept));
            return rejected.rejection;
        }
    };
    struct Case {
        const char* name;
        std::chrono::seconds phoneAhead;  // when refused; negative: behind
        std::chrono::seconds oursLater;   // our clock moved by this before the replay
        Rejection refused;
    };
    for (const bool orderly : {true, false}) {
        for (const Case c :
             {Case{"phone ahead", 150s, 40s, Rejection::ahead}, Case{"phone just ahead", 130s, 20s, Rejection::ahead},
              Case{"ours ahead", -300s, -300s, Rejection::stale}}) {
            SCOPED_TRACE(std::string(c.name) + (orderly ? ", orderly end" : ", kill"));
            file = folder.path() / (std::string(c.name) + (orderly ? " orderly" : " kill"));
            auto first = started();
            const std::string channel = newWorkspaceID();
            std::int64_t stamp = now() + std::chrono::milliseconds(c.phoneAhead).count();
            const std::string request = phone.body("/fs/list", stamp, channel);
            const std::string without = phone.body("/status", ++stamp, std::nullopt);
            EXPECT_EQ(refusal(*first, request), c.refused);
            EXPECT_EQ(refusal(*first, without, "/status"), c.refused);
            clock.setNow(clock.now() + c.oursLater);
            EXPECT_NE(refusal(*first, request), std::nullopt);
            EXPECT_NE(refusal(*first, without, "/status"), std::nullopt);
            if (c.refused == Rejection::ahead) {  // kept for its own channel only
                EXPECT_EQ(refusal(*first, phone.body("/fs/list", stamp - 1, newWorkspaceID())), std::nullopt);
            }
            if (orderly) runAwaitable(io, first->close());
            first.reset();

            auto second = started();
            EXPECT_NE(refusal(*second, request), std::nullopt);
            EXPECT_NE(refusal(*second, without, "/status"), std::nullopt);
            stamp += WorkspaceReplayFloor::margin + 1;
            EXPECT_EQ(refusal(*second, phone.body("/fs/list", ++stamp, channel)), std::nullopt);
            EXPECT_EQ(refusal(*second, phone.body("/status", ++stamp, std::nullopt), "/status"), std::nullopt);
            runAwaitable(io, second->close());
            clock.setNow(clock.now() + std::max(-c.oursLater, 0s) + 1s);  // on from where the case began
        }
    }
}

TEST_F(SealingFixture, RepliesAreSealedForTheRequestTheyAnswer) {
    Sealer phoneSide(phone.key, PairKey::Purpose::remoteControl);
    const std::string channel = newWorkspaceID();
    OpenedRequest withChannel = sealing.open(phone.body("/fs/list", now(), channel), "/fs/list");
    OpenedRequest without = sealing.open(phone.body("/status", now() + 1), "/status");
    auto openReply = [&](const std::string& body, const std::string& context) {
        auto json = nlohmann::json::parse(body);
        EXPECT_EQ(json.size(), 1u);
        Bytes opened = phoneSide.openText(Sealed{json["sealed"]}, context);
        return std::string(opened.begin(), opened.end());
    };
    const std::string replyWithChannel = sealing.sealReply(asBytes(R"({"ok":1})"), &withChannel);
    EXPECT_EQ(replyWithChannel.find(' '), std::string::npos);
    EXPECT_EQ(replyWithChannel.rfind("{\"sealed\":\"", 0), 0u);
    EXPECT_EQ(openReply(replyWithChannel, SealingContext::remoteControlResponse(phone.agentId, channel, withChannel.stamp)),
              R"({"ok":1})");
    EXPECT_EQ(openReply(sealing.sealReply(asBytes("{}"), &without), SealingContext::remoteControl(phone.agentId)), "{}");
    EXPECT_EQ(openReply(sealing.sealReply(asBytes("{}"), nullptr), SealingContext::remoteControl(phone.agentId)), "{}");

    EXPECT_FALSE(sealing.streamPacketContext(without, 0));
    const auto context = sealing.streamPacketContext(withChannel, 2);
    ASSERT_TRUE(context);
    Bytes frame = sealing.sealStreamPacket(asBytes("packet"), *context);
    auto bodies = WorkspacePacket::deframe(frame);
    ASSERT_EQ(bodies.size(), 1u);
    Bytes packet = phoneSide.open(bodies[0],
                                  SealingContext::remoteControlStreamPacket(phone.agentId, channel, withChannel.stamp, 2));
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "packet");

    EXPECT_TRUE(sealing.terminalCipher(newWorkspaceID(), newWorkspaceID()));
    EXPECT_FALSE(sealing.terminalCipher("short", newWorkspaceID()));
    sealing.update(std::nullopt, std::nullopt);
    EXPECT_FALSE(sealing.hasKey());
    EXPECT_FALSE(sealing.terminalCipher(newWorkspaceID(), newWorkspaceID()));
    EXPECT_THROW(sealing.sealReply(asBytes("{}"), nullptr), RemoteControlSealing::Rejected);
}

}  // namespace
}  // namespace wendro
