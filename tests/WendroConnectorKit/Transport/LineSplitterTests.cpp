#include "WendroConnectorKit/Transport/LineSplitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wendro;

namespace {

struct Fed {
    std::vector<std::string> lines;
    std::optional<LineSplitter::SkippedLine> skipped;
    std::size_t dropped = 0;
};

Fed feed(LineSplitter& splitter, std::string_view bytes) {
    Fed out;
    auto fed = splitter.feed(bytes, [&](std::string_view line) { out.lines.emplace_back(line); });
    out.skipped = std::move(fed.skipped);
    out.dropped = fed.dropped;
    return out;
}

using Lines = std::vector<std::string>;

// Lines end at LF only; a line that arrives whole is never cut; one that comes in pieces is
// joined; the unfinished rest is what stays.
TEST(LineSplitter, SplitsAtLineFeedsOnly) {
    LineSplitter splitter(4, LineSplitter::Overlong::dropUnfinished);
    EXPECT_EQ(feed(splitter,
                   "a\r\nlonger than four\n\xe2\x80\xa8"
                   "b\n")
                  .lines,
              (Lines{"a\r", "longer than four",
                     "\xe2\x80\xa8"
                     "b"}));
    EXPECT_TRUE(feed(splitter, "ab").lines.empty());
    EXPECT_TRUE(feed(splitter, "c").lines.empty());
    EXPECT_EQ(feed(splitter, "d\n\ne").lines, (Lines{"abcd", ""}));
    EXPECT_EQ(splitter.takeRest(), "e");
    EXPECT_EQ(splitter.takeRest(), "");
}

// Past the limit an unfinished line is dropped: its later bytes start a line of their own, or
// are skipped up to the LF and the line reported then with its size and first bytes.
TEST(LineSplitter, AnOverlongLineIsDroppedOrSkipped) {
    LineSplitter dropping(4, LineSplitter::Overlong::dropUnfinished);
    EXPECT_EQ(feed(dropping, "x\nabcde").dropped, 5u);
    auto after = feed(dropping, "fg\nh\n");
    EXPECT_EQ(after.lines, (Lines{"fg", "h"}));
    EXPECT_FALSE(after.skipped);

    LineSplitter skipping(4, LineSplitter::Overlong::skipToLineFeed, 2);
    EXPECT_EQ(feed(skipping, "abcde").dropped, 5u);
    EXPECT_EQ(feed(skipping, "fgh").dropped, 0u);
    EXPECT_EQ(skipping.unfinishedSkip(), (LineSplitter::SkippedLine{8, "ab"}));
    auto ended = feed(skipping, "i\nj\n");
    EXPECT_EQ(ended.skipped, (LineSplitter::SkippedLine{9, "ab"}));
    EXPECT_EQ(ended.lines, (Lines{"j"}));
    EXPECT_FALSE(skipping.unfinishedSkip());

    // Skipped as well, and reported again each time another limit's worth has been skipped.
    LineSplitter reporting(4, LineSplitter::Overlong::skipReportingEachLimit);
    EXPECT_EQ(feed(reporting, "abcde").dropped, 5u);
    EXPECT_EQ(feed(reporting, "fgh").dropped, 0u);
    EXPECT_EQ(feed(reporting, "ij").dropped, 5u);
    EXPECT_EQ(feed(reporting, "k").dropped, 0u);
    auto over = feed(reporting, "l\nm\nnopqr");
    EXPECT_EQ(over.lines, (Lines{"m"}));
    EXPECT_EQ(over.dropped, 5u);
}

}  // namespace
