#include "WendroProtocol/ListDismissals.hpp"

#include "WendroProtocol/DecodingExpectations.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolSamples.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Activity = ListDismissals::Activity;
using Kind = DecodingError::Kind;

constexpr std::uint64_t emptyFingerprint = 14695981039346656037ULL;

struct TaskSpec {
    std::string id = "t1";
    std::string updatedAt = "2025-03-07T09:05:02Z";
    std::optional<std::string> lastMessage = "done";
    std::string startedAt = "2025-03-07T09:00:00Z";
    std::string projectPath = "/p";
    std::optional<bool> outsideProject = std::nullopt;
    std::string agentId = "a1";
};

TaskRecord task(const TaskSpec& fields) {
    TaskRecord t = ProtocolJSON::decode<TaskRecord>(testing::taskJSON());
    t.id = fields.id;
    t.agentId = fields.agentId;
    t.updatedAt = fields.updatedAt;
    t.lastMessage = fields.lastMessage;
    t.startedAt = fields.startedAt;
    t.projectPath = fields.projectPath;
    t.outsideProject = fields.outsideProject;
    return t;
}

bool prune(ListDismissals& d, const TaskRecord& t) { return d.prune(std::span(&t, 1)); }

TEST(ListDismissals, Fingerprint) {
    EXPECT_EQ(ListDismissals::messageFingerprint(""), emptyFingerprint);
    EXPECT_EQ(ListDismissals::messageFingerprint("abc"), 16654208175385433931ULL);
    EXPECT_EQ(Activity(task({.lastMessage = std::nullopt})).message, emptyFingerprint);
    EXPECT_EQ(Activity(task({.lastMessage = ""})).message, emptyFingerprint);
    // No normalisation: precomposed and decomposed é differ.
    EXPECT_NE(ListDismissals::messageFingerprint("\xc3\xa9"), ListDismissals::messageFingerprint("e\xcc\x81"));
}

TEST(ListDismissals, EmptyValue) {
    ListDismissals d;
    const auto t = task({});
    EXPECT_FALSE(d.isDismissed(t));
    EXPECT_FALSE(prune(d, t));
    EXPECT_EQ(ProtocolJSON::encode(d), R"({"projects":[],"sessions":[]})");
}

TEST(ListDismissals, SessionRevivesOnlyOnNewActivity) {
    struct Case {
        TaskSpec later;
        bool revealed;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{.lastMessage = "other"}, true},
        {{.updatedAt = "2025-03-07T09:05:03Z"}, true},
        {{.updatedAt = "2025-03-07T09:05:01Z", .lastMessage = "other"}, false},
        // texts, not instants: each of these names the recorded instant
        {{.updatedAt = "2025-03-07T09:05:02.000Z"}, false},
        {{.updatedAt = "2025-03-07T10:05:02+01:00"}, true},
        {{.id = "t2", .lastMessage = "other"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later.updatedAt + " " + c.later.lastMessage.value_or("-") + " " + c.later.id);
        ListDismissals d;
        d.dismissSession(task({}));
        const auto later = task(c.later);
        EXPECT_EQ(prune(d, later), c.revealed);
        EXPECT_EQ(d.isDismissed(task({})), !c.revealed);
    }
}

TEST(ListDismissals, OutsideProjectTasks) {
    const auto outside = task({.id = "o", .outsideProject = true});
    ListDismissals d;
    d.dismissProject("a1", "/p", std::vector{task({}), outside}, "");
    EXPECT_FALSE(d.isDismissed(outside));
    EXPECT_TRUE(d.isDismissed(task({})));
    EXPECT_EQ(d.projects.at(0).activities.count("o"), 0u);
    EXPECT_FALSE(prune(d, task({.id = "o", .updatedAt = "2030-01-01T00:00:00Z", .outsideProject = true})));

    // A session hides its task even outside every project, and even after it changed.
    d.dismissSession(outside);
    EXPECT_TRUE(d.isDismissed(task({.id = "o", .lastMessage = "new", .outsideProject = true})));
    EXPECT_TRUE(prune(d, task({.id = "o", .lastMessage = "new", .outsideProject = true})));
    EXPECT_FALSE(d.isDismissed(outside));
}

