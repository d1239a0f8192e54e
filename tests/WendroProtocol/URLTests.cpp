#include "WendroProtocol/URL.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

TEST(URL, PercentEncodesEveryByteButTheKeptCharacters) {
    // A path segment or relay query keeps only the unreserved characters.
    EXPECT_EQ(URL::percentEncoded("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(URL::percentEncoded("a b/c?d#e%f+g&h=i"), "a%20b%2Fc%3Fd%23e%25f%2Bg%26h%3Di");
    EXPECT_EQ(URL::percentEncoded("中\xff"), "%E4%B8%AD%FF");
    EXPECT_EQ(URL::percentEncoded(std::string("\0\n", 2)), "%00%0A");
    EXPECT_EQ(URL::percentEncoded(""), "");
    // A query value of a link keeps the query set's ":" and "/" but never what splits the query.
    EXPECT_EQ(URL::percentEncoded("https://relay.example:8443/a?b;c", URL::queryValueKept), "https://relay.example:8443/a?b;c");
    EXPECT_EQ(URL::percentEncoded("a&b=c+d#e f", URL::queryValueKept), "a%26b%3Dc%2Bd%23e%20f");
    // Escaping only some bytes, as SQLite's file names need.
    EXPECT_EQ(URL::percentEscaping("/a b/#x?y%z&é", "?#%"), "/a b/%23x%3Fy%25z&é");
}

}  // namespace
}  // namespace wendro
