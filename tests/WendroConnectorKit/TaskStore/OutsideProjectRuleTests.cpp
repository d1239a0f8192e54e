#include "WendroConnectorKit/TaskStore/OutsideProjectRule.hpp"

#include "WendroProtocol/TaskRecord.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(OutsideProjectRule, FoldersOutsideAnyProject) {
    OutsideProjectRule rule{"/home/u", {{TaskSource::openclaw, "/home/u/.openclaw/workspace/"}}, "/home/u/code"};
    struct Case {
        const char* path;
        bool outside;
    } cases[] = {
        {"~", true},
        {"  /home/u/ \n", true},
        {"~/Desktop", true},
        {"/home/u/Downloads/", true},
        {"/home/u/Documents", true},
        {"~/Desktop/app", false},
        {"/home/u/work", false},
        {"/", true},
        {"/tmp", true},
        {"/tmp/", true},
        {"/private/tmp", true},
        {"", true},
        {"/tmp/x", false},
        {"/home/u/.openclaw/workspace", true},
        {"/home/u/code", true},
        {"~/code/app", false},
    };
    for (auto& c : cases) EXPECT_EQ(rule.isOutside(c.path), c.outside) << c.path;
}

// The rule's own folders are read as the tasks' folders are: a tilde, blanks and trailing slashes.
TEST(OutsideProjectRule, RuleFoldersWrittenLooselyStillMatch) {
    OutsideProjectRule rule{" /home/u/ ",
                            {{TaskSource::openclaw, "~/.openclaw/workspace//"}, {TaskSource::hermes, "~"}},
                            "  ~/a-projects-root-longer-than-a-short-string/ "};
    struct Case {
        const char* path;
        bool outside;
    } cases[] = {
        {"/home/u/.openclaw/workspace", true},
        {"~/.openclaw/workspace/", true},
        {"/home/u/.openclaw/workspace/app", false},
        {"/home/u/a-projects-root-longer-than-a-short-string", true},
        {"~/a-projects-root-longer-than-a-short-string//", true},
        {"~/a-projects-root-longer-than-a-short-string/app", false},
        {"/home/u", true},
        {"~/Downloads", true},
        {"~/Downloads/x", false},
    };
    for (auto& c : cases) EXPECT_EQ(rule.isOutside(c.path), c.outside) << c.path;
    EXPECT_EQ(OutsideProjectRule::normalize(" ~/a-long-enough-folder-name/ ", "/home/u"), "/home/u/a-long-enough-folder-name");
}

TEST(OutsideProjectRule, EmptyHomeSkipsHomeTestsAndKeepsTilde) {
    OutsideProjectRule rule{"", {}, std::nullopt};
    EXPECT_FALSE(rule.isOutside("~"));
    EXPECT_FALSE(rule.isOutside("/Desktop"));
    EXPECT_EQ(OutsideProjectRule::normalize("~/x/", ""), "~/x");
    OutsideProjectRule rootHome{"/", {}, std::nullopt};
    EXPECT_TRUE(rootHome.isOutside("/Desktop"));
}

}  // namespace
}  // namespace wendro
