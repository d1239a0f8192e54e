#include "WendroConnectors/Dsh/DshSessionScanner.hpp"

#include "WendroConnectors/Dsh/DshSessionLog.hpp"
#include "WendroConnectors/Dsh/DshTestSupport.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using testsupport::writeFile;
using testsupport::TempFolder;
namespace fs = std::filesystem;

// A home with sessions at given ages; the clock stands at `now`, and every age counts from it, so
// that the time the writing takes on a slow disk moves no file across a limit or past another.
class DshScannerTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    TempFolder root{"dsh-scan"};
    DshPaths paths{(root / ".dsh").string()};
    DshTime now = std::chrono::time_point_cast<DshTime::duration>(std::chrono::system_clock::now());
    int headerCalls = 0;

    fs::path session(std::string_view folder, std::chrono::seconds age,
                     std::string_view header = R"({"id":"x","cwd":"/work/p"})", std::string_view group = "g") {
        const fs::path log = root / ".dsh/sessions" / group / folder / "session.jsonl";
        writeFile(log, std::string(header) + "\n");
        fs::last_write_time(log, std::chrono::file_clock::from_sys(now) - age);
        return log;
    }
    // A projection cache written after (or, with `age`, before) the log.
    void cache(std::string_view id, std::string_view record, std::chrono::seconds age = std::chrono::seconds(-5)) {
        const fs::path file = *paths.projectionCacheFile(id);
        writeFile(file, std::string(R"({"record":)") + std::string(record) + "}");
        fs::last_write_time(file, std::chrono::file_clock::from_sys(now) - age);
    }
    DshSessionScanner scanner(bool withHeaders = true) {
        DshSessionScanner::Headers headers;
        if (withHeaders) {
            headers = [this](std::vector<std::string> files) {
                ++headerCalls;
                return DshTranscriptDecoder{std::nullopt, {}}.headers(std::move(files));
            };
        }
        return DshSessionScanner(
            paths, [this] { return now; }, headers);
    }
    std::vector<DshSessionSummary> scan(DshSessionScanner& s) { return testsupport::runAwaitable(io, s.scan()); }
    static std::vector<std::string> ids(const std::vector<DshSessionSummary>& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s.sessionId);
        return out;
    }
};

