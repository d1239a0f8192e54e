#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"

#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include "Support/Files.hpp"

#include <gtest/gtest.h>

#include <utime.h>

namespace wendro {
namespace {

using namespace claudetest;
namespace history = ClaudeSessionHistory;
using Time = history::Time;

Time at(long long seconds) { return Time(std::chrono::seconds(seconds)); }

void setModified(const std::string& path, long long seconds) {
    utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    ::utime(path.c_str(), &times);
}

TEST(ClaudeSessionHistory, TitlesComeFromCustomThenAIThenPrompts) {
    auto entry = [](const std::string& lines) { return history::scanLines(lines, "", at(2'000'000'000), true, "s"); };
    auto e = entry(jsonLine(R"({"type":"custom-title","customTitle":"First","cwd":"/p"})") +
                   jsonLine(R"({"type":"ai-title","aiTitle":"AI"})") +
                   jsonLine(R"({"type":"custom-title","customTitle":" Later "})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title, "Later");
    EXPECT_EQ(e->titleSource, ClaudeTitleSource::named);
    e = entry(jsonLine(R"({"type":"ai-title","aiTitle":"One","cwd":"/p"})") +
              jsonLine(R"({"type":"ai-title","aiTitle":"Two"})"));
    EXPECT_EQ(e->title, "Two");
    EXPECT_EQ(e->titleSource, ClaudeTitleSource::generated);
    e = entry(jsonLine(R"({"type":"user","cwd":"/p","message":{"content":"Caveat: the messages below"}})") +
              jsonLine(R"({"type":"user","message":{"content":[{"type":"text","text":")" + std::string(90, 'r') + R"("}]}})"));
    EXPECT_EQ(e->title, std::string(80, 'r'));
    EXPECT_EQ(e->titleSource, ClaudeTitleSource::prompt);
    e = entry(jsonLine(R"({"type":"user","cwd":"/p","message":{"content":"<command-name>/x"}})") +
              jsonLine(R"({"type":"last-prompt","lastPrompt":"the last"})"));
    EXPECT_EQ(e->title, "the last");
    e = entry(jsonLine(R"({"type":"user","cwd":"/p","isMeta":true,"message":{"content":"meta"}})"));
    EXPECT_FALSE(e->title);
    EXPECT_EQ(e->titleSource, ClaudeTitleSource::placeholder);
}

// A name this host gave a phone session is no title the user chose: the prompt stays the title.
TEST(ClaudeSessionHistory, ANameTheHostGaveIsNotTheUsersTitle) {
    struct Case {
        const char* name;
        const char* title;
        ClaudeTitleSource source;
    };
    for (const auto& [name, title, source] :
         {Case{"fix the flaky login test", "fix\tthe flaky login test", ClaudeTitleSource::prompt},
          Case{"Wendro", "fix\tthe flaky login test", ClaudeTitleSource::prompt},
          Case{"login work", "login work", ClaudeTitleSource::named}}) {
        SCOPED_TRACE(name);
        auto e = history::scanLines(
            jsonLine(
                R"({"type":"user","cwd":"/p","message":{"content":[{"type":"text","text":" fix\tthe flaky login test\n"}]}})") +
                jsonLine(R"({"type":"custom-title","customTitle":")" + std::string(name) + R"("})"),
            "", at(2'000'000'000), true, "s");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->title, title);
        EXPECT_EQ(e->titleSource, source);
    }
}

TEST(ClaudeSessionHistory, EntryFieldsAndRefusals) {
    const std::string lines =
        jsonLine(R"({"type":"user","cwd":"/first","timestamp":"2026-01-01T00:00:01.5Z","message":{"content":"go"}})") +
        jsonLine(R"({"type":"assistant","cwd":"/work/p","message":{"model":"claude-opus-4-6","content":")" +
                 std::string(600, 'a') + R"("}})") +
        jsonLine(R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"}})");
    auto e = history::scanLines(lines, "", at(1'800'000'000), true, "sid");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->projectPath, "/work/p");
    EXPECT_EQ(e->lastMessage, std::string(500, 'a'));
    EXPECT_EQ(e->model, "claude-opus-4-6");
    EXPECT_EQ(e->startedAt, at(1'767'225'601) + std::chrono::milliseconds(500));
    EXPECT_EQ(e->updatedAt, at(1'800'000'000));
    // A start after the file's own time is not believed.
    EXPECT_EQ(history::scanLines(lines, "", at(1'000), true, "sid")->startedAt, at(1'000));
    EXPECT_FALSE(history::scanLines(jsonLine(R"({"type":"user","message":{"content":"no cwd"}})"), "", at(1), true, "s"));
    EXPECT_FALSE(history::scanLines(jsonLine(R"({"type":"user","cwd":"/p","entrypoint":"sdk-ts"})"), "", at(1), true, "s"));
    // The working folder found by text search when no line parses.
    EXPECT_EQ(history::scanLines(R"({"cwd":"/cut", "x": )", "", at(1), true, "s")->projectPath, "/cut");
}

TEST(ClaudeSessionHistory, ScanReadsTheNewestTranscriptsInWindows) {
    TempDir dir;
    const std::string projects = dir / "projects";
    const long long now = 1'800'000'000;
    for (int i = 0; i < 5; ++i) {
        const std::string file = projects + "/-p/s" + std::to_string(i) + ".jsonl";
        writeFile(file, jsonLine(R"({"type":"user","cwd":"/p","message":{"content":"n)" + std::to_string(i) + R"("}})"));
        setModified(file, now - 100 + i);
    }
    const std::string old = projects + "/-p/old.jsonl";
    writeFile(old, jsonLine(R"({"type":"user","cwd":"/p"})"));
    setModified(old, now - 8 * 86400);
    writeFile(projects + "/-p/notes.txt", "x");
    auto entries = history::scan(projects, 2, at(now), std::chrono::hours(24 * 7));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sessionID, "s4");
    EXPECT_EQ(entries[1].sessionID, "s3");
    EXPECT_EQ(history::scan(projects, 10, at(now), std::chrono::hours(24 * 7)).size(), 5u);
    EXPECT_TRUE(history::scan(projects, 0, at(now), std::chrono::hours(1)).empty());
    EXPECT_TRUE(history::scan(dir / "missing", 10, at(now), std::chrono::hours(1)).empty());

    // 100,000 bytes: the head without its cut last line, the rest without its cut first line.
    std::string big = jsonLine(R"({"type":"user","cwd":"/big","message":{"content":"start"}})");
    while (big.size() < 100'000) big += jsonLine(R"({"type":"progress","data":")" + std::string(500, 'p') + R"("})");
    big += jsonLine(R"({"type":"assistant","message":{"content":"the end"}})");
    const std::string bigFile = projects + "/-big/b.jsonl";
    writeFile(bigFile, big);
    auto e = history::scanFile(bigFile, big.size(), at(now));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title, "start");
    EXPECT_EQ(e->lastMessage, "the end");
}

TEST(ClaudeSessionHistory, TailLooks) {
    TempDir dir;
    const std::string path = dir / "t.jsonl";
    const std::string stop = R"({"type":"system","subtype":"stop_hook_summary","timestamp":"2026-01-01T00:00:00Z"})";
    writeFile(path, jsonLine(stop) + jsonLine(R"({"type":"progress"})"));
    EXPECT_EQ(history::turnEnding(path), (history::TurnEnding{history::TurnEnding::Kind::completed, at(1'767'225'600)}));
    writeFile(path, jsonLine(stop) + jsonLine(R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})"));
    EXPECT_FALSE(history::turnEnding(path));
    writeFile(
        path,
        jsonLine(
            R"({"type":"user","timestamp":"2026-01-01T00:00:09Z","message":{"content":"[Request interrupted by user]"}})"));
    EXPECT_EQ(history::turnEnding(path)->kind, history::TurnEnding::Kind::interrupted);
    writeFile(path, jsonLine(R"({"type":"assistant","message":{"content":"x"}})"));
    EXPECT_FALSE(history::turnEnding(path));

    writeFile(path,
              jsonLine(R"({"type":"ai-title","aiTitle":"Gen"})") + jsonLine(R"({"type":"custom-title","customTitle":"Mine"})"));
    EXPECT_EQ(history::tailTitle(path), (std::pair<std::string, ClaudeTitleSource>{"Mine", ClaudeTitleSource::named}));
    writeFile(path, jsonLine(R"({"type":"ai-title","aiTitle":"Gen"})"));
    EXPECT_EQ(history::tailTitle(path)->second, ClaudeTitleSource::generated);
    EXPECT_FALSE(history::tailTitle(dir / "missing"));

    writeFile(path, jsonLine(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1"}]}})"));
    EXPECT_TRUE(history::hasToolResult("toolu_1", path));
    EXPECT_FALSE(history::hasToolResult("toolu_2", path));
    EXPECT_FALSE(history::hasToolResult("", path));

    writeFile(path,
              jsonLine(R"({"message":{"model":"claude-sonnet-4-5-20250929"}})") + jsonLine(R"({"message":{"model":"gpt-5"}})"));
    EXPECT_EQ(history::lastModel(path, 65536), "claude-sonnet-4-5-20250929");
    EXPECT_FALSE(history::lastModel(dir / "missing", 65536));
}

TEST(ClaudeSessionHistory, ModelFamilies) {
    using Match = history::ModelMatch;
    EXPECT_EQ(history::modelFamily("claude-3-5-sonnet-20241022"), (Match{"sonnet", std::vector<int>{3, 5}}));
    EXPECT_EQ(history::modelFamily("claude-opus-4-1-20250805"), (Match{"opus", std::vector<int>{4, 1}}));
    EXPECT_EQ(history::modelFamily("CLAUDE-OPUS-4[1m]"), (Match{"opus", std::vector<int>{4}}));
    EXPECT_EQ(history::modelFamily("claude-haiku"), (Match{"haiku", std::nullopt}));
    EXPECT_FALSE(history::modelFamily("claude-unknown-4"));
    EXPECT_FALSE(history::modelFamily("<synthetic>"));
    EXPECT_FALSE(history::modelFamily("gpt-opus-4"));
}

TEST(ClaudeSessionHistory, EffortLevelsOfTheHelpText) {
    const std::string wrapped =
        "Options:\n  --effort <level>   Effort level for the current session\n"
        "                     (low, medium, high)\n  --environment <id>  x (a, b)\n";
    EXPECT_EQ(history::parseEffortLevels(wrapped), (std::vector<std::string>{"low", "medium", "high"}));
    EXPECT_FALSE(history::parseEffortLevels("  --effort <level>  (low, High)"));
    EXPECT_FALSE(history::parseEffortLevels("  --effort <level>  (low, low)"));
    EXPECT_FALSE(history::parseEffortLevels("  --effort <level>  level\n  --next (a, b)"));
    EXPECT_FALSE(history::parseEffortLevels("no such option"));
    EXPECT_EQ(history::parseEffortLevels("  --effort <level> (a,b,c,d,e,f,g,h,i)")->size(), 8u);
}

TEST(ClaudeSessionHistory, ProbeRunsTheHelpOfTheGivenProgram) {
    TempDir dir;
    auto script = [&](const std::string& name, const std::string& body) {
        testsupport::writeFile(dir / name, "#!/bin/sh\n" + body, 0755);
        return dir / name;
    };
    EXPECT_EQ(history::probeEffortLevels(script("ok", "echo '  --effort <level>  Effort (low, max)'\n")),
              (std::vector<std::string>{"low", "max"}));
    EXPECT_FALSE(history::probeEffortLevels(script("fails", "echo '  --effort <level>  (low)'; exit 3\n")));
    EXPECT_FALSE(history::probeEffortLevels(script("latin1", "printf '  --effort <level> (low) \\377\\n'\n")));
    EXPECT_FALSE(history::probeEffortLevels(dir / "missing"));
    EXPECT_FALSE(history::probeEffortLevels(std::nullopt));
    // A claude that hangs is stopped after 3 seconds.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(history::probeEffortLevels(script("hangs", "exec sleep 300\n")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));  // not at its end
}

}  // namespace
}  // namespace wendro
