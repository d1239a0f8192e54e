#include "WendroProtocol/DecodeHelpers.hpp"
#include "WendroProtocol/FakePhone.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolSamples.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealedCommand.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"
#include "WendroProtocol/Sealing/SealedSnapshot.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

#include "Support/FailureOf.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using nlohmann::json;

constexpr auto sealingErrorOf = &testsupport::failureOf<SealingError>;

struct Samples {
    AgentInfo agent = ProtocolJSON::decode<AgentInfo>(testing::agentJSON());
    TaskRecord task = ProtocolJSON::decode<TaskRecord>(testing::taskJSON("t1"));
    TaskMessages messages = ProtocolJSON::decode<TaskMessages>(testing::messagesJSON());
    Project project = ProtocolJSON::decode<Project>(
        R"({"agentId":"a1","path":"/home/u/src/app","name":"app","lastUsedAt":"2025-03-07T09:05:02Z","pinned":true})");
    CommandResult result = ProtocolJSON::decode<CommandResult>(
        R"({"commandId":"c1","ok":false,"error":"失败了","taskId":"t1","finishedAt":"2025-03-07T09:05:02Z"})");
    Notify notify = Notify::taskApproval("t1", "r1", "需要批准", "rm -rf build/", "Codex");
    Command command = ProtocolJSON::decode<Command>(
        R"({"id":"c1","createdAt":"2025-03-07T09:05:02Z","agentId":"a1","kind":"approve","approve":{"taskId":"t1","requestId":"r1","decision":"allow"}})");

    Snapshot snapshot() const {
        Snapshot s;
        AgentInfo c = agent, a = agent;
        c.agentId = "C";
        a.agentId = "A";
        Project pa = project, pb = project;
        pa.agentId = "A";
        pb.agentId = "B";
        s.agents = {c, a};
        s.tasks = {task};
        s.projects = {pa, pb, pa};
        s.recentResults = {result};
        s.recentMessages = {messages};
        s.seq = 42;
        s.generatedAt = "2025-03-07T09:05:04Z";
        return s;
    }
};

TEST(SealedPayloads, RoundTripsAndClearFields) {
    Samples s;
    PairSealer pair(PairKey::random());
    const Sealer& c = pair.content;

    auto agent = SealedAgent::seal(s.agent, c);
    EXPECT_EQ(agent.agentId, "a1");
    EXPECT_EQ(SealedAgent::open(agent, c), s.agent);
    agent.online = false;
    agent.lastSeenAt = "later";
    AgentInfo shown = SealedAgent::open(agent, c);
    EXPECT_FALSE(shown.online);
    EXPECT_EQ(shown.lastSeenAt, "later") << "the clear online state and sighting win";

    EXPECT_EQ(SealedTask::open(SealedTask::seal(s.task, c), c), s.task);
    EXPECT_EQ(SealedMessages::open(SealedMessages::seal(s.messages, c), c), s.messages);
    EXPECT_EQ(SealedResult::open(SealedResult::seal(s.result, c), c), s.result);
    EXPECT_EQ(SealedCommand::open(SealedCommand::seal(s.command, c), c), s.command);
    EXPECT_EQ(SealedNotify::open(SealedNotify::seal(s.notify, "a1", pair.notify), pair.notify), s.notify);
    EXPECT_TRUE(SealedProjects::open(SealedProjects::seal({}, "a1", c), c).empty());

    auto bare = SealedAgent::open(SealedAgent{"a9", true, "t", std::nullopt}, c);
    EXPECT_EQ(bare.agentId, "a9");
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.platform, AgentPlatform(AgentPlatformCase::macos));
    EXPECT_TRUE(bare.connectors.empty());
    auto relayFailure = SealedResult::open(SealedResult{"c9", "t", std::nullopt, std::nullopt}, c);
    EXPECT_FALSE(relayFailure.ok);
    EXPECT_EQ(relayFailure.error, "relay");
    EXPECT_EQ(SealedResult::open(SealedResult{"c9", "t", std::nullopt, "gone"}, c).error, "gone");

    auto text = SealedTask::seal(s.task, c).sealed.text;
    EXPECT_NE(text, SealedTask::seal(s.task, c).sealed.text) << "fresh nonce per seal";
    // The sealed JSON is the protocol's: sorted keys, bare slashes.
    Bytes plain = c.openText(Sealed{text}, SealingContext::task("a1", "t1"));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), ProtocolJSON::encode(s.task));
}

