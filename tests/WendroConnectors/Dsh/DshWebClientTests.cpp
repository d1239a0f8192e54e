#include "WendroConnectors/Dsh/DshWebClient.hpp"

#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectors/Dsh/DshWebTesting.hpp"

#include "Support/FakeDshWeb.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace wendro {
namespace {

using testing::FakeDshWeb;
using testsupport::runAwaitable;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// Answers from a script and remembers what was sent: for the answer shapes a real host does not
// produce on demand.
class ScriptedTransport final : public DshHTTPTransport {
public:
    struct Sent {
        std::string url;
        std::map<std::string, std::string> headers;
        JSONValue body;
    };
    std::deque<DshHTTPReply> replies;
    std::vector<Sent> sent;

    asio::awaitable<DshHTTPReply> send(std::string url, std::map<std::string, std::string> headers, std::string body) override {
        sent.push_back({std::move(url), std::move(headers), JSONValue::parse(body)});
        if (replies.empty()) throw std::runtime_error("no reply scripted");
        DshHTTPReply reply = replies.front();
        replies.pop_front();
        co_return reply;
    }
};

DshHTTPReply okReply(std::string_view valueJSON) {
    return {200, R"({"result":{"ok":true,"value":)" + std::string(valueJSON) + "}}"};
}

class DshWebClientScripted : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work));
    }
    DshWebError failure(asio::awaitable<void> work) { return testing::dshWebFailure(io, std::move(work)); }
    template <class T>
    asio::awaitable<void> discard(asio::awaitable<T> work) {
        co_await std::move(work);
    }

    asio::io_context io;
    std::shared_ptr<ScriptedTransport> http = std::make_shared<ScriptedTransport>();
    DshWebClient client{DshWebEndpoint{8080}, DshWebSecret{}, http, [] { return std::chrono::system_clock::now(); }};
};

TEST(DshWebError, SummariesAndDescriptions) {
    EXPECT_EQ(DshWebError::httpStatus(500).summary(), "http 500");
    EXPECT_EQ(DshWebError::httpStatus(500).description(), "DeepSeek Harness 网页端返回 HTTP 500");
    EXPECT_EQ(DshWebError::malformedResponse("session/list").description(),
              "看不懂 DeepSeek Harness 网页端的回应：session/list");
    EXPECT_EQ(DshWebError::remote(std::nullopt, "DeepSeek Harness 报错").summary(), "remote ?");
    EXPECT_EQ(DshWebError::remote("x", "y").summary(), "remote x");
    EXPECT_EQ(DshWebError::remote("x", "y").description(), "y");
    EXPECT_EQ(DshWebError::streamFailed(std::nullopt, "流出错了").summary(), "stream ?");
    EXPECT_STREQ(DshWebError::unauthorized().what(), "unauthorized") << "what() is the log summary, never the host's text";
    EXPECT_EQ(DshWebError::unauthorized().description(), "DeepSeek Harness 网页端拒绝了 Wendro 的登录");
    EXPECT_EQ(DshWebError::disconnected().description(), "和 DeepSeek Harness 网页端的连接断开了");
    EXPECT_EQ(DshWebError::timeout().description(), "DeepSeek Harness 网页端没有及时回应");
}

TEST_F(DshWebClientScripted, FramesEachCallAndReadsTheAnswer) {
    http->replies = {okReply(R"({"accepted":true})"), okReply(R"({"accepted":true})")};
    EXPECT_TRUE(run(client.prompt("s1", "r1", "hi")));
    EXPECT_TRUE(run(client.prompt("s1", "r2", "again")));
    ASSERT_EQ(http->sent.size(), 2u);
    const auto& first = http->sent[0];
    EXPECT_EQ(first.url, "http://127.0.0.1:8080/api/session/prompt");
    EXPECT_EQ(first.headers.at("Content-Type"), "application/json");
    EXPECT_TRUE(first.headers.at("Cookie").starts_with(DshWebCookie::name("127.0.0.1:8080") + "=v1."));
    EXPECT_EQ(*first.body["type"]->stringValue(), "client-request");
    EXPECT_EQ(*first.body["method"]->stringValue(), "session/prompt");
    EXPECT_TRUE(RandomID::isUUID(*first.body["rpcId"]->stringValue()));
    EXPECT_NE(*first.body["rpcId"], *http->sent[1].body["rpcId"]);
    EXPECT_EQ(first.body.valueAtPath({"payload", "args"})->serialized(),
              R"({"request":{"content":[{"text":"hi","type":"text"}],"mode":"queue","requestId":"r1","sessionId":"s1"}})");
}

