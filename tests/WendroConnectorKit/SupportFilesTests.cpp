#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace wendro::testing {
namespace {

// Tests scan /proc while processes end around them: a read that fails midway must not throw.
TEST(SupportFiles, AReadThatFailsMidwayGivesNothing) {
    testsupport::TempFolder folder;
    EXPECT_EQ(testsupport::readFile(folder.path()), "");
    EXPECT_EQ(testsupport::readFile(folder.path() / "missing"), "");
}

}  // namespace
}  // namespace wendro::testing
