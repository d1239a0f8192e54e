#include "WendroAgentCore/Relay/RelayAPI.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wendro {
namespace {

using testing::FakeRelay;
using testing::runAwaitable;
using nlohmann::json;

class RelayAPITest : public ::testing::Test {
protected:
    RelayAPITest() : session(UncachedURLSession::makeConfiguration()), api(*URL::parse(relay.httpURL()), session) {
        relay.wakeOn(io);
        credentials.relayURL = api.baseURL;
        credentials.agentId = "agent-1";
        credentials.agentToken = "secret-token";
        relay.control({{"op", "pair"}, {"agentId", "agent-1"}});  // the phone's key; the host has none yet
    }

    // Pairs the phone and the host under one fresh key.
    void pair() {
        Crypto::Key32 key{};
        Crypto::randomBytes(key);
        credentials.pairKey = Base64URL::encode(key);
        relay.control({{"op", "pair"}, {"agentId", "agent-1"}, {"pairKey", *credentials.pairKey}});
    }

    void script(const std::string& method, const std::string& path, int status, json extra = json::object()) {
        json r = {{"op", "rest"}, {"method", method}, {"path", path}, {"status", status}};
        r.update(extra);
        relay.control(r);
    }

    json lastRequest() {
        relay.sync();
        auto requests = relay.events("request");
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? json() : requests.back();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runAwaitable(io, std::move(task));
    }

    template <class T>
    RelayAPIError refusal(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const RelayAPIError& e) {
            return e;
        }
        ADD_FAILURE() << "no RelayAPIError";
        return RelayAPIError(-1, "");
    }

    template <class T>
    std::optional<ProtocolIncompatibility> incompatibility(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const ProtocolIncompatibilityError& e) {
            return e.verdict;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        return std::nullopt;
    }

    boost::asio::io_context io;
    FakeRelay relay;
    UncachedURLSession session;
    RelayAPI api;
    RelayCredentials credentials;
};

TEST_F(RelayAPITest, RequestsCarryExactlyTheirHeaders) {
    auto registered = run(api.registerAgent());
    EXPECT_FALSE(registered.agentId.empty());
    auto r = lastRequest();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/agent/register");
    EXPECT_EQ(r["headers"]["x-protocol-version"], "3.9");
    EXPECT_FALSE(r["headers"].contains("authorization"));
    EXPECT_FALSE(r["headers"].contains("content-type"));
    EXPECT_EQ(r["size"], 0);

    credentials.pairId = "pair-7";
    run(api.invite(credentials));
    r = lastRequest();
    EXPECT_EQ(r["headers"]["authorization"], "Bearer secret-token");
    EXPECT_EQ(r["headers"]["x-agent-id"], "agent-1");
    EXPECT_EQ(r["headers"]["x-pair-hint"], "pair-7");
    EXPECT_FALSE(r["headers"].contains("content-type"));

    run(api.devices(credentials));
    EXPECT_EQ(lastRequest()["method"], "GET");
    EXPECT_FALSE(lastRequest()["headers"].contains("content-type"));

    run(api.revokePair(credentials.authHeaders()));
    EXPECT_EQ(lastRequest()["path"], "/pair/revoke");

    pair();
    auto stored = run(api.uploadArtifact(Bytes{1, 2, 3}, "art-1", credentials));
    r = lastRequest();
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(r["headers"]["content-type"], "application/octet-stream");
    EXPECT_EQ(r["size"], 3 + 29);
    EXPECT_EQ(stored.size, 3);
}

TEST_F(RelayAPITest, StatusesMapToErrors) {
    // A status the operation does not accept, with invalid UTF-8 in the body.
    script("GET", "/agent/devices", 500, {{"bodyBase64", "YWJj/2Q="}});  // "abc\xFFd"
    auto e = refusal(api.devices(credentials));
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.body(),
              "abc\xEF\xBF\xBD"
              "d");
    EXPECT_EQ(e.description(),
              "relay HTTP 500: abc\xEF\xBF\xBD"
              "d");

    script("POST", "/agent/register", 200,
           {{"json", {{"agentId", "a"}, {"agentToken", "t"}, {"code", "c"}, {"expiresAt", "x"}}}});
    EXPECT_EQ(refusal(api.registerAgent()).status(), 200);
    script("DELETE", "/pair/clients/c1", 200, {{"body", "fine"}});
    EXPECT_EQ(refusal(api.removeClient("c1", credentials)), RelayAPIError(200, "fine"));
    script("POST", "/pair/revoke", 200);
    EXPECT_EQ(refusal(api.revokePair(credentials.authHeaders())).status(), 200);
    script("POST", "/agent/invite", 409, {{"body", "claimed"}});
    EXPECT_EQ(refusal(api.invite(credentials)), RelayAPIError(409, "claimed"));

    script("GET", "/agent/uploads/u1", 404, {{"body", "gone"}});
    EXPECT_EQ(refusal(api.fetchUpload("u1", credentials)), RelayAPIError(404, "图片已过期或不存在"));
    pair();
    script("PUT", "/agent/artifacts/a1", 413, {{"body", "whatever"}});
    EXPECT_EQ(refusal(api.uploadArtifact(Bytes(10), "a1", credentials)), RelayAPIError(413, "文件超过 Relay 的 10 MiB 上限"));

    // A redirect is a refused status, never followed.
    script("GET", "/agent/devices", 302, {{"headers", {{"Location", relay.httpURL() + "/agent/devices"}}}});
    EXPECT_EQ(refusal(api.devices(credentials)).status(), 302);
    relay.sync();
    EXPECT_EQ(relay.events("request").size(), 8u);
}