TEST_F(DshScannerTest, HeadersCachesAndTheBlankRules) {
    session("plain", std::chrono::seconds(60));
    session("a~002Fb~zz99", std::chrono::seconds(50));  // decodes to "a/b~zz99": not safe as a path part
    session("sub", std::chrono::seconds(40), R"({"id":"sub","cwd":"/p","origin":"subagent"})");
    session("blank", std::chrono::seconds(30));
    cache("blank", R"({"identity":{"cwd":"/c"},"rows":{"title":{"val":"T"},"sessionListMetadata":{"val":{"blank":true}}}})");
    session("fresh", std::chrono::seconds(20));
    cache("fresh", R"({"identity":{"cwd":"/c"}})");
    session("titled", std::chrono::seconds(10), R"({"id":"t"})");
    cache("titled", R"({"identity":{"cwd":"/c","createdAt":1700000000000},"rows":{"title":{"val":"Fix it"},
        "turnBoundary":{"val":{"openTurnStartSeq":4}},"sessionListMetadata":{"val":{"lastPromptAt":1700000001000}}}})");
    session("old", std::chrono::seconds(604'800 + 120));
    session(".hidden", std::chrono::seconds(5));

    auto s = scanner();
    auto list = scan(s);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"titled", "plain"}));
    EXPECT_EQ(headerCalls, 1);
    const auto& titled = list[0];
    EXPECT_EQ(titled.cwd, "/c");
    EXPECT_EQ(titled.title, "Fix it");
    EXPECT_TRUE(titled.hasOpenTurn);
    EXPECT_FALSE(titled.cacheIsStale);
    EXPECT_EQ(titled.createdAt, DshTime(std::chrono::seconds(1'700'000'000)));
    EXPECT_EQ(titled.lastPromptAt, DshTime(std::chrono::seconds(1'700'000'001)));
    EXPECT_EQ(titled.logFile, (root / ".dsh/sessions/g/titled/session.jsonl").string());
    const auto& plain = list[1];
    EXPECT_EQ(plain.cwd, "/work/p") << "the header's folder without a cache";
    EXPECT_FALSE(plain.title);
    EXPECT_TRUE(plain.cacheIsStale);

    // The fresh cache without title or turns: listed once it is older than the log.
    cache("fresh", R"({"identity":{"cwd":"/c"}})", std::chrono::seconds(3600));
    list = scan(s);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"titled", "fresh", "plain"}));
    EXPECT_TRUE(list[1].cacheIsStale);
    EXPECT_EQ(headerCalls, 1) << "headers are asked for once per session";

    auto withoutHeaders = scanner(false);
    EXPECT_EQ(ids(scan(withoutHeaders)), (std::vector<std::string>{"titled", "fresh"})) << "no header, no folder";
}

TEST_F(DshScannerTest, AgeAndCountLimits) {
    session("edge", std::chrono::seconds(604'800 - 2));
    session("past", std::chrono::seconds(604'800 + 2));
    auto s = scanner();
    EXPECT_EQ(ids(scan(s)), std::vector<std::string>{"edge"});

    for (int i = 0; i < 250; ++i)
        session("s" + std::to_string(i), std::chrono::seconds(1000 + i), R"({"id":"x","cwd":"/p"})",
                "g" + std::to_string(i % 3));
    // The newest five are blank: the 200 taken are not refilled from older sessions.
    for (int i = 0; i < 5; ++i) cache("s" + std::to_string(i), R"({"rows":{"sessionListMetadata":{"val":{"blank":true}}}})");
    auto list = scan(s);
    ASSERT_EQ(list.size(), 195u);
    EXPECT_EQ(list.front().sessionId, "s5");
    EXPECT_EQ(list.back().sessionId, "s199");
}

TEST_F(DshScannerTest, ABrokenCacheIsReadOnceUntilItChanges) {
    session("s1", std::chrono::seconds(60));
    const std::string file = *paths.projectionCacheFile("s1");
    writeFile(file, "{not json");
    const auto modified = DshTime(std::chrono::seconds(1000));
    DshSessionScanner::Memo memo;
    EXPECT_FALSE(DshSessionScanner::projectionCache(memo, "s1", file, modified));
    writeFile(file, R"({"record":{"rows":{"title":{"val":"now valid"}}}})");
    EXPECT_FALSE(DshSessionScanner::projectionCache(memo, "s1", file, modified)) << "not read again at the same time";
    EXPECT_EQ(DshSessionScanner::projectionCache(memo, "s1", file, DshTime(std::chrono::seconds(1001)))->title, "now valid");
    EXPECT_FALSE(DshSessionScanner::projectionCache(memo, "s1", file, std::nullopt));
}

TEST(DshProjectionCache, Fields) {
    const auto decoded = [](std::string_view json) { return DshProjectionCache::decode(JSONValue::parse(json)); };
    EXPECT_FALSE(decoded(R"({"record":[]})"));
    EXPECT_FALSE(decoded(R"({})"));
    auto c = decoded(R"({"record":{"identity":{"cwd":"","createdAt":"x"},"rows":{"title":{"val":""},
        "turnBoundary":{"val":{"openTurnStartSeq":3.0,"lastTurn":2.5}},"sessionListMetadata":{"val":{"blank":"true"}}}}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (DshProjectionCache{std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(decoded(R"({"record":{"rows":{"sessionListMetadata":{"val":{"blank":false}}}}})")->listBlank, false);
}

TEST(DshSessionScannerNames, FolderNamesAndSessionIds) {
    EXPECT_EQ(DshSessionScanner::sessionId("abc"), "abc");
    EXPECT_EQ(DshSessionScanner::sessionId("a~002Fb"), "a/b");
    EXPECT_EQ(DshSessionScanner::sessionId("a~007eb"), "a~b");
    EXPECT_EQ(DshSessionScanner::sessionId("a~zz99"), "a~zz99");
    EXPECT_EQ(DshSessionScanner::sessionId("a~00"), "a~00");
    EXPECT_EQ(DshSessionScanner::sessionId("~D83D~DE00"), "\xF0\x9F\x98\x80") << "a surrogate pair is one character";

    TempFolder root("dsh-ids");
    EXPECT_FALSE(DshSessionScanner::sessionIds((root / "missing").string()));
    writeFile(root / "g/s1/session.jsonl", "");
    writeFile(root / "g/s2/notes.txt", "");
    writeFile(root / "h/a~007Eb/session.v2.jsonl.zstd", "");
    writeFile(root / "h/..~002F..~002Fx/session.jsonl", "");
    EXPECT_EQ(DshSessionScanner::sessionIds(root.str()), (std::set<std::string>{"s1", "a~b"}));
}

}  // namespace
}  // namespace wendro