TEST(SealedPayloads, SnapshotGroupsProjectsByAgent) {
    Samples s;
    PairSealer pair(PairKey::random());
    Snapshot snapshot = s.snapshot();
    SealedSnapshot sealed = SealedSnapshot::seal(snapshot, pair.content);
    ASSERT_EQ(sealed.projects.size(), 3u);
    EXPECT_EQ(sealed.projects[0].agentId, "A");
    EXPECT_EQ(sealed.projects[1].agentId, "B");
    EXPECT_EQ(sealed.projects[2].agentId, "C");
    EXPECT_TRUE(SealedProjects::open(sealed.projects[2], pair.content).empty());
    EXPECT_EQ(sealed.seq, 42);
    Snapshot opened = SealedSnapshot::open(sealed, pair.content);
    EXPECT_EQ(opened.projects.size(), 3u);
    EXPECT_EQ(opened.projects[0].agentId, "A");
    EXPECT_EQ(opened.projects[1].agentId, "A");
    EXPECT_EQ(opened.projects[2].agentId, "B");
    opened.projects = snapshot.projects;
    EXPECT_EQ(opened, snapshot);
}

TEST(SealedPayloads, TamperedClearFields) {
    Samples s;
    PairSealer pair(PairKey::random());
    const Sealer& c = pair.content;
    auto task = SealedTask::seal(s.task, c);
    auto command = SealedCommand::seal(s.command, c);
    auto notify = SealedNotify::seal(s.notify, "a1", pair.notify);
    auto messages = SealedMessages::seal(s.messages, c);

    struct Case {
        const char* name;
        std::function<void()> open;
        std::optional<SealingError> error;  // none: opens
    };
    auto with = [](auto record, auto change) {
        change(record);
        return record;
    };
    Project foreign = s.project;
    foreign.agentId = "other";
    const Case cases[] = {
        {"task id", [&] { SealedTask::open(with(task, [](auto& r) { r.id = "t2"; }), c); }, SealingError::cannotOpen()},
        {"task updatedAt", [&] { SealedTask::open(with(task, [](auto& r) { r.updatedAt = "x"; }), c); },
         SealingError::mismatch("updatedAt")},
        {"command agentId", [&] { SealedCommand::open(with(command, [](auto& r) { r.agentId = "a2"; }), c); },
         SealingError::cannotOpen()},
        {"command createdAt", [&] { SealedCommand::open(with(command, [](auto& r) { r.createdAt = "x"; }), c); },
         SealingError::mismatch("createdAt")},
        {"notify category",
         [&] { SealedNotify::open(with(notify, [](auto& r) { r.category = Notify::Category::taskDone; }), pair.notify); },
         SealingError::mismatch("notify")},
        {"notify requestId", [&] { SealedNotify::open(with(notify, [](auto& r) { r.requestId = "r9"; }), pair.notify); },
         std::nullopt},
        {"messages fetchedAt", [&] { SealedMessages::open(with(messages, [](auto& r) { r.fetchedAt = "x"; }), c); },
         std::nullopt},
        {"notify under content", [&] { SealedNotify::open(notify, c); }, SealingError::cannotOpen()},
        {"task under notify", [&] { SealedTask::open(task, pair.notify); }, SealingError::cannotOpen()},
        {"foreign project",
         [&] {
             SealedProjects::open(
                 SealedProjects{"a1", c.sealValue(std::vector<Project>{s.project, foreign}, SealingContext::projects("a1"))},
                 c);
         },
         SealingError::mismatch("project agentId")},
        {"inner task id disagrees",
         [&] {
             TaskRecord other = s.task;
             other.id = "t2";
             SealedTask::open(SealedTask{"t1", "a1", other.updatedAt, c.sealValue(other, SealingContext::task("a1", "t1"))}, c);
         },
         SealingError::mismatch("task id")},
        {"inner command id disagrees",
         [&] {
             Command other = s.command;
             other.id = "c2";
             SealedCommand::open(
                 SealedCommand{"c1", "a1", other.createdAt, c.sealValue(other, SealingContext::command("a1", "c1"))}, c);
         },
         SealingError::mismatch("command id")},
        {"sealed text length 1 mod 4", [&] { SealedTask::open(with(task, [](auto& r) { r.sealed.text += "A"; }), c); },
         std::nullopt},
        {"other pair key", [&] { SealedTask::open(task, PairSealer(PairKey::random()).content); }, SealingError::cannotOpen()},
    };
    for (const auto& k : cases) {
        if (std::string(k.name) == "sealed text length 1 mod 4") {
            // Padding rules decide: 1 more character makes the length invalid.
            std::size_t n = task.sealed.text.size() + 1;
            EXPECT_EQ(sealingErrorOf(k.open), n % 4 == 1 ? SealingError::malformed() : SealingError::cannotOpen());
            continue;
        }
        if (!k.error) {
            EXPECT_NO_THROW(k.open()) << k.name;
        } else {
            EXPECT_EQ(sealingErrorOf(k.open), *k.error) << k.name;
        }
    }
}

