#include "WendroConnectorKit/TaskStore/ChunkedOrder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {
using namespace wendro;

struct Less {
    bool operator()(int a, int b) const { return a > b; }  // newest first, as the task store keeps it
};

// Against a plain ordered set through inserts and erases at the front, the back and in between,
// with chunks small enough that they split and empty out all the time.
TEST(ChunkedOrder, KeepsTheOrderOfAPlainSetThroughInsertsAndErases) {
    ChunkedOrder<int, Less, 3> order;
    std::set<int, Less> plain;
    auto check = [&](int step) {
        std::vector<int> walked;
        order.forEach([&](int v) { walked.push_back(v); });
        EXPECT_EQ(walked, std::vector<int>(plain.begin(), plain.end())) << "step " << step;
        EXPECT_EQ(order.size(), plain.size()) << "step " << step;
        // The walk that looks ahead visits the same, and looks only at entries still to come.
        std::vector<int> visited;
        std::set<int, Less> looked;
        order.forEach([&](int v) { visited.push_back(v); }, 2,
                      [&](int later) {
                          EXPECT_TRUE(visited.empty() || Less{}(visited.back(), later)) << "step " << step;
                          looked.insert(later);
                      });
        EXPECT_EQ(visited, walked) << "step " << step;
        for (int v : looked) EXPECT_TRUE(plain.count(v)) << "step " << step;
    };
    std::uint32_t seed = 11;
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % below);
    };
    for (int step = 0; step < 2000; ++step) {
        const int value = next(60);
        if (plain.count(value)) {
            EXPECT_TRUE(order.erase(value));
            plain.erase(value);
        } else {
            EXPECT_FALSE(order.erase(value)) << "nothing to erase";
            order.insert(value);
            plain.insert(value);
        }
        check(step);
    }
    // Emptied and filled again.
    for (int v : std::vector<int>(plain.begin(), plain.end())) EXPECT_TRUE(order.erase(v));
    plain.clear();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(order.erase(5));
    for (int v : {1, 9, 4}) {
        order.insert(v);
        plain.insert(v);
    }
    check(-1);
}

}  // namespace
