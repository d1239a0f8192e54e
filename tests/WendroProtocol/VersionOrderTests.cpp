#include "WendroProtocol/VersionOrder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wendro {
namespace {

TEST(VersionOrder, NaturalOrderComparesDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    };
    using O = std::strong_ordering;
    for (const Case& c : std::initializer_list<Case>{
             {"v20.1.0", "v18.20.4", O::greater},
             {"10.0.0", "9.11.2", O::greater},
             {"v9.11.2", "v9.11.10", O::less},
             {"rc2", "rc10", O::less},
             {"beta", "alpha", O::greater},
             {"a1", "a1", O::equal},
             {"rc01", "rc1", O::equal},  // leading zeros do not count
             {"a", "ab", O::less},
             {"1", "1a", O::less},
             {"a10", "a9b", O::greater},
             {"99999999999999999999999", "100000000000000000000000", O::less},  // beyond 64 bits
             {"", "", O::equal},
         }) {
        EXPECT_EQ(VersionOrder::compareNatural(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(VersionOrder::compareNatural(c.b, c.a), 0 <=> (c.order <=> 0)) << c.b << " vs " << c.a;
    }
}

TEST(VersionOrder, MissingNumbersCountAsZero) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(VersionOrder::compareNumbers(V{1, 2}, V{1, 2, 0}), std::strong_ordering::equal);
    EXPECT_EQ(VersionOrder::compareNumbers(V{1, 2, 1}, V{1, 2}), std::strong_ordering::greater);
    EXPECT_EQ(VersionOrder::compareNumbers(V{1, 10}, V{1, 9, 9}), std::strong_ordering::greater);
    EXPECT_EQ(VersionOrder::compareNumbers(V{-1}, V{}), std::strong_ordering::less);
    EXPECT_EQ(VersionOrder::compareNumbers(V{}, V{}), std::strong_ordering::equal);
}

}  // namespace
}  // namespace wendro
