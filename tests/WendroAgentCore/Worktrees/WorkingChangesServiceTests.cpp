// The change review service over a real repository: no upload for a clean folder, the same
// artifact for unchanged changes while it lives, and a new one when anything that matters changed.
#include "WendroAgentCore/Worktrees/WorkingChangesService.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroAgentCore/Artifacts/ArtifactServiceError.hpp"

#include "GitTestRepo.hpp"
#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro::testing {
namespace {

using namespace std::chrono_literals;

RelayCredentials credentials(const std::string& agent) {
    return RelayCredentials{*URL::parse("http://127.0.0.1:9"), agent, "token"};
}

struct ServiceTest : ::testing::Test {
    boost::asio::io_context io;
    GitTestRepo repo;
    Clock::WallTime now = Clock::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
    std::optional<RelayCredentials> current = credentials("agent-1");
    std::optional<RelayCredentials> afterUpload;  // the credentials once an upload ran
    std::string expiresAt = "2026-01-08T00:00:00Z";
    std::vector<std::pair<std::string, std::string>> uploads;  // id, document
    int ids = 0;
    std::shared_ptr<WorkingChangesService> service;

    void SetUp() override {
        WorkingChangesService::Dependencies d{
            .reader = WorkingChangesReader(WorkingChangesReader::defaultRun(), [this] { return now; }),
            .uploader = [this](std::string id, Bytes bytes,
                               std::string contentType) -> asio::awaitable<ArtifactUploadResponse> {
                EXPECT_EQ(contentType, "application/json");
                uploads.emplace_back(id, std::string(bytes.begin(), bytes.end()));
                if (afterUpload) current = afterUpload;
                co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(bytes.size()), expiresAt};
            },
            .credentials = [this]() -> asio::awaitable<std::optional<RelayCredentials>> { co_return current; },
            .now = [this] { return now; },
            .makeId = [this] { return "id-" + std::to_string(++ids); }};
        service = WorkingChangesService::make(io.get_executor(), std::move(d));
    }
    std::optional<std::string> upload(std::optional<ManagedWorktree> worktree = std::nullopt) {
        return testsupport::runAwaitable(io, service->uploadWorkingChanges(repo.path(), std::move(worktree)));
    }
};

TEST_F(ServiceTest, ACleanFolderUploadsNothingAndChangesUploadTheDocument) {
    EXPECT_EQ(upload(), std::nullopt);
    EXPECT_TRUE(uploads.empty());
    repo.write("README", "changed\n");
    EXPECT_EQ(upload(), "id-1");
    ASSERT_EQ(uploads.size(), 1u);
    auto document = ProtocolJSON::decode<WorkingChanges>(uploads[0].second);
    EXPECT_EQ(document.directory, repo.path());
    EXPECT_EQ(document.generatedAt, "2026-01-01T00:00:00Z");
    ASSERT_EQ(document.files.size(), 1u);
    EXPECT_EQ(document.files[0].path, "README");
}

TEST_F(ServiceTest, UnchangedChangesReuseTheArtifactWhileItLivesForTenMoreMinutes) {
    repo.write("README", "changed\n");
    EXPECT_EQ(upload(), "id-1");
    now += 1h;  // a later generatedAt alone changes nothing
    EXPECT_EQ(upload(), "id-1");
    EXPECT_EQ(uploads.size(), 1u);

    repo.write("README", "changeD\n");  // one byte of a patch
    EXPECT_EQ(upload(), "id-2");
    // Another cache entry for the same folder with a worktree.
    EXPECT_EQ(upload(ManagedWorktree{repo.path(), repo.path(), "main", "main", repo.head()}), "id-3");
    EXPECT_EQ(upload(), "id-2");

    now = *parseInternetDateTime("2026-01-07T23:50:00Z");  // ten minutes left
    EXPECT_EQ(upload(), "id-4");
    // An expiry the relay wrote in another form counts as seven days from now.
    expiresAt = "soon";
    now += 1h;
    repo.write("README", "again\n");
    EXPECT_EQ(upload(), "id-5");
    now += 6 * 24h;
    EXPECT_EQ(upload(), "id-5");
}

TEST_F(ServiceTest, AnotherRelayIdentityNeverGetsTheCachedArtifact) {
    repo.write("README", "changed\n");
    EXPECT_EQ(upload(), "id-1");
    current = credentials("agent-2");
    EXPECT_EQ(upload(), "id-2");
    // Credentials that change during the upload: the id is answered, not remembered.
    afterUpload = credentials("agent-3");
    repo.write("README", "changed again\n");
    EXPECT_EQ(upload(), "id-3");
    afterUpload.reset();
    EXPECT_EQ(upload(), "id-4");
    EXPECT_EQ(upload(), "id-4");
}

TEST_F(ServiceTest, ReaderAndUploaderFailuresPassThrough) {
    repo.write("README", "changed\n");
    WorkingChangesService::Dependencies d{
        .reader = WorkingChangesReader(WorkingChangesReader::defaultRun(), [this] { return now; }),
        .uploader = [](std::string, Bytes, std::string) -> asio::awaitable<ArtifactUploadResponse> {
            throw ArtifactServiceError("尚未配对手机", 503);
            co_return ArtifactUploadResponse{};
        },
        .credentials = []() -> asio::awaitable<std::optional<RelayCredentials>> { co_return std::nullopt; },
        .now = [this] { return now; },
        .makeId = [] { return std::string("x"); }};
    auto failing = WorkingChangesService::make(io.get_executor(), std::move(d));
    EXPECT_THROW(testsupport::runAwaitable(io, failing->uploadWorkingChanges(repo.path(), std::nullopt)), ArtifactServiceError);
    try {
        testsupport::runAwaitable(io, service->uploadWorkingChanges(repo.root().string(), std::nullopt));
        ADD_FAILURE() << "no error";
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "这个目录不是 git 仓库");
    }
}

}  // namespace
}  // namespace wendro::testing
