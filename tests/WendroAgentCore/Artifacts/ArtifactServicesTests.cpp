// The file fetch service, the attachment inbox and the message attachment uploader over a
// recording uploader and downloader (the relay is outside the system), real files and real
// descriptors.
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"
#include "WendroAgentCore/Artifacts/FileFetchService.hpp"
#include "WendroAgentCore/Artifacts/MessageAttachmentUploader.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

namespace wendro {
namespace {

using Clock = std::chrono::system_clock;

Bytes png(std::uint32_t w, std::uint32_t h, std::size_t size = 64) {
    Bytes d(std::max<std::size_t>(size, 24), 1);
    const std::string head = "\x89PNG\r\n\x1a\n";
    std::copy(head.begin(), head.end(), d.begin());
    const std::string ihdr = "IHDR";
    std::copy(ihdr.begin(), ihdr.end(), d.begin() + 12);
    for (int i = 0; i < 4; ++i) {
        d[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        d[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    return d;
}

struct ArtifactServices : ::testing::Test {
    boost::asio::io_context io;
    testsupport::TempFolder folder{"wendro-artifacts"};
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    std::vector<std::pair<std::string, std::string>> uploads;  // id, content type
    std::optional<RelayAPIError> relayRefusal;
    int nextId = 0;

    ArtifactService::Uploader uploader() {
        return [this](std::string id, Bytes bytes, std::string type) {
            return record(this, std::move(id), std::move(bytes), std::move(type));
        };
    }
    static asio::awaitable<ArtifactUploadResponse> record(ArtifactServices* self, std::string id, Bytes bytes,
                                                          std::string type) {
        self->uploads.emplace_back(id, type);
        if (self->relayRefusal) throw *self->relayRefusal;
        co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(bytes.size()),
                                         ProtocolJSON::timestamp(self->now + std::chrono::hours(24))};
    }
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = folder.str() + "/" + name;
        testsupport::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return path;
    }
    std::shared_ptr<FileFetchService> fetcher() {
        FileFetchService::Dependencies d;
        d.indexURL = folder.path() / "data/fetch-index.json";
        d.uploader = uploader();
        d.now = [this] { return now; };
        d.makeId = [this] { return "id" + std::to_string(++nextId); };
        d.pool = pool;
        return FileFetchService::make(std::move(d));
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    Artifact fetch(FileFetchService& service, const std::string& path) {
        return run(service.fetchFile(path, std::move(GuardedFile::open(path).fd)));
    }
    std::string fetchRefusal(FileFetchService& service, const std::string& path) {
        try {
            fetch(service, path);
        } catch (const ArtifactServiceError& error) {
            return error.message;
        }
        return "(fetched)";
    }
};

TEST_F(ArtifactServices, FetchesAreCheckedReusedAndRemembered) {
    auto service = fetcher();
    const std::string shot = write("shot.png", png(640, 480));
    Artifact first = fetch(*service, shot);
    EXPECT_EQ(first.id, "id1");
    EXPECT_EQ(first.kind, ArtifactKind::image);
    EXPECT_EQ(first.contentType, "image/png");
    EXPECT_EQ(fetch(*service, shot).id, "id1");
    EXPECT_EQ(run(service->cachedFetch(shot))->id, "id1");
    EXPECT_EQ(uploads.size(), 1u);

    // A restarted service reads the index back; touching the file makes a new key.
    auto again = fetcher();
    EXPECT_EQ(run(again->cachedFetch(shot))->id, "id1");
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, shot.c_str(), times, 0), 0);
    EXPECT_EQ(run(again->cachedFetch(shot)), std::nullopt);
    EXPECT_EQ(fetch(*again, shot).id, "id2");

    // Three asks at once share one upload.
    const std::string other = write("other.png", png(10, 10));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(io, again->fetchFile(other, std::move(GuardedFile::open(other).fd)),
                              [&](std::exception_ptr, Artifact a) { ids.push_back(a.id); });
    testsupport::runUntil(io, [&] { return ids.size() == 3; });
    EXPECT_EQ(ids, (std::vector<std::string>(3, "id3")));
    EXPECT_EQ(uploads.size(), 3u);
    EXPECT_TRUE(again->index().size() >= 2);

    // An entry with exactly ten minutes left is not reused.
    now += std::chrono::hours(24) - std::chrono::seconds(600);
    EXPECT_EQ(run(again->cachedFetch(other)), std::nullopt);
}

TEST_F(ArtifactServices, FetchRefusalsNameTheFile) {
    auto service = fetcher();
    EXPECT_EQ(fetchRefusal(*service, write("a.svg", Bytes(10, 'x'))), "不支持取回这种文件：a.svg");
    EXPECT_EQ(fetchRefusal(*service, write("a.txt", Bytes(10, 'x'))), "不支持取回这种文件：a.txt");
    EXPECT_EQ(fetchRefusal(*service, write("fake.pdf", Bytes(10, 'x'))), "这不是有效的 PDF：fake.pdf");
    Bytes pdf(10 * 1024 * 1024 + 1, ' ');
    std::copy_n("%PDF-", 5, pdf.begin());
    EXPECT_EQ(fetchRefusal(*service, write("big.pdf", pdf)), "文件太大（10 MB），单个文件最多 10 MiB");
    pdf.pop_back();
    EXPECT_EQ(fetch(*service, write("ok.pdf", pdf)).kind, ArtifactKind::file);
    EXPECT_EQ(fetchRefusal(*service, write("huge.png", png(0xFFFFFFFF, 0xFFFFFFFF))),
              "图片尺寸太大（4294967295×4294967295），最多 1 亿像素：huge.png");
    EXPECT_EQ(fetchRefusal(*service, write("wide.png", png(4000, 100))),
              "这台电脑没法缩小图片，只能原样传长边不超过 2048、不超过 1 MiB 的图（这张 4000×100、64 字节）：wide.png");
    EXPECT_EQ(fetchRefusal(*service, write("noise.jpg", Bytes(100, 0x42))), "读不出这张图：noise.jpg");
    relayRefusal = RelayAPIError(429, "slow down");
    const std::string shot = write("shot.png", png(10, 10));
    EXPECT_EQ(fetchRefusal(*service, shot), "上传太频繁（Relay 限速每小时 120 次），请稍后再试");
    relayRefusal.reset();
    EXPECT_EQ(fetch(*service, shot).id.empty(), false);  // a relay failure is not remembered
    try {
        run(service->fetchFile(shot, UniqueFd()));
        ADD_FAILURE() << "fetched without a file";
    } catch (const ArtifactServiceError& error) {
        EXPECT_EQ(error.message, "文件已经不在了：shot.png");
    }
}

TEST_F(ArtifactServices, APhonesPicturesAreSavedInOrderAndRegistered) {
    std::vector<std::string> registered;
    std::map<std::string, std::pair<Bytes, std::string>> relay = {
        {"u1", {png(1, 1), "image/png"}}, {"u2", {png(2, 2), "image/png"}}, {"u3", {png(3, 3), "image/png"}}};
    AttachmentInbox::Dependencies d;
    d.root = folder.path() / "attachments";
    d.download = [&relay](std::string id) -> asio::awaitable<AttachmentInbox::Download> {
        return [](std::map<std::string, std::pair<Bytes, std::string>>* r,
                  std::string upload) -> asio::awaitable<AttachmentInbox::Download> {
            auto found = r->find(upload);
            if (found == r->end()) throw RelayAPIError(404, "图片已过期或不存在");
            co_return AttachmentInbox::Download{found->second.first, found->second.second};
        }(&relay, std::move(id));
    };
    d.registerUploaded = [&](const Bytes&, const MessageAttachment& a, const std::string& agent, Clock::time_point) {
        registered.push_back(a.artifactId + "@" + agent);
    };
    d.now = [this] { return now; };
    d.pool = pool;
    AttachmentInbox inbox(d);
    auto files = run(inbox.receiveAttachments(
        "cmd-1", {{"u1", "image/jpeg; q=1", 1}, {"u2", "application/x-unknown", 1}, {"u3", "", 1}}, "agent"));
    EXPECT_EQ(files, (ImageFiles{(d.root / "cmd-1/1.jpg").string(), (d.root / "cmd-1/2.png").string(),
                                 (d.root / "cmd-1/3.png").string()}));
    EXPECT_EQ(registered, (std::vector<std::string>{"u1@agent", "u2@agent", "u3@agent"}));

    auto refusal = [&](std::string id, std::vector<MessageAttachment> list) {
        try {
            run(inbox.receiveAttachments(std::move(id), std::move(list), "agent"));
        } catch (const AttachmentInboxError& error) {
            return std::string(error.what());
        }
        return std::string("(received)");
    };
    EXPECT_EQ(refusal(std::string(129, 'a'), {{"u1", "image/png", 1}}), "命令 id 不合法，无法接收图片");
    EXPECT_EQ(refusal(".hidden", {{"u1", "image/png", 1}}), "命令 id 不合法，无法接收图片");
    EXPECT_EQ(refusal("a/b", {{"u1", "image/png", 1}}), "命令 id 不合法，无法接收图片");
    EXPECT_EQ(refusal(std::string(128, 'a'), {}), "(received)");
    EXPECT_EQ(refusal("c", std::vector<MessageAttachment>(5, {"u1", "image/png", 1})), "一次最多发 4 张图");
    EXPECT_EQ(refusal("cmd-1", {{"u1", "image/png", 1}, {"gone", "image/png", 1}}), "图片下载失败：图片已过期或不存在");
    EXPECT_FALSE(std::filesystem::exists(d.root / "cmd-1")) << "no partial set is left";
    EXPECT_EQ(AttachmentInbox::fileExtension("image/heif"), std::nullopt);

    // The clean-up removes what is older than seven days.
    std::filesystem::create_directories(d.root / "old");
    std::filesystem::create_directories(d.root / "new");
    const auto setAge = [&](const std::string& name, std::chrono::hours age) {
        const auto when = Clock::to_time_t(now - age);
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, (d.root / name).c_str(), times, 0);
    };
    setAge("old", std::chrono::hours(24 * 8));
    setAge("new", std::chrono::hours(24 * 6));
    inbox.cleanUp();
    EXPECT_FALSE(std::filesystem::exists(d.root / "old"));
    EXPECT_TRUE(std::filesystem::exists(d.root / "new"));
}

// A download that waits for a reply that never comes, until it is cancelled.
asio::awaitable<AttachmentInbox::Download> stalledDownload(std::shared_ptr<Channel<int>> reply, int* cancelled) {
    try {
        co_await reply->receive();
    } catch (const boost::system::system_error&) {
        ++*cancelled;
        throw;
    }
    ++*cancelled;  // ended without a reply
    throw std::runtime_error("no reply");
}

asio::awaitable<AttachmentInbox::Download> failedDownload() {
    throw RelayAPIError(404, "图片已过期或不存在");
    co_return AttachmentInbox::Download{};
}

TEST_F(ArtifactServices, OneFailedPictureCancelsTheOtherDownloads) {
    std::vector<std::shared_ptr<Channel<int>>> replies;  // one each: a channel has one receiver
    int cancelled = 0;
    AttachmentInbox::Dependencies d;
    d.root = folder.path() / "attachments";
    d.download = [&replies, &cancelled](std::string id) -> asio::awaitable<AttachmentInbox::Download> {
        if (id == "gone") return failedDownload();
        return stalledDownload(replies.emplace_back(std::make_shared<Channel<int>>()), &cancelled);
    };
    d.now = [this] { return now; };
    d.pool = pool;
    AttachmentInbox inbox(d);
    std::filesystem::create_directories(d.root / "cmd-2");
    std::string failure;
    try {
        run(inbox.receiveAttachments("cmd-2", {{"u1", "image/png", 1}, {"gone", "image/png", 1}, {"u3", "image/png", 1}},
                                     "agent"));
    } catch (const AttachmentInboxError& error) {
        failure = error.what();
    }
    EXPECT_EQ(failure, "图片下载失败：图片已过期或不存在");
    EXPECT_EQ(cancelled, 2);  // both ended before the call did
    EXPECT_FALSE(std::filesystem::exists(d.root / "cmd-2"));
}

TEST_F(ArtifactServices, TranscriptImagesGetStableIdsAndUploadOnce) {
    const auto index = folder.path() / "data/attachment-index.json";
    auto make = [&] { return MessageAttachmentUploader::make({index, uploader(), [this] { return now; }, pool}); };
    auto service = make();
    const auto keyFile = folder.path() / "data/attachment-id-key";
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    const std::string shot = write("shot.png", png(20, 10));
    TranscriptEntry entry;
    entry.message.id = "m1";
    entry.images = {ImageSource::file(shot), ImageSource::data(png(20, 10), "image/png"), ImageSource::file(shot)};
    auto first = run(service->resolveAttachments({entry}, "claude"));
    EXPECT_EQ(first.pending, std::vector<bool>{true});
    run(service->uploadPendingAttachments());
    ASSERT_EQ(uploads.size(), 1u) << "one picture, whichever way it came";
    auto second = run(service->resolveAttachments({entry}, "claude"));
    EXPECT_EQ(second.pending, std::vector<bool>{false});
    ASSERT_TRUE(second.messages[0].attachments);
    EXPECT_EQ(*second.messages[0].attachments, (std::vector<MessageAttachment>{{uploads[0].first, "image/png", 64, 20, 10}}));
    EXPECT_EQ(run(service->resolveAttachments({entry}, "codex")).pending, std::vector<bool>{true});

    // After a restart with the key intact the picture resolves at once.
    service = make();
    EXPECT_EQ(run(service->resolveAttachments({entry}, "claude")).pending, std::vector<bool>{false});
    // A picture the phone sent resolves to the phone's own upload.
    service->registerUploaded(png(30, 30), {"phone-upload", "image/png", 64, 30, 30}, "claude", now + std::chrono::hours(48));
    TranscriptEntry phone;
    phone.images = {ImageSource::data(png(30, 30), "image/png")};
    auto resolved = run(service->resolveAttachments({phone}, "claude"));
    EXPECT_EQ((*resolved.messages[0].attachments)[0].artifactId, "phone-upload");
    // A picture this host cannot pass on is not queued again.
    TranscriptEntry wide;
    wide.images = {ImageSource::data(png(5000, 10), "image/png")};
    run(service->resolveAttachments({wide}, "claude"));
    run(service->uploadPendingAttachments());
    EXPECT_EQ(run(service->resolveAttachments({wide}, "claude")).pending, std::vector<bool>{false});
    EXPECT_EQ(uploads.size(), 1u);
}

}  // namespace
}  // namespace wendro
