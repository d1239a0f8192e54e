#include "WendroProtocol/RemoteControlPage.hpp"

#include "WendroProtocol/FakePhone.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace wendro {
namespace {

using nlohmann::json;

TEST(RemoteControlPage, IsOneDocumentThatNeverParsesRemoteText) {
    const std::string& html = RemoteControlPage::html();
    EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(html.find("<title>远程操作</title>"), std::string::npos);
    EXPECT_NE(html.find("const RC = \"rc\", RSP = \"rsp\";"), std::string::npos);
    EXPECT_NE(html.find("connect-src 'self'"), std::string::npos);
    for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "postMessage"})
        EXPECT_EQ(html.find(markup), std::string::npos) << markup;
}

// Runs the page in headless Chromium against a stand-in computer; see remote-page.mjs.
json runPage(const std::string& scenario) {
    char path[] = "/tmp/wendro-page-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    std::ofstream(path) << RemoteControlPage::html();
    std::string command = "node '" + test::phoneDirectory() + "/remote-page.mjs' '" + path + "' " + scenario;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    ::unlink(path);
    json result = json::parse(out);
    if (result.contains("error") && !result["error"].is_null())
        throw std::runtime_error(result["error"].get<std::string>() + " (scripts/setup installs chromium)");
    return result;
}

TEST(RemoteControlPage, WithoutAKeyShowsTheFatalTextAndSendsNothing) {
    json result = runPage("nokey");
    std::string dom = result["dom"];
    EXPECT_NE(dom.find("请在 Wendro app 里打开远程操作：画面是端到端加密的，浏览器里没有密钥。"), std::string::npos) << dom;
    EXPECT_TRUE(result["requests"].empty()) << result["requests"].dump();
}

TEST(RemoteControlPage, DrivesTheComputerThroughSealedRequests) {
    json result = runPage("drive");
    std::string dom = result["dom"];
    ASSERT_NE(dom.find("data-done=\"1\""), std::string::npos) << "the driver did not finish: " << dom;

    std::vector<json> posts;
    bool sawStatus = false, sawSecondDisplay = false;
    for (const auto& r : result["requests"]) {
        EXPECT_FALSE(r.contains("error")) << r.dump();
        if (r["path"] == "/status") sawStatus = true;
        if (r["path"] == "/stream" && r["query"].value("display", "") == "7") sawSecondDisplay = true;
        if (r["path"] == "/stream") {
            EXPECT_EQ(r["query"]["w"], "1280");
            EXPECT_EQ(r["query"]["fps"], "10");
            EXPECT_EQ(r["query"]["bitrate"], "2000000");
        }
        if (r["method"] == "POST") posts.push_back(r);
    }
    EXPECT_TRUE(sawStatus);
    EXPECT_TRUE(sawSecondDisplay) << "choosing the second display reopens the stream with its id";
    ASSERT_EQ(posts.size(), 5u) << result["requests"].dump();
    const char* paths[] = {"/arm", "/press", "/type", "/key", "/key"};
    std::int64_t lastStamp = 0;
    std::string channel;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        const json& e = posts[i]["envelope"];
        EXPECT_EQ(e["p"], paths[i]);
        EXPECT_EQ(posts[i]["path"], paths[i]) << "the sealed path matches the path it was sent to";
        EXPECT_GT(e["t"].get<std::int64_t>(), lastStamp);
        lastStamp = e["t"];
        ASSERT_TRUE(e.contains("c")) << "a status with features gives a channel";
        if (channel.empty()) channel = e["c"];
        EXPECT_EQ(e["c"], channel) << "one channel id for the page's life";
    }
    EXPECT_EQ(channel.size(), 22u);
    EXPECT_EQ(posts[0]["envelope"]["on"], true);
    EXPECT_EQ(posts[1]["envelope"]["x"], 10);
    EXPECT_EQ(posts[2]["envelope"]["text"], "你好 a");
    EXPECT_EQ(posts[3]["envelope"]["key"], "escape");
    EXPECT_EQ(posts[4]["envelope"]["key"], "tab");
    EXPECT_EQ(posts[4]["envelope"]["t"].get<std::int64_t>() - posts[3]["envelope"]["t"].get<std::int64_t>() >= 1, true);

    // Replies opened under the channel's context moved the page on.
    EXPECT_NE(dom.find("锁定输入"), std::string::npos) << "armed after /arm";
    EXPECT_NE(dom.find("width=\"320\""), std::string::npos) << "the header packet sized the canvas";
    // Text from the computer is shown as text.
    EXPECT_EQ(dom.find("id=\"injected\""), std::string::npos);
    EXPECT_EQ(dom.find("<b>窗口</b>"), std::string::npos);
}

}  // namespace
}  // namespace wendro