TEST_F(RelayAPITest, ASnapshotOfJSONNullIsNone) {
    // JSON allows white space around the null, a line end included.
    for (const char* body : {"null", " null\r\n", "\tnull\n"}) {
        script("GET", "/client/snapshot", 200, {{"body", body}});
        EXPECT_FALSE(run(api.fetchSnapshot(0, credentials.authHeaders())).has_value()) << body;
    }
    script("GET", "/client/snapshot", 304);
    EXPECT_FALSE(run(api.fetchSnapshot(5, credentials.authHeaders())).has_value());
}

TEST_F(RelayAPITest, ProtocolVersionIsCheckedBeforeTheStatus) {
    script("POST", "/agent/register", 201, {{"version", nullptr}, {"json", json::object()}});
    EXPECT_EQ(incompatibility(api.registerAgent()), ProtocolIncompatibility::relayOutdated);
    script("GET", "/agent/devices", 200, {{"version", "2.9"}, {"json", json::object()}});
    EXPECT_EQ(incompatibility(api.devices(credentials)), ProtocolIncompatibility::relayOutdated);
    script("POST", "/pair/revoke", 412);
    EXPECT_EQ(incompatibility(api.revokePair(credentials.authHeaders())), ProtocolIncompatibility::appOutdated);
    // A refused status without a version header is still just a refusal.
    script("GET", "/agent/devices", 500, {{"version", nullptr}, {"body", "down"}});
    EXPECT_EQ(refusal(api.devices(credentials)), RelayAPIError(500, "down"));
}

TEST_F(RelayAPITest, ArtifactsAndUploadsAreSealedUnderThePairKey) {
    EXPECT_EQ(refusal(api.uploadArtifact(Bytes{1}, "a1", credentials)),
              RelayAPIError(0, "这台电脑还没有组密钥，请重新配对手机"));
    relay.sync();
    EXPECT_TRUE(relay.events("request").empty());  // nothing was sent

    relay.control({{"op", "upload"}, {"uploadId", "up-1"}, {"bytesBase64", "aW1hZ2U="}});  // "image"
    EXPECT_EQ(refusal(api.fetchUpload("up-1", credentials)), RelayAPIError(0, "这台电脑还没有组密钥，请重新配对手机"));

    pair();
    relay.control({{"op", "upload"}, {"uploadId", "up-1"}, {"bytesBase64", "aW1hZ2U="}});
    auto fetched = run(api.fetchUpload("up-1", credentials));
    EXPECT_EQ(std::string(fetched.bytes.begin(), fetched.bytes.end()), "image");
    EXPECT_EQ(fetched.contentType, "application/octet-stream");

    // Sealed for another upload id (the context binds it), or not an envelope at all.
    relay.control({{"op", "upload"}, {"uploadId", "up-2"}, {"sealedFor", "up-1"}, {"bytesBase64", "aW1hZ2U="}});
    relay.control({{"op", "upload"}, {"uploadId", "up-3"}, {"sealedBase64", "AQID"}});
    for (const char* id : {"up-2", "up-3"})
        EXPECT_EQ(refusal(api.fetchUpload(id, credentials)), RelayAPIError(0, "图片解不开（组密钥不一致或内容被改动过）"));

    auto stored = run(api.uploadArtifact(Bytes{}, "empty", credentials));
    EXPECT_EQ(stored.size, 0);
    EXPECT_EQ(relay.control({{"op", "artifact"}, {"artifactId", "empty"}})["size"], 29);
    run(api.uploadArtifact(Bytes{'h', 'i'}, "hi", credentials));
    EXPECT_EQ(relay.control({{"op", "artifact"}, {"artifactId", "hi"}})["bytesBase64"], "aGk=");
}

TEST_F(RelayAPITest, IdsTravelAsOnePathSegment) {
    relay.control({{"op", "clients"}, {"clients", {{{"id", "a/b?c#d%"}, {"addedAt", "t"}}}}});
    run(api.removeClient("a/b?c#d%", credentials));
    EXPECT_EQ(lastRequest()["rawPath"], "/pair/clients/a%2Fb%3Fc%23d%25");
    for (std::string bad : {"", ".", ".."}) {
        EXPECT_EQ(refusal(api.removeClient(bad, credentials)).status(), 0);
        EXPECT_EQ(refusal(api.fetchUpload(bad, credentials)).status(), 0);
    }
    relay.sync();
    EXPECT_EQ(relay.events("request").size(), 1u);
}

TEST_F(RelayAPITest, RepliesAreCappedAndNeverCached) {
    script("GET", "/agent/devices", 200, {{"body", std::string(RelayAPI::jsonReplyLimit + 1, ' ')}});
    auto e = refusal(api.devices(credentials));
    EXPECT_EQ(e.status(), 0);
    EXPECT_NE(e.body().find("已中止传输"), std::string::npos);

    run(api.devices(credentials));
    run(api.devices(credentials));
    relay.sync();
    EXPECT_EQ(relay.events("request").size(), 3u);
}

TEST_F(RelayAPITest, TheHostsClientSpeaksItsInterface) {
    HostRelayAPIClient host(api.baseURL, session);
    EXPECT_FALSE(run(host.registerAgent()).agentToken.empty());
    credentials.pairId = "p";
    run(host.revokePair(credentials));
    EXPECT_EQ(lastRequest()["headers"]["x-pair-hint"], "p");
    script("POST", "/agent/invite", 412);
    try {
        run(host.invite(credentials));
        ADD_FAILURE() << "no refusal";
    } catch (ProtocolIncompatibility why) {
        EXPECT_EQ(why, ProtocolIncompatibility::appOutdated);
    }
    script("GET", "/agent/devices", 401, {{"body", "who"}});
    EXPECT_EQ(refusal(host.devices(credentials)), RelayAPIError(401, "who"));
}

}  // namespace
}  // namespace wendro
