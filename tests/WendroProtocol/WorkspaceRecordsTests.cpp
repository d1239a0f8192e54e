#include "WendroProtocol/WorkspaceRecords.hpp"

#include "WendroProtocol/DecodeHelpers.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/TerminalRecords.hpp"
#include "WendroProtocol/TestBytes.hpp"
#include "WendroProtocol/WorkspaceEnvelope.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace wendro {
namespace {

using K = DecodingError::Kind;
using test::expectRefused;
using test::roundTrip;

TEST(WorkspacePath, Constants) {
    EXPECT_EQ(WorkspacePath::uploadCommit.size(), 17u);
    EXPECT_EQ(WorkspacePath::uploadBegin.size(), 16u);
    EXPECT_EQ(WorkspacePath::uploadChunk.size(), 16u);
    EXPECT_EQ(WorkspaceLimits::maxWriteContentCharacters, (WorkspaceLimits::maxWriteBytes + 2) / 3 * 4);
}

TEST(WorkspaceStatus, CodingAndFeatures) {
    EXPECT_EQ(ProtocolJSON::encode(WorkspaceStatus{}), R"({"armed":false})");
    expectRefused<WorkspaceStatus>("{}", K::missingKey);
    auto old = ProtocolJSON::decode<WorkspaceStatus>(R"({"armed":true})");
    EXPECT_TRUE(old.supports("screen"));
    EXPECT_FALSE(old.supports("files"));
    auto none = ProtocolJSON::decode<WorkspaceStatus>(R"({"armed":true,"features":[]})");
    EXPECT_FALSE(none.supports("screen"));
    auto status = roundTrip<WorkspaceStatus>(
        R"({"armed":true,"armedUntil":1766300000000,"features":["files","terminal"],"home":"/home/u","platform":"linux","displays":[{"id":4294967295,"x":-1920,"y":0,"width":1920,"height":1080}]})",
        R"({"armed":true,"armedUntil":1766300000000,"displays":[{"height":1080,"id":4294967295,"width":1920,"x":-1920,"y":0}],"features":["files","terminal"],"home":"/home/u","platform":"linux"})");
    EXPECT_TRUE(status.supports("terminal"));
    EXPECT_FALSE(status.supports("Terminal"));
    for (const char* id : {"-1", "4294967296", "1.5"})
        expectRefused<WorkspaceStatus>(
            std::string(R"({"armed":true,"displays":[{"id":)") + id + R"(,"x":0,"y":0,"width":1,"height":1}]})", K::dataError);
}

TEST(WorkspaceEntry, Coding) {
    auto entry = roundTrip<WorkspaceEntry>(R"({"name":".git","kind":"socket","mtimeMs":0,"hidden":true})",
                                           R"({"hidden":true,"kind":"other","mtimeMs":0,"name":".git"})");
    EXPECT_EQ(entry.kind, WorkspaceEntry::Kind::other);
    EXPECT_FALSE(WorkspaceEntry::kindFromRaw("socket"));
    EXPECT_EQ(WorkspaceEntry::kindFromRaw("dir"), WorkspaceEntry::Kind::dir);
    expectRefused<WorkspaceEntry>(R"({"name":"a","kind":"file"})", K::missingKey);
    expectRefused<WorkspaceEntry>(R"({"name":"a","kind":3,"mtimeMs":0})", K::wrongType);
    EXPECT_FALSE(ProtocolJSON::decode<WorkspaceEntry>(R"({"name":"a","kind":"file","mtimeMs":5})").size);
    auto listing = roundTrip<WorkspaceListing>(R"({"path":"/","entries":[],"truncated":null})", R"({"entries":[],"path":"/"})");
    EXPECT_FALSE(listing.truncated);
}

TEST(WorkspaceRequest, BodiesAndReplies) {
    roundTrip<WorkspaceRequest::Write>(R"({"path":"a/b","content":"AA==","expect":{"mtimeMs":1,"size":2}})",
                                       R"({"content":"AA==","expect":{"mtimeMs":1,"size":2},"path":"a/b"})");
    EXPECT_EQ(ProtocolJSON::decode<WorkspaceRequest::UploadChunk>(R"({"uploadId":"u","offset":-5,"bytes":""})").offset, -5);
    expectRefused<WorkspaceRequest::TermCreate>(R"({"cwd":"/","cols":80})", K::missingKey);
    EXPECT_EQ(ProtocolJSON::decode<WorkspaceRequest::TermCreate>(R"({"cwd":"/","cols":80,"rows":24,"x":1})").rows, 24);
    EXPECT_EQ(ProtocolJSON::encode(WorkspaceEmpty{}), "{}");
    EXPECT_NO_THROW(ProtocolJSON::decode<WorkspaceEmpty>(R"({"x":1})"));
    expectRefused<WorkspaceEmpty>("[]", K::wrongType);
}

WorkspaceFailure failureOf(std::string_view bytes) {
    try {
        WorkspaceReply::decode<WorkspaceListing>(bytes);
    } catch (const WorkspaceFailure& f) {
        return f;
    }
    ADD_FAILURE() << "no failure from " << bytes;
    return {};
}

TEST(WorkspaceReply, FailuresAreNeverSuccess) {
    using C = WorkspaceFailure::Code;
    EXPECT_EQ(WorkspaceReply::failureBody({C::locked}), R"({"failure":{"code":"locked"}})");
    EXPECT_EQ(WorkspaceReply::failureBody({C::conflict, "changed", WorkspaceFileStamp{5, 9}}),
              R"({"failure":{"code":"conflict","current":{"mtimeMs":5,"size":9},"detail":"changed"}})");
    EXPECT_EQ(failureOf(R"({"failure":null})"), (WorkspaceFailure{C::failed, "malformed failure"}));
    EXPECT_EQ(failureOf(R"({"failure":{}})"), (WorkspaceFailure{C::failed, "malformed failure"}));
    EXPECT_EQ(failureOf(R"({"failure":{"code":"notFound"}})"), WorkspaceFailure{C::notFound});
    EXPECT_EQ(failureOf(R"({"failure":{"code":"gone","detail":"d"}})"), (WorkspaceFailure{C::failed, "d"}));
    EXPECT_EQ(failureOf(R"({"entries":[],"path":"/","failure":{"code":"timeout","detail":"busy"}})"),
              (WorkspaceFailure{C::timeout, "busy"}));
    EXPECT_EQ(WorkspaceReply::decode<WorkspaceListing>(R"({"entries":[],"path":"/"})").path, "/");
    EXPECT_THROW(WorkspaceReply::decode<WorkspaceListing>("not json"), DecodingError);
    EXPECT_THROW(WorkspaceReply::decode<WorkspaceListing>("[1]"), DecodingError);
}

TEST(WorkspaceEnvelope, RequestBody) {
    EXPECT_EQ(WorkspaceEnvelope::requestBody(WorkspaceRequest::List{"/src/app", true}, WorkspacePath::fsList, 1766),
              R"({"hidden":true,"p":"/fs/list","path":"/src/app","t":1766})");
    EXPECT_EQ(WorkspaceEnvelope::requestBody(WorkspaceEmpty{}, WorkspacePath::status, -1, "chan"),
              R"({"c":"chan","p":"/status","t":-1})");
    try {
        WorkspaceEnvelope::requestBodyFromJSON(R"({"a":1,"t":2})", "/x", 1, std::nullopt);
        ADD_FAILURE();
    } catch (const SealingError& e) {
        EXPECT_EQ(e, SealingError::mismatch("request body uses reserved key p/t/c"));
    }
    EXPECT_THROW(WorkspaceEnvelope::requestBodyFromJSON("[1]", "/x", 1, std::nullopt), SealingError);
    EXPECT_THROW(WorkspaceEnvelope::requestBodyFromJSON(R"("text")", "/x", 1, std::nullopt), DecodingError);
}

// The reply's body against the record writer: {"sealed": the envelope's text}.
TEST(WorkspaceEnvelope, SealedBody) {
    const Sealer sealer(Bytes(32, 3));
    for (const Sealed& sealed : {Sealed{}, sealer.sealText(test::bytesOf("{\"ok\":true}"), "rc:a")})
        EXPECT_EQ(WorkspaceEnvelope::sealedBody(sealed),
                  ProtocolJSON::encode(std::map<std::string, Sealed>{{"sealed", sealed}}));
}

TEST(TerminalRecords, Coding) {
    TerminalSessionInfo running{"id", "zsh", "/home/u", 80, 24, 1766300000000, std::nullopt};
    EXPECT_EQ(ProtocolJSON::encode(running),
              R"({"cols":80,"createdAt":1766300000000,"cwd":"/home/u","id":"id","rows":24,"title":"zsh"})");
    running.exited = TerminalSessionInfo::Exit{-1};
    EXPECT_NE(ProtocolJSON::encode(running).find(R"("exited":{"code":-1})"), std::string::npos);
    EXPECT_EQ(ProtocolJSON::encode(TerminalList{}), R"({"sessions":[]})");
    expectRefused<TerminalSessionInfo>(R"({"id":"i","title":"t","cwd":"/","cols":1,"rows":1,"createdAt":"2025"})",
                                       K::wrongType);
    EXPECT_EQ(TerminalLimits::clampDimension(0), 1);
    EXPECT_EQ(TerminalLimits::clampDimension(5000), 1000);
    EXPECT_EQ(TerminalLimits::clampDimension(80), 80);
}

}  // namespace
}  // namespace wendro
