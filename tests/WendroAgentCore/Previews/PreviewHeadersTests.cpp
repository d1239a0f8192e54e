#include "WendroAgentCore/Previews/PreviewHeaders.hpp"

#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace wendro {
namespace {

TEST(PreviewHeaders, RequestsKeepOnlyWhatTheLocalServerShouldSee) {
    EXPECT_TRUE(PreviewHeaderRules::expectsNoBody("get", {}));
    EXPECT_TRUE(PreviewHeaderRules::expectsNoBody("TRACE", {}));
    EXPECT_TRUE(PreviewHeaderRules::expectsNoBody("PUT", {{"Content-Length", " 0\t"}}));
    EXPECT_FALSE(PreviewHeaderRules::expectsNoBody("PUT", {{"Content-Length", "00"}}));
    EXPECT_FALSE(PreviewHeaderRules::expectsNoBody("POST", {}));

    auto request = PreviewHeaderRules::makeLocalRequest("post", "/app?x=1",
                                                        {{":authority", "relay"},
                                                         {"Connection", "keep-alive, X-Trace"},
                                                         {"Keep-Alive", "5"},
                                                         {"X-Trace", "t"},
                                                         {"Proxy-Authorization", "p"},
                                                         {"Host", "relay.example"},
                                                         {"Cookie", "a=1"},
                                                         {"cookie", "b=2"},
                                                         {"Origin", "https://relay.example"},
                                                         {"X-Multi", "1"},
                                                         {"x-multi", "2"},
                                                         {"Accept-Encoding", "gzip"},
                                                         {"Content-Length", "4"},
                                                         {"Expect", "100-continue"}},
                                                        "body", 3000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "post");
    EXPECT_EQ(request->url.text, "http://localhost:3000/app?x=1");
    EXPECT_EQ(request->body, "body");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(request->fields, (Fields{{"X-Multi", "1,2"},
                                       {"Origin", "http://localhost:3000"},
                                       {"Cookie", "a=1; b=2"},
                                       {"Accept-Encoding", "identity"},
                                       {"Host", "localhost:3000"}}));

    auto get = PreviewHeaderRules::makeLocalRequest("GET", "/", {}, "ignored", 3000);
    ASSERT_TRUE(get);
    EXPECT_FALSE(get->body);
    EXPECT_FALSE(get->field("Cookie"));
    EXPECT_FALSE(get->field("Origin"));

    for (const char* path : {"", "*", "index.html", "?x"})
        EXPECT_FALSE(PreviewHeaderRules::makeLocalRequest("GET", path, {}, {}, 3000)) << path;
    EXPECT_FALSE(localhostURL("http", 3000, "@evil.example/"));
    EXPECT_EQ(localhostURL("http", 3000, "/app?x=1")->text, "http://localhost:3000/app?x=1");
}

// Found by fuzzing: the tunnel's method, header names and values and WebSocket protocols went into
// the local request as they came, so a line break in one wrote further fields or a second request.
TEST(PreviewHeaders, NothingFromTheTunnelBreaksTheLocalRequestHead) {
    const PreviewHeaders headers = {{"X-Ok", "a\tb"},
                                    {"X-Value", "1\r\nHost: evil.example"},
                                    {"X-Lf", "1\nX-Smuggled: 1"},
                                    {"X-Nul", std::string("1\0x", 3)},
                                    {"X-Name\r\nX-Smuggled", "1"},
                                    {"content-?ype", "text/plain"},
                                    {"", "empty name"},
                                    {"Cookie", "a=1\r\nX-Smuggled: 1"},
                                    {"Cookie", "b=2"}};
    using Fields = std::vector<std::pair<std::string, std::string>>;
    auto request = PreviewHeaderRules::makeLocalRequest("POST", "/", headers, "", 3000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->fields,
              (Fields{{"X-Ok", "a\tb"}, {"Cookie", "b=2"}, {"Accept-Encoding", "identity"}, {"Host", "localhost:3000"}}));
    EXPECT_EQ(PreviewHeaderRules::webSocketFields(headers, 3000),
              (Fields{{"X-Ok", "a\tb"}, {"Cookie", "b=2"}, {"Host", "localhost:3000"}}));

    for (const char* method : {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\nGET", "GET\n", "PO ST", "", "GE(T"})
        EXPECT_FALSE(PreviewHeaderRules::makeLocalRequest(method, "/", {}, "", 3000)) << method;
    EXPECT_TRUE(PreviewHeaderRules::makeLocalRequest("M-SEARCH", "/", {}, "", 3000));

    EXPECT_EQ(PreviewHeaderRules::webSocketProtocols({"chat", "x\r\nX-Smuggled: 1", "", "v2.json", "a b"}), "chat, v2.json");
    EXPECT_EQ(PreviewHeaderRules::webSocketProtocols({}), "");
}

TEST(PreviewHeaders, ResponsesLoseHopByHopFieldsAndPointBackIntoThePreview) {
    auto headers = PreviewHeaderRules::responseHeaders(
        {{"X-B", "2"},
         {"Content-Length", "9"},
         {"content-encoding", "gzip"},
         {"Transfer-Encoding", "chunked"},
         {"Keep-Alive", "5"},
         {"Connection", "close, X-Debug"},
         {"X-Debug", "1"},
         {"x-a", "1"},
         {"X-A", "2"},
         {"Set-Cookie", "a=1; Path=/, b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
         {"Location", "http://127.0.0.1:3000?x=1"}},
        3000);
    EXPECT_EQ(headers, (PreviewHeaders{{"location", "/?x=1"},
                                       {"set-cookie", "a=1; Path=/"},
                                       {"set-cookie", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
                                       {"x-a", "1"},
                                       {"x-a", "2"},
                                       {"x-b", "2"}}));

    const std::vector<std::pair<std::string, std::string>> locations = {
        {"http://localhost:3000", "/"},
        {"HTTP://LOCALHOST:3000/a?b", "/a?b"},
        {"http://[::1]:3000#top", "/#top"},
        {"http://localhost:30001/x", "http://localhost:30001/x"},
        {"https://localhost:3000/x", "https://localhost:3000/x"},
        {"/relative", "/relative"},
        {"http://example.com/", "http://example.com/"},
    };
    for (const auto& [in, out] : locations) EXPECT_EQ(PreviewHeaderRules::rewriteLocation(in, 3000), out) << in;
    EXPECT_EQ(PreviewHeaderRules::splitSetCookie("a=1, b=2"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(PreviewHeaderRules::splitSetCookie("id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"),
              (std::vector<std::string>{"id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}));
}

TEST(PreviewOrigin, ShareKeysNameWhatIsServed) {
    EXPECT_EQ(PreviewOrigin::command("npm run dev", "/tmp", 5173).shareKey(), PreviewOrigin::port(5173).shareKey());
    EXPECT_EQ(PreviewOrigin::port(5173).shareKey(), "port:5173");
    EXPECT_EQ(PreviewOrigin::directory("/tmp/site/./").shareKey(), "dir:/tmp/site");
    EXPECT_EQ(PreviewOrigin::directory("/tmp//a/../site").shareKey(), "dir:/tmp/site");
    EXPECT_EQ(PreviewOrigin::inProcess({"workspace", {}}).shareKey(), "inproc:workspace");
    EXPECT_EQ(PreviewOrigin::inProcess({"workspace", {}}),
              PreviewOrigin::inProcess({"workspace", [](auto) { return nullptr; }}));
    EXPECT_NE(PreviewOrigin::command("x", "/tmp", 1, std::nullopt), PreviewOrigin::command("x", "/tmp", 1, std::string()));
}

}  // namespace
}  // namespace wendro
