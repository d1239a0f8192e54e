#include "WendroConnectors/Claude/ClaudeControl.hpp"

#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {
namespace {

using Request = ClaudeControlRequest;

TEST(ClaudeControlRequest, Parsing) {
    EXPECT_EQ(Request::parse(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",
        "tool_name":"Read","input":{"file_path":"/etc/hosts"},"tool_use_id":"t1"}})"),
              (Request{Request::CanUseTool{"r1", "Read", R"({"file_path":"/etc/hosts"})", "t1"}}));
    EXPECT_EQ(Request::parse(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",
        "tool_name":"Bash","input":[1],"tool_use_id":""}})"),
              (Request{Request::CanUseTool{"r1", "Bash", "{}", std::nullopt}}));
    EXPECT_EQ(Request::parse(R"({"type":"control_request","request_id":"r2","request":{"subtype":"interrupt"}})"),
              (Request{Request::Unsupported{"r2", "interrupt"}}));
    EXPECT_EQ(Request::parse(R"({"type":"control_request","request_id":"r3"})"), (Request{Request::Unsupported{"r3", ""}}));
    EXPECT_EQ(Request::parse(R"({"type":"control_request","request_id":"r4","request":{"subtype":"can_use_tool"}})"),
              (Request{Request::Unsupported{"r4", "can_use_tool"}}));
    EXPECT_EQ(Request::parse(R"({"type":"control_cancel_request","request_id":"r1"})"), (Request{Request::Cancel{"r1"}}));
    EXPECT_FALSE(Request::parse(R"({"type":"control_request","request_id":""})"));
    EXPECT_FALSE(Request::parse(R"({"type":"other","request_id":"r"})"));
    EXPECT_FALSE(Request::parse(R"({"request_id":"r"})"));
    EXPECT_FALSE(Request::parse("nope"));
}

TEST(ClaudeControlOutput, Lines) {
    EXPECT_EQ(
        ClaudeControlOutput::permissionResponse("r1", ClaudePermissionDecision::allow(), R"({"file_path":"/etc/hosts"})"),
        R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"file_path":"/etc/hosts"}},"subtype":"success"},"type":"control_response"})"
        "\n");
    EXPECT_EQ(
        ClaudeControlOutput::permissionResponse("r1", ClaudePermissionDecision::allow(R"({"a":1})"), "{}"),
        R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"a":1}},"subtype":"success"},"type":"control_response"})"
        "\n");
    EXPECT_EQ(
        ClaudeControlOutput::permissionResponse("r1", ClaudePermissionDecision::allow(), "not json"),
        R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{}},"subtype":"success"},"type":"control_response"})"
        "\n");
    EXPECT_EQ(
        ClaudeControlOutput::permissionResponse("r1", ClaudePermissionDecision::deny("不行"), "{}"),
        R"({"response":{"request_id":"r1","response":{"behavior":"deny","message":"不行"},"subtype":"success"},"type":"control_response"})"
        "\n");
    EXPECT_EQ(
        ClaudeControlOutput::errorResponse("r2", "Wendro 不处理 interrupt"),
        R"({"response":{"error":"Wendro 不处理 interrupt","request_id":"r2","subtype":"error"},"type":"control_response"})"
        "\n");
}

TEST(ClaudeControlChannel, WritesInOrderAndNothingAfterClose) {
    boost::asio::io_context io;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto channel = ClaudeControlChannel::create(io.get_executor(), UniqueFd(fds[1]));
    channel->send("one\n");
    channel->send(std::string(200'000, 'x') + "\n");  // more than the pipe holds at once
    channel->send("last\n");
    channel->close();
    channel->close();
    channel->send("after\n");
    EXPECT_TRUE(channel->isClosed());
    std::string read;
    std::thread reader([&] { read = testsupport::readToEnd(fds[0]); });
    io.run();
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(read, "one\n" + std::string(200'000, 'x') + "\nlast\n");
}

TEST(ClaudeControlChannel, AGoneReaderIsNoError) {
    boost::asio::io_context io;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    auto channel = ClaudeControlChannel::create(io.get_executor(), UniqueFd(fds[1]));
    channel->send("lost\n");
    channel->send("lost too\n");
    io.run();
    EXPECT_FALSE(channel->isClosed());
}

}  // namespace
}  // namespace wendro
