#include "WendroProtocol/Snapshot.hpp"

#include "WendroProtocol/DecodingExpectations.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolSamples.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using testing::decodingFails;
using Kind = DecodingError::Kind;

TEST(Project, IdentityIsNotEquality) {
    Project p{"a1", "/home/me/app", "app", "2025-03-07T09:05:02Z", false, std::nullopt};
    EXPECT_EQ(p.id(), "a1//home/me/app");
    EXPECT_EQ((Project{"", "", "", "", false, std::nullopt}.id()), "/");
    Project renamed = p;
    renamed.name = "App";
    EXPECT_EQ(renamed.id(), p.id());
    EXPECT_NE(renamed, p);
}

TEST(Project, Coding) {
    const std::string base = R"({"agentId":"a1","path":"/p","name":"p","lastUsedAt":"x")";
    EXPECT_TRUE(decodingFails<Project>(base + "}", {Kind::missingKey, {"pinned"}, {}}));
    EXPECT_TRUE(decodingFails<Project>(base + R"(,"pinned":null})", {Kind::wrongType, {"pinned"}, {}}));
    const auto withFalse = ProtocolJSON::decode<Project>(base + R"(,"pinned":true,"autoApprove":false,"id":"x"})");
    EXPECT_EQ(withFalse.autoApprove, false);
    EXPECT_EQ(ProtocolJSON::encode(withFalse),
              R"({"agentId":"a1","autoApprove":false,"lastUsedAt":"x","name":"p","path":"/p","pinned":true})");
    const auto absent = ProtocolJSON::decode<Project>(base + R"(,"pinned":true,"autoApprove":null})");
    EXPECT_FALSE(absent.autoApprove);
    EXPECT_NE(absent, withFalse);
}

TEST(CommandResult, OptionalMembers) {
    const auto bare = testing::decodeRoundTrip<CommandResult>(
        R"({"commandId":"c","ok":false,"finishedAt":"f","systemPermission":null,"diagnosis":null})");
    EXPECT_EQ(bare, (CommandResult{"c", false, std::nullopt, std::nullopt, "f", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(ProtocolJSON::encode(bare), R"({"commandId":"c","finishedAt":"f","ok":false})");

    const auto full = testing::decodeRoundTrip<CommandResult>(
        R"({"commandId":"c","ok":true,"error":"e","taskId":"t","finishedAt":"f","artifactId":"art",)"
        R"("systemPermission":{"id":"s","detectedAt":"d","dialogText":"Allow?"},)"
        R"("diagnosis":{"kind":"usageLimit","resetsAt":"soon"}})");
    EXPECT_EQ(
        ProtocolJSON::encode(full),
        R"({"artifactId":"art","commandId":"c","diagnosis":{"kind":"usageLimit","resetsAt":"soon"},"error":"e",)"
        R"("finishedAt":"f","ok":true,"systemPermission":{"detectedAt":"d","dialogText":"Allow?","id":"s"},"taskId":"t"})");
    EXPECT_TRUE(decodingFails<CommandResult>(
        R"({"commandId":"c","ok":true,"finishedAt":"f","systemPermission":{"id":"s","detectedAt":"d"}})",
        {Kind::missingKey, {"systemPermission", "dialogText"}, {}}));
    EXPECT_TRUE(
        decodingFails<CommandResult>(R"({"commandId":"c","ok":"true","finishedAt":"f"})", {Kind::wrongType, {"ok"}, {}}));
}

std::string snapshotJSON(const std::string& members) {
    return R"({"agents":[],"tasks":[],"projects":[],"recentResults":[],"generatedAt":"g")" + members + "}";
}

TEST(Snapshot, RecentMessagesMayBeMissing) {
    for (const char* recent : {"", R"(,"recentMessages":null)"}) {
        const auto s = ProtocolJSON::decode<Snapshot>(snapshotJSON(std::string(",\"seq\":-1") + recent));
        EXPECT_TRUE(s.recentMessages.empty());
        EXPECT_EQ(s.seq, -1);
        EXPECT_EQ(
            ProtocolJSON::encode(s),
            R"({"agents":[],"generatedAt":"g","projects":[],"recentMessages":[],"recentResults":[],"seq":-1,"tasks":[]})");
    }
    EXPECT_TRUE(decodingFails<Snapshot>(R"({"agents":[],"tasks":[],"projects":[],"seq":0,"generatedAt":"g"})",
                                        {Kind::missingKey, {"recentResults"}, {}}));
    EXPECT_TRUE(decodingFails<Snapshot>(snapshotJSON(R"(,"seq":2.5)"), {Kind::dataError, {"seq"}, {}}));
    EXPECT_TRUE(decodingFails<Snapshot>(snapshotJSON(R"(,"seq":"0")"), {Kind::wrongType, {"seq"}, {}}));
    EXPECT_TRUE(
        decodingFails<Snapshot>(snapshotJSON(R"(,"seq":0,"recentMessages":{})"), {Kind::wrongType, {"recentMessages"}, {}}));
    EXPECT_TRUE(
        decodingFails<Snapshot>(R"({"agents":null,"tasks":[],"projects":[],"recentResults":[],"seq":0,"generatedAt":"g"})",
                                {Kind::missingValue, {"agents"}, {}}));
}

TEST(Snapshot, NestedRecordsAndOrder) {
    const std::string full =
        R"({"agents":[)" + testing::agentJSON() + R"(],"tasks":[)" + testing::taskJSON("t1") + "," + testing::taskJSON("t2") +
        R"(],"projects":[{"agentId":"a1","path":"/p","name":"p",)"
        R"("lastUsedAt":"x","pinned":false}],"recentResults":[{"commandId":"c","ok":true,"finishedAt":"f"}],)"
        R"("recentMessages":[)" +
        testing::messagesJSON() + R"(],"seq":7,"generatedAt":"g"})";
    const auto s = testing::decodeRoundTrip<Snapshot>(full);
    ASSERT_EQ(s.tasks.size(), 2u);
    EXPECT_EQ(s.recentMessages.size(), 1u);

    Snapshot swapped = s;
    std::swap(swapped.tasks[0], swapped.tasks[1]);
    EXPECT_NE(swapped, s);
    // The copies share their records until one is written to: the other keeps its own.
    EXPECT_EQ(s.tasks[0].id, "t1");
    EXPECT_EQ(swapped.tasks[0].id, "t2");

    // One task that breaks the task record's rules fails the whole snapshot.
    const std::string withBad = R"({"agents":[],"tasks":[)" + testing::taskJSON("t1") + "," +
                                testing::taskJSON("t2", R"(,"connectorId":"x")") +
                                R"(],"projects":[],"recentResults":[],"seq":0,"generatedAt":"g"})";
    EXPECT_TRUE(decodingFails<Snapshot>(
        withBad, testing::dataError(jsonPath("tasks", 1, "connectorId"), "connectorId is only allowed for source acp")));
}

}  // namespace
}  // namespace wendro