TEST(ListDismissals, DismissProjectCutoffAndActivities) {
    ListDismissals d;
    d.dismissProject("a1", "/p",
                     std::vector{task({.id = "t1", .updatedAt = "2025-03-07T10:00:00Z"}),
                                 task({.id = "t2", .updatedAt = "2025-03-07T11:00:00Z"}),
                                 task({.id = "t1", .updatedAt = "2025-03-07T09:00:00Z", .lastMessage = "x"}),
                                 task({.id = "elsewhere", .updatedAt = "2030-01-01T00:00:00Z", .projectPath = "/q"}),
                                 task({.id = "other agent", .updatedAt = "2030-01-01T00:00:00Z", .agentId = "a2"})},
                     "2025-01-01T00:00:00Z");
    ASSERT_EQ(d.projects.size(), 1u);
    const auto& entry = d.projects[0];
    EXPECT_EQ(entry.cutoff, "2025-03-07T11:00:00Z");
    ASSERT_EQ(entry.activities.size(), 2u);
    EXPECT_EQ(entry.activities.at("t1"), Activity("2025-03-07T09:00:00Z", ListDismissals::messageFingerprint("x")));

    // A later floor wins; dismissing again replaces the entry and moves it to the end.
    d.dismissProject("a1", "/other", {}, "");
    d.dismissProject("a1", "/p", std::vector{task({})}, "2026-01-01T00:00:00Z");
    ASSERT_EQ(d.projects.size(), 2u);
    EXPECT_EQ(d.projects[0].path, "/other");
    EXPECT_EQ(d.projects[0].cutoff, "");
    EXPECT_EQ(d.projects[1].cutoff, "2026-01-01T00:00:00Z");
    EXPECT_EQ(d.projects[1].activities.size(), 1u);
    EXPECT_TRUE(d.containsProject("a1", "/p"));
    EXPECT_FALSE(d.containsProject("a2", "/p"));
}