TEST(SealedEvent, SealsEachKindWithItsSealer) {
    Samples s;
    PairSealer pair(PairKey::random());
    const Event events[] = {Event::makeSnapshot(s.snapshot()), Event::makeTaskUpdated(s.task),
                            Event::makeTaskRemoved("t1"),      Event::makeCommandResult(s.result),
                            Event::makeNotify(s.notify),       Event::makeTaskMessages(s.messages)};
    for (const auto& e : events) {
        SealedEvent sealed = SealedEvent::seal(e, "a1", pair);
        EXPECT_EQ(SealedEvent::open(sealed, pair).kind(), e.kind());
        Event opened = SealedEvent::open(ProtocolJSON::decode<SealedEvent>(ProtocolJSON::encode(sealed)), pair);
        if (const auto* snapshot = e.payload<Snapshot>()) {
            opened.payload<Snapshot>()->projects = snapshot->projects;
        }
        EXPECT_EQ(opened, e) << rawValue(e.kind());
        // Another agent id changes nothing but a notification.
        SealedEvent other = SealedEvent::seal(e, "zz", pair);
        if (e.kind() != Event::Kind::notify) {
            EXPECT_EQ(ProtocolJSON::encode(other).size(), ProtocolJSON::encode(sealed).size());
        }
    }
    SealedEvent removed = SealedEvent::seal(Event::makeTaskRemoved("t1"), "a1", pair);
    EXPECT_EQ(ProtocolJSON::encode(removed), R"({"kind":"taskRemoved","taskId":"t1"})");
    EXPECT_EQ(SealedEvent::open(removed, PairSealer(PairKey::random())), Event::makeTaskRemoved("t1"));

    SealedEvent empty;
    empty.kind = Event::Kind::notify;
    EXPECT_THROW(ProtocolJSON::encode(empty), EncodingError);
    try {
        ProtocolJSON::encode(empty);
    } catch (const EncodingError& e) {
        EXPECT_EQ(e.text(), "payload for kind notify is missing");
    }
    test::expectRefused<SealedEvent>(R"({"kind":"taskRemoved"})", DecodingError::Kind::dataError,
                                     "payload for kind taskRemoved is missing");
    auto notifyWithTask = ProtocolJSON::decode<SealedEvent>(
        ProtocolJSON::encode(SealedEvent::seal(Event::makeNotify(s.notify), "a1", pair))
            .insert(1, R"("task":{"id":"t","agentId":"a","updatedAt":"u","sealed":"AQ"},)"));
    EXPECT_FALSE(notifyWithTask.task);
    EXPECT_TRUE(notifyWithTask.notify);

    AgentFrame frame{AgentFrame::FrameType::event, removed};
    EXPECT_EQ(ProtocolJSON::encode(frame), R"({"event":{"kind":"taskRemoved","taskId":"t1"},"type":"event"})");
}

TEST(PairSealer, SameKeyAnyNonceSourceOpensEachOther) {
    Samples s;
    PairKey key = PairKey::random();
    int n = 0;
    PairSealer counting(key, [&n](std::string_view) {
        Bytes nonce(12, 0xee);
        nonce[0] = static_cast<std::uint8_t>(n++);
        return nonce;
    });
    PairSealer random(key);
    Event event = Event::makeTaskUpdated(s.task);
    SealedEvent a = SealedEvent::seal(event, "a1", counting), b = SealedEvent::seal(event, "a1", random);
    SealedEvent c = SealedEvent::seal(event, "a1", random);
    EXPECT_NE(b.task->sealed, c.task->sealed);
    EXPECT_EQ(SealedEvent::open(a, random), event);
    EXPECT_EQ(SealedEvent::open(b, counting), event);
    EXPECT_EQ(SealedEvent::open(c, counting), event);
    // Content and notify draw from the one source.
    SealedEvent::seal(Event::makeNotify(s.notify), "a1", counting);
    EXPECT_EQ(n, 2);
}

const json& okOf(const json& result) {
    if (!result.contains("ok")) throw std::runtime_error("phone failed: " + result.dump());
    return result["ok"];
}

