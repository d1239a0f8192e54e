#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Role = Message::Role;

TEST(MediaType, LookupFallbackAndSameType) {
    EXPECT_EQ(MediaType::contentType("PNG"), "image/png");
    EXPECT_EQ(MediaType::contentType(""), "application/octet-stream");
    EXPECT_EQ(MediaType::contentType("exe"), "application/octet-stream");
    EXPECT_EQ(MediaType::lookup("docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(MediaType::lookup("exe"), std::nullopt);
    EXPECT_TRUE(MediaType::sameType("JPG", "jpeg"));
    EXPECT_TRUE(MediaType::sameType("foo", "FOO"));
    EXPECT_FALSE(MediaType::sameType("foo", "bar"));
    EXPECT_FALSE(MediaType::sameType("jpg", "png"));
    EXPECT_FALSE(MediaType::sameType("", ""));
}

TEST(TranscriptEntry, MakeTrimsClipsToolTextAndDropsEmptyEntries) {
    const std::string tool201(201, 'x'), tool200(200, 'y');
    auto cut = TranscriptEntry::make("1", Role::tool, "  " + tool201 + "\n", "t", {}, true);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->message.text, std::string(200, 'x') + "\u2026");
    EXPECT_EQ(UnicodeText::characterCount(cut->message.text), 201u);
    EXPECT_EQ(TranscriptEntry::make("2", Role::tool, tool200, "t", {}, false)->message.text, tool200);
    // Graphemes, not bytes: 201 Chinese characters are cut at 200 of them.
    std::string han;
    for (int i = 0; i < 201; ++i) han += "字";
    EXPECT_EQ(UnicodeText::characterCount(TranscriptEntry::make("3", Role::tool, han, "t", {}, false)->message.text), 201u);
    const std::string long_(500, 'a');
    EXPECT_EQ(TranscriptEntry::make("4", Role::agent, long_, "t", {}, false)->message.text, long_);

    EXPECT_EQ(TranscriptEntry::make("5", Role::user, " \n\t ", "t", {}, false), std::nullopt);
    EXPECT_EQ(TranscriptEntry::make("5", Role::user, std::nullopt, "t", {}, false), std::nullopt);
    auto image = TranscriptEntry::make("6", Role::user, " ", "t", {ImageSource::file("/a.png")}, false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->message.text, "");
    EXPECT_EQ(image->images.size(), 1u);
    EXPECT_EQ(image->message.attachments, std::nullopt);

    // Paths only for agent entries that ask for them.
    EXPECT_EQ(TranscriptEntry::make("7", Role::agent, "see out/a.png", "t", {}, true)->pathCandidates,
              std::vector<std::string>{"out/a.png"});
    EXPECT_TRUE(TranscriptEntry::make("8", Role::agent, "see out/a.png", "t", {}, false)->pathCandidates.empty());
    EXPECT_TRUE(TranscriptEntry::make("9", Role::user, "see out/a.png", "t", {}, true)->pathCandidates.empty());
}

TEST(ImageSource, DataURLsAndBase64) {
    auto png = ImageSource::fromDataURL("  DATA:IMAGE/PNG ; Base64 ,aGVs\nbG8=\n");
    ASSERT_TRUE(png);
    EXPECT_EQ(*png, ImageSource::data({'h', 'e', 'l', 'l', 'o'}, "image/png"));
    EXPECT_TRUE(ImageSource::fromDataURL("data:image/jpeg;charset=x;base64,aGk="));
    const char* refused[] = {
        "data:image/png,aGVsbG8=",          // not base64
        "data:text/plain;base64,aGVsbG8=",  // not an image
        "data:image/png;base64,@@@@",       // not base64 text
        "data:image/png;base64,aGVsbG8",    // padding missing
        "data:image/png;base64,",           // empty
        "data:image/;base64,aGk=",
        "data:image/png;base64aGk=",  // no comma
        "http://x/a.png",
        "data:",
    };
    for (auto text : refused) EXPECT_EQ(ImageSource::fromDataURL(text), std::nullopt) << text;
    EXPECT_EQ(ImageSource::fromBase64("aGk=", " Image/GIF\t"), ImageSource::data({'h', 'i'}, "image/gif"));
    EXPECT_EQ(ImageSource::fromBase64("aG=k", "image/gif"), std::nullopt);
    EXPECT_EQ(ImageSource::fromBase64("aGk=aGk=", "image/gif"), std::nullopt);
}

std::vector<TranscriptEntry> transcript(const std::string& roles) {
    std::vector<TranscriptEntry> out;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        Role role = roles[i] == 'u' ? Role::user : roles[i] == 'a' ? Role::agent : Role::tool;
        out.push_back(*TranscriptEntry::make(std::to_string(i), role, "m" + std::to_string(i), "t", {}, false));
    }
    return out;
}

