#include "WendroConnectors/OpenClaw/OpenClawMessageReader.hpp"

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectors/OpenClaw/ScriptedGateway.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using testing::ScriptedGateway;
using testsupport::runAwaitable;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

struct Line {
    std::string id;
    Message::Role role;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::vector<Line> lines(const std::vector<TranscriptEntry>& entries) {
    std::vector<Line> out;
    for (const auto& e : entries) out.push_back({e.message.id, e.message.role, e.message.text});
    return out;
}

void PrintTo(const Line& l, std::ostream* os) { *os << l.id << "/" << static_cast<int>(l.role) << "/" << l.text; }

TEST(OpenClawMessageReader, RequestLimits) {
    EXPECT_EQ(OpenClawMessageReader::requestLimit(20), 168);
    EXPECT_EQ(OpenClawMessageReader::requestLimit(0), 16);
    EXPECT_EQ(OpenClawMessageReader::requestLimit(1), 16);
    EXPECT_EQ(OpenClawMessageReader::requestLimit(100), 328);
}

TEST(OpenClawMessageReader, AssistantPartsBecomeTextAndToolEntries) {
    using R = Message::Role;
    auto entries = OpenClawMessageReader::transcriptEntries(json(R"({"messages":[
        {"role":"user","content":"hello","id":"u1","timestamp":1800000000000},
        {"role":"assistant","id":"m","content":[
            {"type":"text","text":"first"},{"type":"text","text":"second"},
            {"type":"toolCall","name":"exec","arguments":{"command":"  ls -la "}},
            {"type":"text","text":"third"}]},
        {"role":"assistant","id":"m","content":[{"type":"tool_use","name":"write","input":"{\"file_path\":\"/tmp/x/report.md\"}"}]},
        {"role":"assistant","content":[{"type":"toolCall"}]},
        {"role":"user","content":"context","runtimeContextCarrier":true},
        {"role":"user","content":"meta","__openclaw":{"kind":"compaction"}},
        {"role":"user","content":[{"type":"text","text":"from seq"}],"__openclaw":{"seq":7.0}},
        {"role":"user","content":"no id"},
        {"role":"system","content":"skipped"},
        "not an object"]})"));
    EXPECT_EQ(lines(entries), (std::vector<Line>{
                                  {"u1", R::user, "hello"},
                                  {"m", R::agent, "first\nsecond"},
                                  {"m#1", R::tool, "$ ls -la"},
                                  {"m#2", R::agent, "third"},
                                  {"m~1", R::tool, "调用 write：report.md"},
                                  {"assistant-0", R::tool, "调用 工具"},
                                  {"seq-7", R::user, "from seq"},
                                  {"user-0", R::user, "no id"},
                              }));
    EXPECT_EQ(entries[0].message.createdAt, "2027-01-15T08:00:00Z");
    EXPECT_EQ(entries.back().message.createdAt, "1970-01-01T00:00:00Z");
}

TEST(OpenClawMessageReader, ImagesOfUserMessages) {
    auto entries = OpenClawMessageReader::transcriptEntries(json(R"([
        {"role":"user","content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},
                                  {"type":"image","data":"x","mimeType":"text/plain"}]}])"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].images.size(), 1u);
}

TEST(OpenClawMessageReader, WithoutTheConnectorItAsksOverAShortConnection) {
    ScriptedGateway gateway(R"({"replies":{"chat.history":{"payload":{"hasMore":true,"messages":[
        {"role":"user","content":"hi","id":"a"},{"role":"assistant","content":"hello","id":"b"}]}}}})");
    boost::asio::io_context io;
    auto transport = std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::local());
    const int port = gateway.port;
    auto reader = OpenClawMessageReader::make(
        io.get_executor(), [] { return std::shared_ptr<OpenClawConnector>(); },
        [port] {
            return OpenClawConfig{port, "tok", std::nullopt, "/w"};
        },
        transport, "1.0.5", systemClock());
    auto transcript = runAwaitable(io, reader->transcript("openclaw:agent:main:x", 2));
    EXPECT_TRUE(transcript.hasMore);
    ASSERT_EQ(transcript.entries.size(), 2u);
    EXPECT_EQ(transcript.entries[1].message.text, "hello");
    auto requests = gateway.requests("chat.history");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["params"]->serialized(), R"({"limit":24,"sessionKey":"agent:main:x"})");
    EXPECT_EQ(*gateway.requests("connect")[0].valueAtPath({"params", "auth", "token"})->stringValue(), "tok");
    EXPECT_TRUE(testsupport::runUntil(io, [&] {
        gateway.poll();
        return gateway.closes == 1;
    })) << "the short connection is closed again";
    try {
        runAwaitable(io, reader->transcript("codex:x", 2));
        ADD_FAILURE();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.message(), "任务 id 不属于 openclaw：codex:x");
    }
}

}  // namespace
}  // namespace wendro
