#include "WendroConnectors/Claude/StreamJSONReader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

using namespace wendro;

namespace {

struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::optional<StreamJSONReader::Result> result;
    int finishes = 0;
    void add(std::string s) {
        std::lock_guard lock(m);
        log.push_back(std::move(s));
        cv.notify_all();
    }
    bool waitFinished() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return finishes > 0; });
    }
};

// Notes each report in the order it came.
struct Recorder final : StreamJSONReader::Listener {
    explicit Recorder(Events& events) : e(events) {}
    void sessionStarted(const std::string& id) override { e.add("session " + id); }
    void controlLine(const std::string& line, const std::optional<std::string>& s) override {
        e.add("control " + line + " @" + s.value_or("-"));
    }
    void resultSeen() override { e.add("result"); }
    void overlongLine(std::size_t n, const std::string& head) override {
        e.add("overlong " + std::to_string(n) + " " + head.substr(0, 24) + " " + std::to_string(head.size()));
    }
    void finished(const StreamJSONReader::Result& r) override {
        std::lock_guard lock(e.m);
        e.result = r;
        ++e.finishes;
        e.cv.notify_all();
    }
    Events& e;
};

std::shared_ptr<StreamJSONReader> wire(std::shared_ptr<FileHandle> handle, Events& e) {
    auto reader = StreamJSONReader::create(std::move(handle));
    reader->setListener(std::make_shared<Recorder>(e));
    return reader;
}

}  // namespace

TEST(StreamJSONReader, ReportsSessionControlsAndResultsInOrder) {
    Events e;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto reader = wire(FileHandle::adopt(fds[0]), e);
    reader->start();
    std::string script =
        R"({"type":"system","subtype":"init","session_id":"s-1"})"
        "\n"
        R"({"type":"system","subtype":"init","session_id":"s-2"})"
        "\n"
        R"({"type":"assistant","message":{"content":[{"type":"text","text":" hi "},{"type":"tool_use","id":"t"}]}})"
        "\n"
        R"({"type":"assistant","message":{"content":"   "}})"
        "\n"
        "not json\n[1]\n{\"no\":\"type\"}\n{\"type\":\"other\"}\n\n"
        R"({"type":"control_request","request_id":"r1"})"
        "\n"
        R"({"type":"result","subtype":"success","result":"done"})"
        "\n"
        R"({"type":"result","subtype":"error_max_turns"})"
        "\n"
        R"({"type":"result","is_error":true,"result":"bad thing"})";  // no line feed yet
    ASSERT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ASSERT_EQ(::write(fds[1], "\n{\"type\":\"assistant\",\"content\":\"tail\"}", 38), 38);  // unterminated: ignored
    ::close(fds[1]);
    ASSERT_TRUE(e.waitFinished());
    reader->finish();
    std::lock_guard lock(e.m);
    EXPECT_EQ(e.finishes, 1);
    EXPECT_EQ(*e.result, (StreamJSONReader::Result{"s-1", "bad thing", true, "bad thing"}));
    std::vector<std::string> expected{"session s-1", "control {\"type\":\"control_request\",\"request_id\":\"r1\"} @s-1",
                                      "result"};
    // The result line after the split arrives in a later batch: one more "result" at most.
    ASSERT_GE(e.log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(e.log.begin(), e.log.begin() + 3), expected);
    for (std::size_t i = 3; i < e.log.size(); ++i) EXPECT_EQ(e.log[i], "result");
}

TEST(StreamJSONReader, BatchesAndTextRules) {
    Events e;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto reader = wire(FileHandle::adopt(fds[0]), e);
    reader->intake(R"({"type":"result"})"
                   "\n"
                   R"({"type":"result"})"
                   "\n");
    EXPECT_EQ(e.log, std::vector<std::string>{"result"});  // once per batch
    reader->intake(R"({"type":"assistant","message":{"content":[{"text":"a"},{"text":"b"}]}})"
                   "\n");
    reader->intake(R"({"type":"assistant","content":"  c  ")");
    reader->intake("}\n");
    reader->finish();
    EXPECT_EQ(*e.result, (StreamJSONReader::Result{std::nullopt, "c", false, std::nullopt}));
    ::close(fds[1]);

    Events none;
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    auto empty = wire(FileHandle::adopt(other[0]), none);
    ::close(other[1]);
    empty->start();
    ASSERT_TRUE(none.waitFinished());
    EXPECT_TRUE(none.result->failed);  // no result line at all
}

TEST(StreamJSONReader, LargeLinesAreKeptAndOverlongOnesReported) {
    Events e;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto reader = wire(FileHandle::adopt(fds[0]), e);
    // A 2 MiB permission request is delivered whole.
    std::string big = R"({"type":"control_request","request":{"input":")" + std::string(2 << 20, 'x') + "\"}}";
    for (std::size_t i = 0; i < big.size(); i += 65536) reader->intake(std::string_view(big).substr(i, 65536));
    reader->intake("\n");
    ASSERT_EQ(e.log.size(), 1u);
    EXPECT_EQ(e.log[0].size(), std::string("control ").size() + big.size() + 3);
    // Past the cap the line is reported once with its first bytes (where a request id is) and
    // skipped to its line feed; the next line still counts.
    std::string chunk(1 << 20, 'y');
    reader->intake(R"({"request_id":"r9",)");
    for (int i = 0; i < 17; ++i) reader->intake(chunk);
    reader->intake(
        "yy\n"
        R"({"type":"result","result":"ok"})"
        "\n");
    ASSERT_EQ(e.log.size(), 3u);
    EXPECT_EQ(e.log[1], "overlong " + std::to_string(17 * (1 << 20) + 21) + R"( {"request_id":"r9",yyyyy )" +
                            std::to_string(StreamJSONReader::overlongHeadBytes));
    EXPECT_EQ(e.log[2], "result");
    reader->finish();
    EXPECT_FALSE(e.result->failed);
    ::close(fds[1]);
}
