#include "WendroConnectorKit/Transcripts/TranscriptFileRefs.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

namespace fs = std::filesystem;
using Refs = TranscriptFileRefs;
using List = std::vector<std::string>;

TEST(TranscriptFileRefs, CandidatesFromMarkdownCodeAndBareTokens) {
    struct Case {
        std::string text;
        List expected;
    };
    const Case cases[] = {
        {"Here: ![shot](out/shot.png)", {"out/shot.png"}},
        {R"([report](<My Report.pdf> "title") done)", {"My Report.pdf"}},
        {"see https://x.io/a.png and file:///tmp/b.png and mailto:a.png", {}},
        {"notes.txt and .png alone", {}},
        {"Saved to /tmp/a.png.", {"/tmp/a.png"}},
        {"Saved to /tmp/a.png!? ok", {"/tmp/a.png"}},
        {"截图在out/b.png。请看", {"out/b.png"}},
        {"文件 c.jpg，还有「d.gif」", {"c.jpg", "d.gif"}},
        {"`out/only.png`", {"out/only.png"}},
        {"run `ls out/shot.png` now", {"ls out/shot.png", "out/shot.png"}},
        {"a.png then b.png then a.png then `a.png`", {"a.png", "b.png"}},
        {"C:/x.png and c.PNG and ../up/v.MOV", {"c.PNG", "../up/v.MOV"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Refs::pathCandidates(c.text), c.expected) << c.text;

    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "f" + std::to_string(i) + ".png ";
    auto first = Refs::pathCandidates(forty);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.front(), "f0.png");
    EXPECT_EQ(first.back(), "f31.png");

    EXPECT_EQ(Refs::pathCandidates(std::string(1020, 'a') + ".png").size(), 1u);  // 1024 characters
    EXPECT_TRUE(Refs::pathCandidates(std::string(1021, 'a') + ".png").empty());   // 1025
}

TEST(TranscriptFileRefs, ArbitraryBytesNeverBreakExtraction) {
    // Outside text: invalid UTF-8, NULs, lone surrogates' encodings, long runs.
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    const std::string pieces[] = {
        "](", "`",  ".png", "/",   "~/", "..", "\xff", std::string("\0", 1), "\xed\xa0\x80", "字", "<", ">",
        " ",  "\n", "\"",   "://", "a",  "C:", "…"};
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int n = static_cast<int>(next() % 64);
        for (int i = 0; i < n; ++i) {
            if (next() % 3 == 0) text += static_cast<char>(next() & 0xff);
            else text += pieces[next() % std::size(pieces)];
        }
        auto candidates = Refs::pathCandidates(text);
        EXPECT_LE(candidates.size(), Refs::maxCandidates);
    }
    EXPECT_EQ(Refs::pathCandidates(std::string(200000, '(') + "](a.png)"), List{"a.png"});
}

class TranscriptFileRefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = *PlatformPath::realPath(tmp.str());
        project = root + "/project";
        fs::create_directories(project + "/out");
        fs::create_directories(project + "/.hidden");
        fs::create_directories(project + "/x.png");  // a folder named like an image
        fs::create_directories(root + "/elsewhere");
        for (auto name : {"out/a.png", "out/b.jpg", "c.pdf", "d.mov", "e.gif", ".hidden/h.png", "notes.txt"})
            test::writeFile(project + "/" + name, "12345");
        test::writeFile(root + "/elsewhere/secret.png", "s");
        fs::create_directory_symlink(root + "/elsewhere", project + "/link-out");
        fs::create_symlink(project + "/out/a.png", project + "/alias.png");
    }
    testsupport::TempFolder tmp;
    std::string root, project;
};

TEST_F(TranscriptFileRefsTest, ResolvesOnlyRegularMediaFilesInsideTheFolder) {
    const List skipped = {"../elsewhere/secret.png",
                          root + "/elsewhere/secret.png",
                          "link-out/secret.png",
                          "out/../../elsewhere/secret.png",
                          ".hidden/h.png",
                          "x.png",
                          "missing.png",
                          "notes.txt",
                          "~nobody/a.png",
                          std::string("out/a.png\0x", 11)};
    for (const auto& c : skipped) EXPECT_EQ(Refs::resolveFile(c, project), std::nullopt) << c;
    EXPECT_EQ(Refs::resolveFile(project + "/out/a.png", project), project + "/out/a.png");
    EXPECT_EQ(Refs::resolveFile(" out/./a.png ", project + "/"), project + "/out/a.png");

    List candidates = skipped;
    candidates.insert(candidates.end(), {"alias.png", "out/a.png", "out/b.jpg", "c.pdf", "d.mov", "e.gif"});
    auto refs = Refs::resolve(candidates, project);
    ASSERT_EQ(refs.size(), 4u);
    // alias.png and out/a.png are one file: it counts once.
    EXPECT_EQ(refs[0].path, project + "/out/a.png");
    EXPECT_EQ(refs[0].name, "a.png");
    EXPECT_EQ(refs[0].contentType, "image/png");
    EXPECT_EQ(refs[0].size, 5);
    EXPECT_EQ(refs[0].artifactId, std::nullopt);
    EXPECT_EQ(refs[1].contentType, "image/jpeg");
    EXPECT_EQ(refs[2].contentType, "application/pdf");
    EXPECT_EQ(refs[3].path, project + "/d.mov");
    EXPECT_EQ(refs[3].contentType, "video/quicktime");

    EXPECT_TRUE(Refs::resolve({}, project).empty());
    EXPECT_TRUE(Refs::resolve({"out/a.png"}, "relative/path").empty());
}

TEST_F(TranscriptFileRefsTest, CanonicalFolderRefusesSystemFoldersHomeAndAncestors) {
    EXPECT_EQ(Refs::canonicalFolder(project + "/link-out"), root + "/elsewhere");
    EXPECT_EQ(Refs::canonicalFolder(" " + project + "\n"), project);
    for (auto folder : {"/", "/Users", "/tmp", "/opt", "/usr", "/home", "/etc", "/proc", "/run", "relative"})
        EXPECT_EQ(Refs::canonicalFolder(folder), std::nullopt) << folder;
    EXPECT_EQ(Refs::canonicalFolder(project + "/missing"), std::nullopt);
    EXPECT_EQ(Refs::canonicalFolder(project + "/c.pdf"), std::nullopt);

    const std::string home = PlatformPath::realPath(PlatformPath::homeDirectory()).value_or("/root");
    EXPECT_EQ(Refs::canonicalFolder(home), std::nullopt);
    // The rule itself, with a home of /home/u.
    EXPECT_FALSE(Refs::isAllowedFolder("/home/u", "/home/u"));
    EXPECT_FALSE(Refs::isAllowedFolder("/home", "/home/u"));
    EXPECT_FALSE(Refs::isAllowedFolder("/System/Volumes", "/home/u"));  // ancestor of a root
    EXPECT_TRUE(Refs::isAllowedFolder("/home/u/project", "/home/u"));
    EXPECT_TRUE(Refs::isAllowedFolder("/home/other", "/home/u"));
    EXPECT_TRUE(Refs::isAllowedFolder("/tmp/work", "/home/u"));
    EXPECT_TRUE(Refs::isAllowedFolder("/etc/x", "/home/u"));
    EXPECT_FALSE(Refs::isAllowedFolder("relative", "/home/u"));
}

}  // namespace
}  // namespace wendro
