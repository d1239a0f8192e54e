#include "WendroProtocol/WorkingChanges.hpp"

#include "WendroProtocol/DecodingExpectations.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Kind = DecodingError::Kind;
using Status = ChangedFile::Status;

TEST(WorkingChanges, MemberOrderAndOptionalMembers) {
    const ChangedFile bare{"src/a.c", std::nullopt, Status::added};
    EXPECT_EQ(ProtocolJSON::encode(bare), R"({"path":"src/a.c","status":"added"})");

    const ChangedFile full{"new/名字.txt", "old/name.txt", Status::renamed, 3, 1, false, "@@ -1 +1 @@\n-a\n+b\n\"q\"\\", true};
    EXPECT_EQ(ProtocolJSON::encode(full),
              R"({"added":3,"binary":false,"oldPath":"old/name.txt","patch":"@@ -1 +1 @@\n-a\n+b\n\"q\"\\",)"
              R"("path":"new/名字.txt","removed":1,"status":"renamed","truncated":true})");

    const WorkingChanges changes("/repo", std::nullopt, "2025-03-07T09:05:02Z", {bare});
    EXPECT_EQ(ProtocolJSON::encode(changes),
              R"({"directory":"/repo","files":[{"path":"src/a.c","status":"added"}],"generatedAt":"2025-03-07T09:05:02Z",)"
              R"("totalFiles":1})");
    const WorkingChanges none("/repo", "main", "g", {}, std::nullopt, "release");
    EXPECT_EQ(ProtocolJSON::encode(none),
              R"({"branch":"main","directory":"/repo","files":[],"generatedAt":"g","mergeTarget":"release","totalFiles":0})");
    EXPECT_EQ(ProtocolJSON::decode<WorkingChanges>(ProtocolJSON::encode(none)), none);
    EXPECT_EQ(ProtocolJSON::decode<WorkingChanges>(ProtocolJSON::encode(WorkingChanges("/r", "b", "g", {full, bare}))),
              WorkingChanges("/r", "b", "g", {full, bare}));
}

TEST(WorkingChanges, TotalFilesDefaultsToTheListedCount) {
    const ChangedFile f{"a", std::nullopt, Status::modified};
    EXPECT_EQ(WorkingChanges("/r", std::nullopt, "g", {f, f}).totalFiles, 2);
    EXPECT_EQ(WorkingChanges("/r", std::nullopt, "g", std::vector<ChangedFile>(300, f), 512).totalFiles, 512);
    static_assert(WorkingChanges::maxFiles == 300 && WorkingChanges::maxPatchBytes == 200000 &&
                  WorkingChanges::maxTotalPatchBytes == 4000000);
    EXPECT_EQ(WorkingChanges::contentType, "application/json");
}

TEST(WorkingChanges, Decoding) {
    for (Status status : allCases<Status>()) {
        const std::string raw(rawValue(status));
        const std::string text = R"({"path":"p","status":")" + raw + "\"}";
        EXPECT_EQ(ProtocolJSON::decode<ChangedFile>(text).status, status);
        EXPECT_EQ(ProtocolJSON::encode(ProtocolJSON::decode<ChangedFile>(text)), text);
    }
    EXPECT_TRUE(testing::decodingFails<ChangedFile>(
        R"({"path":"p","status":"moved"})",
        testing::dataError({"status"}, "Cannot initialize Status from invalid String value moved")));
    EXPECT_TRUE(testing::decodingFails<ChangedFile>(
        R"({"path":"p","status":"Modified"})",
        testing::dataError({"status"}, "Cannot initialize Status from invalid String value Modified")));

    const auto w = ProtocolJSON::decode<WorkingChanges>(
        R"({"directory":"/r","branch":null,"generatedAt":"g","files":[],"totalFiles":-4,"extra":true})");
    EXPECT_FALSE(w.branch);
    EXPECT_EQ(w.totalFiles, -4);
    EXPECT_EQ(ProtocolJSON::encode(w), R"({"directory":"/r","files":[],"generatedAt":"g","totalFiles":-4})");

    EXPECT_TRUE(testing::decodingFails<WorkingChanges>(R"({"directory":"/r","generatedAt":"g","totalFiles":0})",
                                                       {Kind::missingKey, {"files"}, {}}));
    EXPECT_TRUE(testing::decodingFails<WorkingChanges>(R"({"directory":"/r","generatedAt":"g","files":[],"totalFiles":1.5})",
                                                       {Kind::dataError, {"totalFiles"}, {}}));
    EXPECT_TRUE(testing::decodingFails<WorkingChanges>(
        R"({"directory":"/r","generatedAt":"g","files":[{"path":"p","status":"added","added":"3"}],"totalFiles":1})",
        {Kind::wrongType, jsonPath("files", 0, "added"), {}}));
    EXPECT_TRUE(testing::decodingFails<WorkingChanges>(
        R"({"directory":"/r","generatedAt":"g","files":[{"status":"added"}],"totalFiles":1})",
        {Kind::missingKey, jsonPath("files", 0, "path"), {}}));
}

TEST(WorkingChanges, IdentityIsThePath) {
    const ChangedFile a{"same", std::nullopt, Status::modified};
    const ChangedFile b{"same", std::nullopt, Status::deleted};
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace wendro