TEST_F(DshWebClientScripted, TheArgumentsOfEachMethod) {
    http->replies = {okReply(R"({"items":[]})"), okReply("null"), okReply("null")};
    run(client.listSessions());
    run(client.resolve("c1", "e1", "allowed-once"));
    run(client.answerQuestions("c1", "e2", {{"q1", {"yes"}, std::nullopt}, {"q2", {}, "free"}}));
    EXPECT_EQ(http->sent[0].body.valueAtPath({"payload", "args"})->serialized(), R"({"_request":{}})");
    EXPECT_EQ(http->sent[1].body.valueAtPath({"payload", "args"})->serialized(),
              R"({"clientId":"c1","eventId":"e1","outcome":{"kind":"result","value":"allowed-once"}})");
    EXPECT_EQ(http->sent[2].body.valueAtPath({"payload", "args", "outcome", "value"})->serialized(),
              R"({"answers":[{"id":"q1","selected":["yes"]},{"custom":"free","id":"q2","selected":[]}]})");
}

TEST_F(DshWebClientScripted, AnswersThatAreNotUnderstoodOrReportFailure) {
    struct Case {
        DshHTTPReply reply;
        DshWebError expected;
    };
    const std::vector<Case> cases = {
        {{200, "not json"}, DshWebError::malformedResponse("session/cancel")},
        {{200, R"({"value":1})"}, DshWebError::malformedResponse("session/cancel")},
        {{200, R"({"result":{"ok":"yes"}})"}, DshWebError::malformedResponse("session/cancel")},
        {{200, R"({"result":{"ok":false}})"}, DshWebError::remote(std::nullopt, "DeepSeek Harness 报错")},
        {{200, R"({"result":{"ok":false,"error":{"code":7,"message":"busy"}}})"}, DshWebError::remote(std::nullopt, "busy")},
        {{401, "{}"}, DshWebError::unauthorized()},
        {{403, R"({"result":{"ok":true}})"}, DshWebError::unauthorized()},
        {{500, "{}"}, DshWebError::httpStatus(500)},
        {{302, ""}, DshWebError::httpStatus(302)},
    };
    for (const auto& c : cases) {
        http->replies = {c.reply};
        EXPECT_EQ(failure(discard(client.call("session/cancel", json(R"({"sessionId":"s1"})")))), c.expected) << c.reply.body;
    }
    http->replies = {{403, ""}};
    EXPECT_EQ(failure(client.resolve("c", "e", "rejected")), DshWebError::unauthorized());
}

TEST_F(DshWebClientScripted, ReadsValuesLeniently) {
    http->replies = {okReply("{}"), {200, R"({"result":{"ok":true}})"}, okReply(R"({"accepted":false})")};
    EXPECT_TRUE(run(client.prompt("s", "r", "t"))) << "no flag: accepted";
    EXPECT_TRUE(run(client.prompt("s", "r", "t"))) << "no value: accepted";
    EXPECT_FALSE(run(client.prompt("s", "r", "t")));

    http->replies = {okReply(R"({"items":[{"sessionId":"a"},{"sessionId":""},7,{"sessionId":"b","running":true}]})"),
                     okReply("{}")};
    auto list = run(client.listSessions());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].sessionId, "a");
    EXPECT_TRUE(list[1].running);
    EXPECT_EQ(failure(discard(client.listSessions())), DshWebError::malformedResponse("session/list"));

    http->replies = {
        okReply(R"({"records":[{"type":"turn/start","seq":1},{"type":"session","id":"x"},{"type":"x","seq":"2"}]})"),
        okReply(R"({"records":{}})")};
    auto page = run(client.page("s", 10, 5, 3));
    ASSERT_EQ(page.records.size(), 1u);
    EXPECT_FALSE(page.hasMore);
    EXPECT_EQ(http->sent.back().body.valueAtPath({"payload", "args", "request"})->serialized(),
              R"({"address":{"kind":"session","sessionId":"s"},"beforeSeq":3,"maxMessages":5,"throughSeq":10})");
    EXPECT_EQ(failure(discard(client.page("s", 10, 5))), DshWebError::malformedResponse("session/page"));
}

TEST_F(DshWebClientScripted, CreatingASessionChecksBothAnswers) {
    http->replies = {okReply(R"({"workspace":{"workspaceId":"w1"}})"), okReply(R"({"sessionId":"s1"})")};
    run(client.createSession("s1", "/p"));
    EXPECT_EQ(http->sent[1].body.valueAtPath({"payload", "args", "request"})->serialized(),
              R"({"sessionId":"s1","workspaceId":"w1"})");
    http->replies = {okReply(R"({"workspace":{"workspaceId":""}})")};
    EXPECT_EQ(failure(client.createSession("s1", "/p")), DshWebError::malformedResponse("workspace/create"));
    http->replies = {okReply(R"({"workspace":{"workspaceId":"w1"}})"), okReply(R"({"sessionId":"s2"})")};
    EXPECT_EQ(failure(client.createSession("s1", "/p")), DshWebError::malformedResponse("session/create"));
}

