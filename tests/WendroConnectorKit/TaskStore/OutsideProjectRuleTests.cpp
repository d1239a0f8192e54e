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
