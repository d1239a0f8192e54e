#include "WendroProtocol/ToolsAPIReply.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace wendro {
namespace {

Artifact full() {
    return {.id = "a/1 \"x\"",
            .kind = ArtifactKind::preview,
            .title = "修复 \"构建\"\n🚀 \xff",
            .createdAt = "2025-03-07T09:05:02Z",
            .contentType = "text/html",
            .size = std::numeric_limits<std::int64_t>::max(),
            .url = "https://x/p?q=1&r=</script>",
            .port = std::numeric_limits<std::int64_t>::min(),
            .expiresAt = "2025-03-08T09:05:02Z",
            .posterId = "",
            .duration = 1e-7,
            .remoteControl = false};
}

constexpr std::string_view minimalJSON = R"({"createdAt":"","id":"","kind":"file","title":""})";
constexpr std::string_view fullJSON =
    R"({"contentType":"text/html","createdAt":"2025-03-07T09:05:02Z","duration":1e-7,"expiresAt":"2025-03-08T09:05:02Z",)"
    R"("id":"a/1 \"x\"","kind":"preview","port":-9223372036854775808,"posterId":"","remoteControl":false,)"
    R"("size":9223372036854775807,"title":"修复 \"构建\"\n🚀 �","url":"https://x/p?q=1&r=</script>"})";

// The bytes the daemon has always answered with: keys sorted, "/" plain, ill-formed UTF-8 replaced.
TEST(ToolsAPIReply, WritesEachReplyByteForByte) {
    EXPECT_EQ(ToolsAPIReply::artifact(Artifact{}), R"({"artifact":)" + std::string(minimalJSON) + "}");
    EXPECT_EQ(ToolsAPIReply::artifact(full()), R"({"artifact":)" + std::string(fullJSON) + "}");
    EXPECT_EQ(ToolsAPIReply::artifacts({}), R"({"artifacts":[]})");
    EXPECT_EQ(ToolsAPIReply::artifacts({Artifact{}, full()}),
              R"({"artifacts":[)" + std::string(minimalJSON) + "," + std::string(fullJSON) + "]}");
    EXPECT_EQ(ToolsAPIReply::stopped, "{}");

    const std::pair<std::string, std::string> refusals[] = {
        {"", R"({"error":""})"},
        {"只支持 POST", R"({"error":"只支持 POST"})"},
        {"a\"b\\c/d\n\x01\x7f 🚀 \u2028", R"({"error":"a\"b\\c/d\n\u0001)"
                                         "\x7f"
                                         R"( 🚀 )"
                                         "\u2028"
                                         R"("})"},
        {"\xff bad \xe4\xb8", R"({"error":"� bad �"})"},
    };
    for (const auto& [message, body] : refusals) {
        EXPECT_EQ(ToolsAPIReply::error(message), body) << message;
        EXPECT_EQ(ToolsAPIReply::readError(body), utf8Replacing(message));
        EXPECT_EQ(ToolsAPIReply::readEnglishError(body), std::nullopt);
    }
    // The English beside it: a reader that knows only "error" reads it as before.
    const std::string both = ToolsAPIReply::error("没有 x", "No \"x\".");
    EXPECT_EQ(both, R"({"english":"No \"x\".","error":"没有 x"})");
    EXPECT_EQ(ToolsAPIReply::readError(both), "没有 x");
    EXPECT_EQ(ToolsAPIReply::readEnglishError(both), "No \"x\".");
    Artifact nan = full();
    nan.duration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(ToolsAPIReply::artifact(nan), EncodingError);
}

TEST(ToolsAPIReply, ReadsOnlyTheReplysShape) {
    Artifact expected = full();
    expected.title = "修复 \"构建\"\n🚀 �";
    EXPECT_EQ(ToolsAPIReply::readArtifact(ToolsAPIReply::artifact(full())), expected);
    EXPECT_EQ(ToolsAPIReply::readArtifacts(ToolsAPIReply::artifacts({Artifact{}, full()})),
              (std::vector<Artifact>{Artifact{}, expected}));
    EXPECT_NO_THROW(ToolsAPIReply::readStopped("[]"));

    for (const char* body : {"", "ok", "[]", "{}", R"({"artifacts":[]})", R"({"artifact":1})",
                             R"({"artifact":{"id":"a","kind":"movie","title":"t","createdAt":"x"}})"})
        EXPECT_THROW(ToolsAPIReply::readArtifact(body), std::exception) << body;
    EXPECT_THROW(ToolsAPIReply::readArtifacts(R"({"artifact":{}})"), std::exception);
    EXPECT_THROW(ToolsAPIReply::readStopped("ok"), std::exception);
    for (const char* body : {"", "[\"error\"]", "{}", R"({"error":7})", R"({"error":null})"})
        EXPECT_EQ(ToolsAPIReply::readError(body), std::nullopt) << body;
}

}  // namespace
}  // namespace wendro