TEST_F(DshWebClientScripted, RecentPageRetriesOnceAtTheCursorTheHostNames) {
    const auto pastCursor = [](std::string message) {
        return DshHTTPReply{
            200, JSONValue::object({{"result", JSONValue::object({{"ok", false},
                                                                  {"error", JSONValue::object({{"code", "gateway/bad-request"},
                                                                                               {"message", message}})}})}})
                     .serialized()};
    };
    http->replies = {pastCursor("throughSeq is past cursor 41."), okReply(R"({"records":[],"hasMore":true})")};
    EXPECT_TRUE(run(client.recentPage("s", 30)).hasMore);
    ASSERT_EQ(http->sent.size(), 2u);
    EXPECT_EQ(*http->sent[0].body.valueAtPath({"payload", "args", "request", "throughSeq"}), JSONValue(9007199254740991));
    EXPECT_EQ(*http->sent[1].body.valueAtPath({"payload", "args", "request", "throughSeq"}), JSONValue(41));

    http->sent.clear();
    http->replies = {pastCursor("past cursor -1")};
    EXPECT_TRUE(run(client.recentPage("s", 30)).records.empty());
    EXPECT_EQ(http->sent.size(), 1u) << "a negative cursor: an empty session, no second request";

    http->replies = {pastCursor("past cursor x")};
    EXPECT_EQ(failure(discard(client.recentPage("s", 30))), DshWebError::remote("gateway/bad-request", "past cursor x"));
    http->replies = {pastCursor("past cursor 4-1")};
    EXPECT_EQ(failure(discard(client.recentPage("s", 30))).kind(), DshWebError::Kind::remote);
}

// --- against the fake web host, over the real URL session ---

class DshWebClientLive : public ::testing::Test {
protected:
    DshWebClient makeClient(std::optional<DshWebSecret> secret = std::nullopt) {
        return DshWebClient(DshWebEndpoint{host.port}, secret.value_or(*DshWebCredentials::loadSecret(home.str())), http,
                            [] { return std::chrono::system_clock::now(); });
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work));
    }

    asio::io_context io;
    testsupport::TempFolder home{"wendro-dsh-home"};
    FakeDshWeb host{home.str(),
                    R"({"sessions":[{"id":"s1","cwd":"/w","title":"First",)"
                    R"("records":[{"type":"user/message","data":{"content":[{"type":"text","text":"a"}]}},)"
                    R"({"type":"assistant/message","data":{"message":{"content":[{"type":"text","text":"b"}]}}}]}]})"};
    std::shared_ptr<DshHTTPTransport> http = std::make_shared<URLSessionDshHTTPTransport>(UncachedURLSession::shared());
};

TEST_F(DshWebClientLive, TheHostTakesTheCookieOfItsOwnSecretOnly) {
    auto client = makeClient();
    auto sessions = run(client.listSessions());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].sessionId, "s1");
    EXPECT_EQ(sessions[0].title, "First");
    EXPECT_EQ(sessions[0].cwd, "/w");

    DshWebSecret wrong{};
    try {
        run(makeClient(wrong).listSessions());
        FAIL() << "a wrong secret was accepted";
    } catch (const DshWebError& error) {
        EXPECT_EQ(error, DshWebError::unauthorized());
    }
}

TEST_F(DshWebClientLive, PagesPromptsAndCreatesSessions) {
    auto client = makeClient();
    auto recent = run(client.recentPage("s1", 30));
    ASSERT_EQ(recent.records.size(), 2u) << "asked past the end, then at the cursor the host named";
    EXPECT_EQ(recent.records[1].messageText(), "b");
    EXPECT_EQ(host.calls("session/page").size(), 2u);
    auto older = run(client.page("s1", 2, 1));
    ASSERT_EQ(older.records.size(), 1u);
    EXPECT_TRUE(older.hasMore);

    EXPECT_TRUE(run(client.prompt("s1", "wendro-1", "hello")));
    run(client.createSession("phone-1", "/work/p"));
    auto sessions = run(client.listSessions());
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].sessionId, "phone-1");
    EXPECT_EQ(sessions[1].cwd, "/work/p");

    try {
        run(client.call("session/cancel", JSONValue::object({{"sessionId", "s1"}})));
        host.command(R"({"reply":{"session/cancel":{"status":500}}})");
        run(client.call("session/cancel", JSONValue::object({{"sessionId", "s1"}})));
        FAIL() << "status 500 passed";
    } catch (const DshWebError& error) {
        EXPECT_EQ(error, DshWebError::httpStatus(500));
    }
}

TEST_F(DshWebClientLive, NothingListeningIsTheTransportsOwnError) {
    DshWebClient client(DshWebEndpoint{1}, DshWebSecret{}, http, [] { return std::chrono::system_clock::now(); });
    EXPECT_THROW(run(client.listSessions()), URLSessionError);
}

}  // namespace
}  // namespace wendro