TEST(FakePhone, OpensEveryEventKindTheHostSeals) {
    Samples s;
    PairKey key = PairKey::random();
    PairSealer pair(key);
    const Event events[] = {Event::makeSnapshot(s.snapshot()), Event::makeTaskUpdated(s.task),
                            Event::makeTaskRemoved("t1"),      Event::makeCommandResult(s.result),
                            Event::makeNotify(s.notify),       Event::makeTaskMessages(s.messages)};
    json requests = json::array();
    for (const auto& e : events)
        requests.push_back({{"op", "openEvent"},
                            {"pairKey", key.toBase64URL()},
                            {"event", json::parse(ProtocolJSON::encode(SealedEvent::seal(e, "a1", pair)))}});
    // A notification sealed under the content key must not open as one.
    SealedEvent wrongKey = SealedEvent::seal(Event::makeNotify(s.notify), "a1", pair);
    wrongKey.notify->sealed = pair.content.sealValue(s.notify, SealingContext::notify("a1", "t1"));
    requests.push_back(
        {{"op", "openEvent"}, {"pairKey", key.toBase64URL()}, {"event", json::parse(ProtocolJSON::encode(wrongKey))}});
    requests.push_back({{"op", "openAgent"},
                        {"pairKey", key.toBase64URL()},
                        {"agent", json::parse(ProtocolJSON::encode(SealedAgent::seal(s.agent, pair.content)))}});
    json results = test::runPhone(requests);
    for (std::size_t i = 0; i < std::size(events); ++i) {
        json want = json::parse(ProtocolJSON::encode(events[i]));
        json got = okOf(results[i]);
        if (events[i].kind() == Event::Kind::snapshot) {
            EXPECT_EQ(got["snapshot"]["projects"].size(), 3u);
            got["snapshot"]["projects"] = want["snapshot"]["projects"];
        }
        EXPECT_EQ(got, want) << rawValue(events[i].kind());
    }
    EXPECT_EQ(results[std::size(events)]["error"], "cannotOpen");
    EXPECT_EQ(okOf(results[std::size(events) + 1]), json::parse(ProtocolJSON::encode(s.agent)));
}

TEST(FakePhone, CommandsSealedByThePhoneOpenHereAndTampering) {
    Samples s;
    PairKey key = PairKey::random();
    PairSealer pair(key);
    json command = json::parse(ProtocolJSON::encode(s.command));
    json results = test::runPhone(json::array({{{"op", "sealCommand"}, {"pairKey", key.toBase64URL()}, {"command", command}}}));
    auto sealed = ProtocolJSON::decodeJSON<SealedCommand>(okOf(results[0]));
    EXPECT_EQ(SealedCommand::open(sealed, pair.content), s.command);
    RelayFrame frame{RelayFrame::FrameType::command, sealed};
    auto incoming = classifyRelayMessage(ProtocolJSON::encode(frame));
    ASSERT_TRUE(incoming);
    EXPECT_EQ(SealedCommand::open(std::get<RelayFrame>(*incoming).command, pair.content), s.command);

    Bytes envelope = *Base64URL::decode(sealed.sealed.text);
    auto flip = [&](std::size_t at) {
        Bytes b = envelope;
        b[at] ^= 0x04;
        return Base64URL::encode(b);
    };
    Bytes version = envelope;
    version[0] = 7;
    struct Case {
        const char* name;
        SealedCommand command;
        const Sealer* opener;
        SealingError error;
    };
    auto withText = [&](std::string text) {
        SealedCommand c = sealed;
        c.sealed.text = std::move(text);
        return c;
    };
    SealedCommand otherContext = sealed;
    otherContext.id = "c2";
    const Case cases[] = {
        {"nonce bit", withText(flip(3)), &pair.content, SealingError::cannotOpen()},
        {"ciphertext bit", withText(flip(20)), &pair.content, SealingError::cannotOpen()},
        {"tag bit", withText(flip(envelope.size() - 2)), &pair.content, SealingError::cannotOpen()},
        {"wrong context", otherContext, &pair.content, SealingError::cannotOpen()},
        {"other purpose", sealed, &pair.notify, SealingError::cannotOpen()},
        {"short input", withText(Base64URL::encode(ByteView(envelope.data(), 28))), &pair.content, SealingError::malformed()},
        {"version byte", withText(Base64URL::encode(version)), &pair.content, SealingError::unsupportedVersion(7)},
        {"not base64url", withText(sealed.sealed.text + "*"), &pair.content, SealingError::malformed()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sealingErrorOf([&] { SealedCommand::open(c.command, *c.opener); }), c.error) << c.name;
}

}  // namespace
}  // namespace wendro
