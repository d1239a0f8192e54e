// The phone's side of artifacts on the main road: a file the agent's conversation names is
// fetched on the phone's command and arrives sealed; a picture attached to a phone prompt is
// downloaded from the relay and reaches the real claude's input.
#include "WendroHostKit/Daemon/ToolTaskRoad.hpp"

namespace wendro::testing {
namespace {

using nlohmann::json;

struct ArtifactsMainRoad : ToolTaskRoad {};

TEST_F(ArtifactsMainRoad, AFileTheConversationNamesIsFetchedSealed) {
    // Uploads that outlive the reuse margin, as the relay's do.
    daemon->relay().control({{"op", "config"}, {"artifactSeconds", 7 * 86400}});
    claudetest::writeFile(project + "/huge.png", pngBytes(0xFFFFFFFF, 0xFFFFFFFF));
    const std::string id = runTask("please look at shot.png and huge.png");
    ASSERT_EQ(daemon->command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}})["ok"], true);
    json page = daemon->waitPhoneEvent("taskMessages")["taskMessages"];
    std::string messageId;
    for (const auto& message : page["messages"])
        if (message.contains("files"))
            for (const auto& file : message["files"])
                if (file["path"] == project + "/shot.png") messageId = message["id"];
    ASSERT_FALSE(messageId.empty()) << page.dump();

    json result = daemon->command(
        {{"kind", "fetchFile"}, {"fetchFile", {{"taskId", id}, {"messageId", messageId}, {"path", project + "/shot.png"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    json again = daemon->waitPhoneEvent("taskMessages", 2)["taskMessages"];
    std::string artifactId;
    for (const auto& message : again["messages"])
        if (message.contains("files"))
            for (const auto& file : message["files"])
                if (file["path"] == project + "/shot.png" && file.contains("artifactId")) artifactId = file["artifactId"];
    ASSERT_FALSE(artifactId.empty()) << again.dump();
    EXPECT_EQ(phoneArtifact(artifactId), pngBytes(640, 480));
    EXPECT_TRUE(std::filesystem::exists(daemon->dataFolder() / "fetch-index.json"));

    // A picture whose header claims more pixels than anything is refused, never trusted.
    result = daemon->command(
        {{"kind", "fetchFile"}, {"fetchFile", {{"taskId", id}, {"messageId", messageId}, {"path", project + "/huge.png"}}}});
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "图片尺寸太大（4294967295×4294967295），最多 1 亿像素：huge.png") << result.dump();
}

TEST_F(ArtifactsMainRoad, APictureAttachedToAPhonePromptReachesTheAgent) {
    const std::string picture = pngBytes(32, 16);
    daemon->relay().control(
        {{"op", "upload"},
         {"uploadId", "up-1"},
         {"bytesBase64", Base64::encode(ByteView(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()))}});
    json result = daemon->command(
        {{"kind", "startTask"},
         {"startTask",
          {{"source", "claude"},
           {"projectPath", project},
           {"prompt", "what is in this picture"},
           {"attachments", {{{"artifactId", "up-1"}, {"contentType", "image/png"}, {"size", picture.size()}}}}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    daemon->waitPhoneTask(result["taskId"], status("completed"));
    bool seen = false;
    for (const auto& line : api.requests()) {
        json request = json::parse(line);
        if (request.value("images", 0) == 1 && request["lastUser"].get<std::string>().starts_with("what is in this picture"))
            seen = true;
    }
    std::string all;
    for (const auto& line : api.requests()) all += line + "\n";
    EXPECT_TRUE(seen) << "the model saw no image:\n" << all;
    EXPECT_EQ(claudetest::readFile((daemon->dataFolder() / "attachments").string() + "/" +
                                   result["commandId"].get<std::string>() + "/1.png"),
              picture);

    // A picture the relay no longer holds is refused before the agent starts.
    result = daemon->command({{"kind", "startTask"},
                              {"startTask",
                               {{"source", "claude"},
                                {"projectPath", project},
                                {"prompt", "and this one"},
                                {"attachments", {{{"artifactId", "gone"}, {"contentType", "image/png"}, {"size", 1}}}}}}});
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "图片下载失败：图片已过期或不存在") << result.dump();
}

}  // namespace
}  // namespace wendro::testing