TEST(ListDismissals, ProjectRevival) {
    const std::string cutoff = "2025-03-07T10:00:00Z";
    struct Case {
        const char* name;
        TaskSpec t;
        bool revives;
    };
    const std::vector<Case> cases = {
        {"recorded, unchanged", {.id = "r"}, false},
        {"recorded, new message", {.id = "r", .lastMessage = "more"}, true},
        {"unrecorded, started before the cutoff", {.id = "n", .updatedAt = "2030-01-01T00:00:00Z"}, false},
        {"unrecorded, started and updated at the cutoff", {.id = "n", .updatedAt = cutoff, .startedAt = cutoff}, true},
        {"unrecorded, started after but updated before",
         {.id = "n", .updatedAt = "2025-03-07T09:59:59Z", .startedAt = "2025-03-07T10:00:01Z"},
         false},
        {"other folder",
         {.id = "n", .updatedAt = "2030-01-01T00:00:00Z", .startedAt = "2030-01-01T00:00:00Z", .projectPath = "/q"},
         false},
        {"outside projects",
         {.id = "n", .updatedAt = "2030-01-01T00:00:00Z", .startedAt = "2030-01-01T00:00:00Z", .outsideProject = true},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListDismissals d;
        d.dismissProject("a1", "/p", std::vector{task({.id = "r"})}, cutoff);
        EXPECT_EQ(d.projects[0].cutoff, cutoff);
        EXPECT_EQ(prune(d, task(c.t)), c.revives);
        EXPECT_EQ(d.containsProject("a1", "/p"), !c.revives);
    }

    // With nothing recorded and an empty cutoff, the first task of the folder revives it.
    ListDismissals d;
    d.dismissProject("a1", "/p", {}, "");
    EXPECT_TRUE(d.isDismissed(task({})));
    EXPECT_TRUE(prune(d, task({})));
    EXPECT_FALSE(d.isDismissed(task({})));
}

TEST(ListDismissals, DuplicatesFromDecoding) {
    auto d = ProtocolJSON::decode<ListDismissals>(
        R"({"projects":[],"sessions":[)"
        R"({"agentId":"a1","taskId":"t1","activity":{"updatedAt":"2025-03-07T09:05:02Z","message":1}},)"
        R"({"agentId":"a1","taskId":"t1","activity":{"updatedAt":"2025-03-07T09:06:00Z","message":1}}]})");
    const auto current = task({});  // 09:05:02: supersedes the first only (message differs)
    EXPECT_TRUE(d.isDismissed(current));
    EXPECT_TRUE(prune(d, current));
    ASSERT_EQ(d.sessions.size(), 1u);
    EXPECT_EQ(d.sessions[0].activity.updatedAt, "2025-03-07T09:06:00Z");
    EXPECT_TRUE(d.isDismissed(current));
    EXPECT_TRUE(prune(d, task({.updatedAt = "2025-03-07T09:07:00Z"})));
    EXPECT_TRUE(d.sessions.empty());

    auto twice = ProtocolJSON::decode<ListDismissals>(
        R"({"projects":[],"sessions":[)"
        R"({"agentId":"a1","taskId":"t1","activity":{"updatedAt":"x","message":1}},)"
        R"({"agentId":"a1","taskId":"t2","activity":{"updatedAt":"x","message":1}},)"
        R"({"agentId":"a1","taskId":"t1","activity":{"updatedAt":"y","message":1}}]})");
    twice.dismissSession(current);
    ASSERT_EQ(twice.sessions.size(), 2u);
    EXPECT_EQ(twice.sessions[0].taskId, "t2");
    EXPECT_EQ(twice.sessions[1].activity, Activity(current));
}

TEST(ListDismissals, MergeAndSubtract) {
    ListDismissals mine;
    mine.dismissSession(task({.id = "t1"}));
    mine.dismissSession(task({.id = "t2"}));
    mine.dismissProject("a1", "/p", {}, "c");

    ListDismissals self = mine;
    self.merge(self);
    EXPECT_EQ(self, mine);

    ListDismissals given;
    given.dismissSession(task({.id = "t1", .lastMessage = "newer"}));
    given.dismissSession(task({.id = "t3"}));
    ListDismissals merged = mine;
    merged.merge(given);
    ASSERT_EQ(merged.sessions.size(), 3u);
    EXPECT_EQ(merged.sessions[0].taskId, "t2");
    EXPECT_EQ(merged.sessions[1], given.sessions[0]);
    EXPECT_EQ(merged.sessions[2].taskId, "t3");
    EXPECT_EQ(merged.projects, mine.projects);

    // Subtract removes exact matches only.
    ListDismissals removal;
    removal.dismissSession(task({.id = "t2"}));
    removal.dismissSession(task({.id = "t1", .lastMessage = "not what was recorded"}));
    removal.dismissProject("a1", "/p", {}, "other cutoff");
    ListDismissals rest = mine;
    rest.subtract(removal);
    ASSERT_EQ(rest.sessions.size(), 1u);
    EXPECT_EQ(rest.sessions[0].taskId, "t1");
    EXPECT_EQ(rest.projects, mine.projects);
    rest.subtract(mine);
    EXPECT_EQ(rest, ListDismissals{});
    mine.subtract(mine);
    EXPECT_EQ(mine, ListDismissals{});
}

TEST(ListDismissals, Coding) {
    ListDismissals d;
    d.dismissSession(task({}));
    d.dismissProject("a1", "/p", std::vector{task({.id = "t9"})}, "");
    d.sessions[0].activity.message = 18446744073709551615ULL;
    const std::string text = ProtocolJSON::encode(d);
    EXPECT_EQ(text, R"({"projects":[{"activities":{"t9":{"message":15875746582901911185,"updatedAt":"2025-03-07T09:05:02Z"}},)"
                    R"("agentId":"a1","cutoff":"2025-03-07T09:05:02Z","path":"/p"}],)"
                    R"("sessions":[{"activity":{"message":18446744073709551615,"updatedAt":"2025-03-07T09:05:02Z"},)"
                    R"("agentId":"a1","taskId":"t1"}]})");
    EXPECT_EQ(ProtocolJSON::decode<ListDismissals>(text), d);

    const std::string session =
        R"({"projects":[],"sessions":[{"agentId":"a","taskId":"t","activity":{"updatedAt":"u","message":)";
    EXPECT_TRUE(testing::decodingFails<ListDismissals>(session + "-1}}]}",
                                                       {Kind::dataError, jsonPath("sessions", 0, "activity", "message"), {}}));
    EXPECT_TRUE(testing::decodingFails<ListDismissals>(session + "1.5}}]}",
                                                       {Kind::dataError, jsonPath("sessions", 0, "activity", "message"), {}}));
    EXPECT_TRUE(testing::decodingFails<ListDismissals>(session + "18446744073709551616}}]}",
                                                       {Kind::dataError, jsonPath("sessions", 0, "activity", "message"), {}}));
    EXPECT_TRUE(
        testing::decodingFails<ListDismissals>(R"({"sessions":[],"projects":[{"agentId":"a","path":"/p","cutoff":""}]})",
                                               {Kind::missingKey, jsonPath("projects", 0, "activities"), {}}));
    EXPECT_TRUE(testing::decodingFails<ListDismissals>(R"({"sessions":[]})", {Kind::missingKey, {"projects"}, {}}));
}

}  // namespace
}  // namespace wendro
