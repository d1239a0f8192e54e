#include "WendroConnectorKit/Platform/ExceptionText.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wendro {

struct SilentFailure : std::exception {
    const char* what() const noexcept override { return ""; }
};

namespace {

template <class E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

// What reaches a log line or the phone is a text a person can read, never "N6wendro13SilentFailureE".
TEST(ExceptionText, DescribesEveryKindOfErrorReadably) {
    EXPECT_EQ(describeException(thrown(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(describeException(thrown(SilentFailure{})), "wendro::SilentFailure");
    EXPECT_EQ(describeException(thrown(42)), "unknown error");
    EXPECT_EQ(describeException(std::exception_ptr{}), "unknown error");

    EXPECT_EQ(CommandDispatcher::errorText(thrown(SilentFailure{})), "wendro::SilentFailure");
    EXPECT_EQ(CommandDispatcher::errorText(thrown(ConnectorError(""))), "wendro::ConnectorError");
    EXPECT_EQ(CommandDispatcher::errorText(thrown(ConnectorError("没有这个任务"))), "没有这个任务");
    EXPECT_EQ(CommandDispatcher::errorText(thrown(std::string("raw"))), "unknown error");
}

}  // namespace
}  // namespace wendro