std::string ids(const std::vector<TranscriptEntry>& entries) {
    std::string s;
    for (const auto& e : entries) s += e.message.id + ",";
    return s;
}

TEST(TranscriptWindow, RecentKeepsNewestNonToolEntriesAndCapsTools) {
    // Limit 2 over u a t u t a t: the newest two non-tool entries, the tools
    // among and after them, and those back to the third newest non-tool entry.
    auto w = TranscriptWindow::recent(transcript("uatutat"), 2);
    EXPECT_EQ(ids(w.entries), "2,3,4,5,6,");
    EXPECT_TRUE(w.hasEarlier);
    EXPECT_EQ(ids(TranscriptWindow::recent(transcript("uttat"), 1).entries), "1,2,3,4,");
    auto whole = TranscriptWindow::recent(transcript("uttat"), 2);
    EXPECT_EQ(ids(whole.entries), "0,1,2,3,4,");
    EXPECT_FALSE(whole.hasEarlier);

    for (std::int64_t limit : {0, -5}) {
        auto one = TranscriptWindow::recent(transcript("uau"), limit);
        EXPECT_EQ(ids(one.entries), "2,");
        EXPECT_TRUE(one.hasEarlier);
    }
    std::string forty5(45, 'u'), forty(40, 'a');
    auto big = TranscriptWindow::recent(transcript(forty5), 100);
    EXPECT_EQ(big.entries.size(), 40u);
    EXPECT_EQ(big.entries.front().message.id, "5");
    EXPECT_TRUE(big.hasEarlier);
    EXPECT_TRUE(TranscriptWindow::hasEarlier(transcript(forty5), 40));
    auto all = TranscriptWindow::recent(transcript(forty), 40);
    EXPECT_EQ(all.entries.size(), 40u);
    EXPECT_FALSE(all.hasEarlier);
    EXPECT_FALSE(TranscriptWindow::hasEarlier(transcript(forty), 40));

    // 170 tools in the window: the 10 oldest tools go, nothing else.
    auto tools = TranscriptWindow::recent(transcript("u" + std::string(170, 't') + "a"), 40);
    EXPECT_EQ(tools.entries.size(), 162u);
    EXPECT_EQ(tools.entries[0].message.id, "0");
    EXPECT_EQ(tools.entries[1].message.id, "11");
    EXPECT_EQ(tools.entries.back().message.id, "171");
    EXPECT_FALSE(tools.hasEarlier);

    auto plain = TranscriptWindow::messages(w);
    EXPECT_EQ(plain.messages.size(), 5u);
    EXPECT_TRUE(plain.hasEarlier);
}

TEST(TranscriptWindow, ClipAndRefreshPathCandidates) {
    EXPECT_EQ(TranscriptWindow::clip("  abc  ", 3), "abc");
    EXPECT_EQ(TranscriptWindow::clip("  abcd\n", 3), "abc\u2026");
    auto entries = transcript("uat");
    entries[1].pathCandidates = {"old.png"};
    auto refreshed = TranscriptWindow::refreshPathCandidates(entries, [](const TranscriptEntry& e) {
        return std::optional<std::string>("shot " + e.message.id + ".png and b.png");
    });
    EXPECT_EQ(refreshed[1].pathCandidates, (std::vector<std::string>{"1.png", "b.png"}));
    EXPECT_TRUE(refreshed[0].pathCandidates.empty());
    EXPECT_TRUE(refreshed[2].pathCandidates.empty());
    auto untouched = TranscriptWindow::refreshPathCandidates(entries, [](const TranscriptEntry&) { return std::nullopt; });
    EXPECT_EQ(untouched, entries);
}

TEST(ConnectorError, SessionIdFromTaskId) {
    EXPECT_EQ(sessionIdFromTaskId(ConnectorKind::claude, "claude:abc"), "abc");
    EXPECT_EQ(sessionIdFromTaskId(ConnectorKind::acp, "acp:agent:s1"), "agent:s1");
    try {
        sessionIdFromTaskId(ConnectorKind::claude, "claude:");
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.message(), "任务 id 不合法：claude:");
        EXPECT_FALSE(e.containsPrivateDetail());
        EXPECT_EQ(e.diagnosis(), std::nullopt);
    }
    try {
        sessionIdFromTaskId(ConnectorKind::claude, "codex:abc");
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.message(), "任务 id 不属于 claude：codex:abc");
    }
}

}  // namespace
}  // namespace wendro
