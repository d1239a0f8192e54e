// Failure diagnoses, artifacts, system-permission notices and transcript messages.
#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolTesting.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace wendro {
namespace {

using testing::expectDecodeFailures;
using testing::reencode;
using Kind = DecodingError::Kind;
using Diagnosis = FailureDiagnosis;

TEST(FailureDiagnosis, KnownAndUnknownTextsRoundTrip) {
    Diagnosis limit = ProtocolJSON::decode<Diagnosis>(R"({"kind":"usageLimit","resetsAt":"3pm","extra":1})");
    EXPECT_EQ(limit, Diagnosis::usageLimit("3pm"));
    EXPECT_EQ(ProtocolJSON::encode(limit), R"({"kind":"usageLimit","resetsAt":"3pm"})");
    for (std::string_view text : {"rateLimited", "UsageLimit", " usageLimit", ""}) {
        Diagnosis odd = ProtocolJSON::decode<Diagnosis>(R"({"kind":")" + std::string(text) + "\"}");
        EXPECT_EQ(odd.kind.value(), Diagnosis::KindCase::unknown) << text;
        EXPECT_EQ(ProtocolJSON::encode(odd), R"({"kind":")" + std::string(text) + "\"}");
    }
    EXPECT_EQ(ProtocolJSON::decode<Diagnosis>(R"({"kind":"folderAccessDenied","folder":"other"})").folder->value(),
              Diagnosis::FolderCase::other);
    EXPECT_EQ(reencode<Diagnosis>(R"({"kind":"folderAccessDenied","folder":"sdcard"})"),
              R"({"folder":"sdcard","kind":"folderAccessDenied"})");
    // No rule ties the fields together.
    EXPECT_EQ(reencode<Diagnosis>(R"({"kind":"notSignedIn","folder":"desktop","resetsAt":"x"})"),
              R"({"folder":"desktop","kind":"notSignedIn","resetsAt":"x"})");
    EXPECT_EQ(reencode<Diagnosis>(R"({"kind":"projectMissing","folder":null,"resetsAt":null})"),
              R"({"kind":"projectMissing"})");
}

TEST(FailureDiagnosis, EqualityByRawValue) {
    Diagnosis built{Diagnosis::Kind::catchAll("notSignedIn")};
    EXPECT_EQ(built, Diagnosis::notSignedIn());
    EXPECT_EQ(std::hash<Diagnosis::Kind>{}(built.kind), std::hash<Diagnosis::Kind>{}(Diagnosis::KindCase::notSignedIn));
    EXPECT_NE(Diagnosis::folderAccessDenied(Diagnosis::FolderCase::desktop), Diagnosis::folderAccessDenied(std::nullopt));
    EXPECT_EQ(ProtocolJSON::encode(Diagnosis::agentNotInstalled()), R"({"kind":"agentNotInstalled"})");
}

TEST(FailureDiagnosis, StructuralFailures) {
    expectDecodeFailures<Diagnosis>({
        {R"({})", Kind::missingKey, jsonPath("kind"), ""},
        {R"({"kind":null})", Kind::wrongType, jsonPath("kind"), ""},
        {R"({"kind":5})", Kind::wrongType, jsonPath("kind"), ""},
        {R"({"kind":"usageLimit","resetsAt":7})", Kind::wrongType, jsonPath("resetsAt"), ""},
        {R"({"kind":"usageLimit","folder":true})", Kind::wrongType, jsonPath("folder"), ""},
    });
}

const std::string artifactKeys = R"("id":"a1","title":"shot.png","createdAt":"2025-03-07T09:05:02Z")";

std::string artifact(const std::string& kind, const std::string& extra = "") {
    return R"({"kind":")" + kind + R"(",)" + artifactKeys + extra + "}";
}

