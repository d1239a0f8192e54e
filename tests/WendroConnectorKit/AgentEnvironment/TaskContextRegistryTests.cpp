#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"

#include "WendroConnectorKit/DispatcherTestSupport.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(TaskContextRegistryWait, AnswersAtOnceWhenThereIsNothingToWaitFor) {
    test::Driver driver;
    ManualClock clock;
    int n = 0;
    TaskContextRegistry registry([&] { return "t" + std::to_string(n++); });
    const auto token = registry.issueToken();
    EXPECT_EQ(driver.run(registry.waitForTask("unknown", 5, clock)), std::nullopt);
    EXPECT_EQ(driver.run(registry.waitForTask(token, 0, clock)), std::nullopt);
    EXPECT_EQ(driver.run(registry.waitForTask(token, -1, clock)), std::nullopt);
    EXPECT_EQ(driver.run(registry.waitForTask(token, std::nan(""), clock)), std::nullopt);
    registry.bind(token, "codex:a");
    EXPECT_EQ(driver.run(registry.waitForTask(token, 5, clock)), "codex:a");
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(TaskContextRegistryWait, BindWakesEveryWaiterAndALateBindLeavesTheTimedOutOneEmpty) {
    test::Driver driver;
    ManualClock clock;
    int n = 0;
    TaskContextRegistry registry([&] { return "t" + std::to_string(n++); });
    const auto token = registry.issueToken();
    auto first = driver.start(registry.waitForTask(token, 5, clock));
    auto second = driver.start(registry.waitForTask(token, 5, clock));
    driver.drain();
    EXPECT_FALSE(*first);
    EXPECT_TRUE(registry.bind(token, "pi:s"));
    driver.drain();
    EXPECT_EQ(first->value(), "pi:s");
    EXPECT_EQ(second->value(), "pi:s");

    const auto late = registry.issueToken();
    auto timedOut = driver.start(registry.waitForTask(late, 5, clock));
    driver.drain();
    clock.advance(std::chrono::seconds(5));
    driver.drain();
    ASSERT_TRUE(*timedOut);
    EXPECT_EQ(**timedOut, std::nullopt);
    EXPECT_TRUE(registry.bind(late, "pi:late"));
    EXPECT_EQ(registry.taskId(late), "pi:late");
}

TEST(TaskContextRegistryWait, ForgettingATokenEndsItsWaitAndRebindingMovesTheToken) {
    test::Driver driver;
    ManualClock clock;
    int n = 0;
    TaskContextRegistry registry([&] { return "t" + std::to_string(n++); });
    const auto oldest = registry.issueToken();
    auto waiting = driver.start(registry.waitForTask(oldest, 60, clock));
    driver.drain();
    for (std::size_t i = 0; i < TaskContextRegistry::maxTokens; ++i) registry.issueToken();
    driver.drain();
    ASSERT_TRUE(*waiting) << "pruning completes the waiter";
    EXPECT_EQ(**waiting, std::nullopt);
    EXPECT_EQ(registry.tokenCount(), TaskContextRegistry::maxTokens);

    const auto token = registry.token("claude:a");
    EXPECT_TRUE(registry.bind(token, "claude:b"));
    EXPECT_EQ(registry.taskId(token), "claude:b");
    EXPECT_EQ(registry.existingToken("claude:a"), std::nullopt) << "the earlier task no longer resolves to it";
    EXPECT_NE(registry.token("claude:a"), token);
}

}  // namespace
}  // namespace wendro
