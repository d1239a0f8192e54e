#include "WendroConnectorKit/TaskStore/ArtifactArchive.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"

#include "Support/LogLines.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {
using namespace std::chrono_literals;
using storetest::readFile;
using storetest::TempFolder;
using storetest::writeFile;

const auto now = std::chrono::system_clock::time_point(*parseInternetDateTime("2025-01-02T03:04:05Z"));

std::string artifactJSON(const std::string& id, const std::string& kind = "file", const std::string& extra = "") {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","title":"t","createdAt":"2025-01-01T00:00:00Z")" + extra + "}";
}

std::vector<std::string> ids(const std::vector<StoredArtifact>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.artifact.id);
    return out;
}

TEST(ArtifactArchive, LoadDropsDamagedPreviewsAndExpiredArtifactsAlone) {
    TempFolder tmp;
    auto f = tmp / "artifacts.json";
    std::string elements = "{\"artifact\":" + artifactJSON("good") + "}," +                 // kept
                           "{\"nothing\":1}," +                                             // no artifact
                           "{\"artifact\":" + artifactJSON("kind", "sound") + "}," +        // unknown kind
                           "{\"artifact\":" + artifactJSON("origin") + ",\"origin\":3}," +  // origin a number
                           "{\"artifact\":" + artifactJSON("nullorigin") + ",\"origin\":null}," +
                           "{\"artifact\":" + artifactJSON("preview", "preview") + "}," +
                           "{\"artifact\":" + artifactJSON("expired", "file", R"(,"expiresAt":"2025-01-02T03:04:05Z")") + "}," +
                           "{\"artifact\":" + artifactJSON("later", "file", R"(,"expiresAt":"2025-01-02T03:04:06Z")") + "}," +
                           "{\"artifact\":" + artifactJSON("nodate", "file", R"(,"expiresAt":"soon")") + "}," + "7";
    writeFile(f, R"({"version":1,"tasks":[{"taskId":"codex:a","artifacts":[)" + elements + "]}]}");
    testing::internal::CaptureStderr();
    auto map = ArtifactArchive::load(f, now);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(ids(map["codex:a"]), (std::vector<std::string>{"good", "nullorigin", "later", "nodate"}));
    EXPECT_EQ(map["codex:a"][1].origin, std::nullopt);
}

TEST(ArtifactArchive, EntriesAreCutToTenAndConcatenated) {
    TempFolder tmp;
    auto f = tmp / "artifacts.json";
    auto entry = [&](const std::string& task, int n, const std::string& prefix) {
        std::string list;
        for (int i = 0; i < n; ++i)
            list += (i ? "," : "") + std::string("{\"artifact\":") + artifactJSON(prefix + std::to_string(i)) + "}";
        return R"({"taskId":")" + task + R"(","artifacts":[)" + list + "]}";
    };
    writeFile(f, R"({"version":1,"tasks":[)" + entry("codex:a", 12, "a") + "," + entry("codex:b", 8, "x") + "," +
                     entry("codex:b", 8, "y") + "," + entry("", 2, "e") + "," +
                     R"({"taskId":"codex:p","artifacts":[{"artifact":)" + artifactJSON("p", "preview") + "}]}]}");
    auto map = ArtifactArchive::load(f, now);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map["codex:a"].size(), 10u);
    EXPECT_EQ(map["codex:a"].back().artifact.id, "a9");
    EXPECT_EQ(map["codex:b"].size(), 16u);
    EXPECT_FALSE(map.count("codex:p"));
}

TEST(ArtifactArchive, DamagedEntryIsSkippedWithOneErrorLine) {
    TempFolder tmp;
    auto f = tmp / "artifacts.json";
    writeFile(f, R"({"version":1,"tasks":[{"taskId":"codex:a"},{"taskId":"codex:b","artifacts":[{"artifact":)" +
                     artifactJSON("b") + "}]}]}");
    testing::internal::CaptureStderr();
    auto map = ArtifactArchive::load(f, now);
    auto err = testsupport::withoutLogTimes(testing::internal::GetCapturedStderr());
    EXPECT_EQ(err.rfind("[wendro.agent:artifacts] ERROR: artifacts.json 解析失败，忽略：", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(ids(map["codex:b"]), std::vector<std::string>{"b"});
    EXPECT_TRUE(ArtifactArchive::load(tmp / "missing.json", now).empty());
}

TEST(ArtifactArchive, SaveWritesSortedCompactFileAndKeepsWhatLoadDrops) {
    TempFolder tmp;
    auto f = tmp / "data/artifacts.json";
    Artifact preview{.id = "p/1", .kind = ArtifactKind::preview, .title = "预览", .createdAt = "2025-01-01T00:00:00Z"};
    Artifact file{.id = "f", .kind = ArtifactKind::file, .title = "f", .createdAt = "c", .size = 3};
    ArtifactMap map{{"codex:b", {{file, std::nullopt}, {preview, "origin"}}}, {"codex:a", {{file, "o"}}}, {"codex:c", {}}};
    ArtifactArchive::save(map, f);
    EXPECT_EQ(
        readFile(f),
        R"({"tasks":[{"artifacts":[{"artifact":{"createdAt":"c","id":"f","kind":"file","size":3,"title":"f"},"origin":"o"}],"taskId":"codex:a"},)"
        R"({"artifacts":[{"artifact":{"createdAt":"c","id":"f","kind":"file","size":3,"title":"f"}},)"
        R"({"artifact":{"createdAt":"2025-01-01T00:00:00Z","id":"p/1","kind":"preview","title":"预览"},"origin":"origin"}],"taskId":"codex:b"}],"version":1})");
    EXPECT_EQ(storetest::modeOf(f), 0600u);
    EXPECT_EQ(ids(ArtifactArchive::load(f, now)["codex:b"]), std::vector<std::string>{"f"});

    ArtifactArchive::save({{"codex:c", {}}}, f);
    EXPECT_EQ(readFile(f), R"({"tasks":[],"version":1})");
}

TEST(ArtifactArchive, ExpiryRule) {
    Artifact a{.id = "a", .kind = ArtifactKind::file, .title = "", .createdAt = ""};
    EXPECT_FALSE(ArtifactArchive::isExpired(a, now));
    struct Case {
        const char* expiresAt;
        bool expired;
    } cases[] = {{"2025-01-02T03:04:05Z", true},       {"2025-01-02T03:04:06Z", false},
                 {"2025-01-02T03:04:04Z", true},       {"not a date", false},
                 {"2025-01-02T03:04:05.900Z", true},   {"2025-01-02T04:04:05+01:00", true},
                 {"2025-01-02T04:04:06+01:00", false}, {"2025-13-02T03:04:05Z", false}};
    for (auto& c : cases) {
        a.expiresAt = c.expiresAt;
        EXPECT_EQ(ArtifactArchive::isExpired(a, now), c.expired) << c.expiresAt;
    }
}

}  // namespace
}  // namespace wendro