TEST(Artifact, Coding) {
    EXPECT_EQ(reencode<Artifact>(artifact("image", R"(,"unknown":1,"size":null)")),
              R"({"createdAt":"2025-03-07T09:05:02Z","id":"a1","kind":"image","title":"shot.png"})");
    Artifact video = ProtocolJSON::decode<Artifact>(
        artifact("video", R"(,"contentType":"video/mp4","size":1048576,"expiresAt":"e","posterId":"p","duration":12.5)"));
    EXPECT_EQ(video.duration, 12.5);
    EXPECT_EQ(ProtocolJSON::decode<Artifact>(ProtocolJSON::encode(video)), video);
    Artifact link = ProtocolJSON::decode<Artifact>(artifact("link", R"(,"url":"https://x.dev/a/b","size":3,"port":8080)"));
    EXPECT_EQ(link.port, 8080);
    EXPECT_NE(ProtocolJSON::encode(link).find(R"("url":"https://x.dev/a/b")"), std::string::npos);
    Artifact remote = ProtocolJSON::decode<Artifact>(artifact("preview", R"(,"remoteControl":false)"));
    EXPECT_EQ(remote.remoteControl, false);
    EXPECT_NE(ProtocolJSON::encode(remote).find(R"("remoteControl":false)"), std::string::npos);
    Artifact plain = remote;
    plain.remoteControl.reset();
    EXPECT_NE(plain, remote);
    Artifact whole = plain;
    whole.duration = 3.0;
    EXPECT_NE(ProtocolJSON::encode(whole).find(R"("duration":3,)"), std::string::npos);
    whole.duration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(ProtocolJSON::encode(whole), EncodingError);
}

TEST(Artifact, Failures) {
    expectDecodeFailures<Artifact>({
        {artifact("Image"), Kind::dataError, jsonPath("kind"),
         "Cannot initialize ArtifactKind from invalid String value Image"},
        {artifact("images"), Kind::dataError, jsonPath("kind"), ""},
        {R"({"id":"a","kind":"file","title":"t"})", Kind::missingKey, jsonPath("createdAt"), ""},
        {R"({"id":"a","kind":"file","title":null,"createdAt":"c"})", Kind::wrongType, jsonPath("title"), ""},
        {artifact("file", R"(,"size":"12")"), Kind::wrongType, jsonPath("size"), ""},
        {artifact("file", R"(,"port":80.5)"), Kind::dataError, jsonPath("port"), ""},
        {artifact("file", R"(,"duration":"1")"), Kind::wrongType, jsonPath("duration"), ""},
    });
}

TEST(Artifact, HashAgreesWithEquality) {
    Artifact a{.id = "a", .duration = 0.0};
    Artifact b{.id = "a", .duration = -0.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(ProtocolJSON::ProtocolHash{}(a), ProtocolJSON::ProtocolHash{}(b));
    std::unordered_set<Artifact, ProtocolJSON::ProtocolHash> set{a, b, Artifact{.id = "c"}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SystemPermissionNotice, Coding) {
    const std::string bare = R"({"id":"n1","detectedAt":"d","dialogText":""})";
    EXPECT_EQ(reencode<SystemPermissionNotice>(bare), R"({"detectedAt":"d","dialogText":"","id":"n1"})");
    EXPECT_EQ(reencode<SystemPermissionNotice>(R"({"id":"n1","detectedAt":"d","dialogText":"","screenshot":null,"x":2})"),
              R"({"detectedAt":"d","dialogText":"","id":"n1"})");
    SystemPermissionNotice a = ProtocolJSON::decode<SystemPermissionNotice>(bare);
    SystemPermissionNotice b = a;
    b.dialogText = "Allow access?";
    EXPECT_NE(a, b);
    b = a;
    b.screenshot = Artifact{.id = "s", .kind = ArtifactKind::image};
    EXPECT_NE(a, b);
    expectDecodeFailures<SystemPermissionNotice>({
        {R"({"id":"n1","detectedAt":"d"})", Kind::missingKey, jsonPath("dialogText"), ""},
        {R"({"id":"n1","detectedAt":"d","dialogText":null})", Kind::wrongType, jsonPath("dialogText"), ""},
        {R"({"id":"n1","detectedAt":"d","dialogText":"","screenshot":)" + artifact("gif") + "}", Kind::dataError,
         jsonPath("screenshot", "kind"), ""},
    });
}

TEST(Message, AbsentAndEmptyListsDiffer) {
    const std::string base = R"("id":"m1","role":"agent","text":"好的","createdAt":"c")";
    Message bare = ProtocolJSON::decode<Message>("{" + base + "}");
    Message empty = ProtocolJSON::decode<Message>("{" + base + R"(,"attachments":[],"files":[]})");
    EXPECT_EQ(bare.attachments, std::nullopt);
    EXPECT_EQ(empty.files, std::vector<MessageFileRef>{});
    EXPECT_NE(bare, empty);
    EXPECT_EQ(ProtocolJSON::encode(bare), R"({"createdAt":"c","id":"m1","role":"agent","text":"好的"})");
    EXPECT_EQ(ProtocolJSON::encode(empty),
              R"({"attachments":[],"createdAt":"c","files":[],"id":"m1","role":"agent","text":"好的"})");
    Message later = bare;
    later.createdAt = "d";
    EXPECT_NE(later, bare);
    EXPECT_EQ(later.id, bare.id);
}

TEST(Message, NestedRecords) {
    MessageAttachment wide = ProtocolJSON::decode<MessageAttachment>(
        R"({"artifactId":"a","contentType":"image/png","size":-1,"width":640})");
    EXPECT_EQ(wide.width, 640);
    EXPECT_EQ(wide.height, std::nullopt);
    EXPECT_EQ(reencode<MessageFileRef>(R"({"path":"/src/a.c","name":"a.c","contentType":"text/x-c","size":3})"),
              R"({"contentType":"text/x-c","name":"a.c","path":"/src/a.c","size":3})");
    const std::string page = R"({"taskId":"t","agentId":"a","messages":[],"hasMore":false,"fetchedAt":"f"})";
    EXPECT_EQ(reencode<TaskMessages>(page), R"({"agentId":"a","fetchedAt":"f","hasMore":false,"messages":[],"taskId":"t"})");
    expectDecodeFailures<TaskMessages>({
        {R"({"taskId":"t","agentId":"a","messages":[],"fetchedAt":"f"})", Kind::missingKey, jsonPath("hasMore"), ""},
        {R"({"taskId":"t","agentId":"a","messages":[{"id":"m","role":"assistant","text":"","createdAt":""}],)"
         R"("hasMore":true,"fetchedAt":"f"})",
         Kind::dataError, jsonPath("messages", 0, "role"), "Cannot initialize Role from invalid String value assistant"},
        {R"({"taskId":"t","agentId":"a","messages":[{"id":"m","role":"User","text":"","createdAt":""}],)"
         R"("hasMore":true,"fetchedAt":"f"})",
         Kind::dataError, jsonPath("messages", 0, "role"), ""},
        {R"({"taskId":"t","agentId":"a","messages":[{"id":"m","role":"tool","text":"","createdAt":"",)"
         R"("files":[{"path":"p","name":"n","contentType":"c"}]}],"hasMore":true,"fetchedAt":"f"})",
         Kind::missingKey, jsonPath("messages", 0, "files", 0, "size"), ""},
        {R"({"taskId":"t","agentId":"a","messages":null,"hasMore":true,"fetchedAt":"f"})", Kind::missingValue,
         jsonPath("messages"), ""},
    });
}

}  // namespace
}  // namespace wendro
