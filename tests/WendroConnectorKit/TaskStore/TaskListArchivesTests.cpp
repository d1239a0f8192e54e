#include "WendroConnectorKit/TaskStore/TaskListArchives.hpp"

#include "WendroConnectorKit/StoreTestSupport.hpp"

#include "Support/LogLines.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {
using storetest::readFile;
using storetest::TempFolder;
using storetest::writeFile;

struct StderrCapture {
    StderrCapture() { testing::internal::CaptureStderr(); }
    std::string take() { return testing::internal::GetCapturedStderr(); }
};

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(TaskListArchives, ReadsLenientlyFileByFile) {
    TempFolder tmp;
    auto f = tmp / "hidden-tasks.json";
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        TaskTimeMap expected;
        std::size_t errorLines;
    } cases[] = {
        {"missing file", nullptr, {}, 0},
        {"empty object", "{}", {}, 1},
        {"not JSON", "{nope", {}, 1},
        {"tasks not an array", R"({"version":1,"tasks":{}})", {}, 1},
        {"version not integer", R"({"version":"1","tasks":[]})", {}, 1},
        {"other version", R"({"version":7,"tasks":[{"taskId":"codex:a","hiddenAt":"t1"}]})", {{"codex:a", "t1"}}, 0},
        {"bad entry skipped alone",
         R"({"version":1,"tasks":[{"taskId":"codex:a","hiddenAt":5},{"taskId":"codex:b","hiddenAt":"t2"}]})",
         {{"codex:b", "t2"}},
         1},
        {"empty id and duplicate",
         R"({"version":1,"tasks":[{"taskId":"","hiddenAt":"t"},{"taskId":"x:1","hiddenAt":"a"},{"taskId":"x:1","hiddenAt":"b","extra":1}]})",
         {{"x:1", "b"}},
         0},
    };
    for (auto& c : cases) {
        std::filesystem::remove(f);
        if (c.content) writeFile(f, c.content);
        StderrCapture cap;
        auto got = HiddenTaskArchive::load(f);
        auto err = testsupport::withoutLogTimes(cap.take());
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(lines(err), c.errorLines) << c.name << ": " << err;
        if (c.errorLines) {
            EXPECT_EQ(err.rfind("[wendro.agent:hidden-tasks] ERROR: hidden-tasks.json 解析失败，忽略：", 0), 0u) << err;
        }
    }
}

TEST(TaskListArchives, WritesSortedCompactPrivateFiles) {
    TempFolder tmp;
    auto dir = tmp / "data/wendro";
    PhoneTaskArchive::save({{"codex:b", "2025-01-02T03:04:05Z"}, {"claude:a/x", "2025-01-01T00:00:00Z"}},
                           dir / "phone-tasks.json");
    EXPECT_EQ(
        readFile(dir / "phone-tasks.json"),
        R"({"tasks":[{"firstSeenAt":"2025-01-01T00:00:00Z","taskId":"claude:a/x"},{"firstSeenAt":"2025-01-02T03:04:05Z","taskId":"codex:b"}],"version":1})");
    EXPECT_EQ(storetest::modeOf(dir / "phone-tasks.json"), 0600u);
    EXPECT_EQ(storetest::modeOf(dir), 0700u);
    HiddenTaskArchive::save({}, dir / "hidden-tasks.json");
    EXPECT_EQ(readFile(dir / "hidden-tasks.json"), R"({"tasks":[],"version":1})");
    AutoApproveArchive::save({"/b", "/a"}, dir / "auto-approve.json");
    EXPECT_EQ(readFile(dir / "auto-approve.json"), R"({"projects":["/a","/b"],"version":1})");
    EXPECT_EQ(PhoneTaskArchive::load(dir / "phone-tasks.json").size(), 2u);
}

TEST(TaskListArchives, AutoApproveDropsEmptyAndRepeatedPaths) {
    TempFolder tmp;
    auto f = tmp / "auto-approve.json";
    writeFile(f, R"({"version":1,"projects":["","/a","/a",3]})");
    StderrCapture cap;
    EXPECT_EQ(AutoApproveArchive::load(f), (std::set<std::string>{"/a"}));
    EXPECT_EQ(lines(cap.take()), 1u);  // the number
}

TEST(TaskListArchives, FailedWriteIsLoggedAndLeavesNoFile) {
    TempFolder tmp;
    writeFile(tmp / "data", "a plain file");
    StderrCapture cap;
    HiddenTaskArchive::save({{"a:1", "t"}}, tmp / "data/hidden-tasks.json");
    auto err = testsupport::withoutLogTimes(cap.take());
    EXPECT_EQ(err.rfind("[wendro.agent:hidden-tasks] ERROR: 写 hidden-tasks.json 失败：", 0), 0u) << err;
    EXPECT_EQ(readFile(tmp / "data"), "a plain file");
}

TEST(TaskListArchives, PruneKeepsTheLatestTimes) {
    TaskTimeMap m;
    for (int i = 0; i < 1999; ++i) m["t:" + std::to_string(i)] = "2025-01-02T00:00:00Z";
    m["t:b"] = "2025-01-01T00:00:00Z";
    m["t:a"] = "2025-01-01T00:00:00Z";
    auto cut = HiddenTaskArchive::prune(m, HiddenTaskArchive::maxEntries);
    EXPECT_EQ(cut.size(), 2000u);
    EXPECT_FALSE(cut.count("t:a"));
    EXPECT_TRUE(cut.count("t:b"));
    EXPECT_EQ(PhoneTaskArchive::prune(cut, 2000), cut);
    EXPECT_TRUE(PhoneTaskArchive::prune(cut, 0).empty());
}

}  // namespace
}  // namespace wendro
