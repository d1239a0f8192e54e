#include "WendroTools/ToolsEnvironment.hpp"

#include "WendroConnectorKit/AgentEnvironment/ContextPipe.hpp"
#include "WendroTools/ToolsError.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

ToolsError environmentError(const ToolsVariables& variables) {
    try {
        ToolsEnvironment::fromEnvironment(variables);
    } catch (const ToolsError& error) {
        return error;
    }
    ADD_FAILURE() << "accepted";
    return ToolsError::timedOut();
}

TEST(ToolsEnvironment, VariablesAreTrimmedAndOnlyLoopbackURLsCarryTheToken) {
    auto ok = ToolsEnvironment::fromEnvironment(
        {{"WENDRO_TOOLS_URL", "  HTTP://127.0.0.1:4711/ "}, {"WENDRO_TASK_TOKEN", " tok "}, {"WENDRO_CLI", "   "}});
    EXPECT_EQ(ok.toolsURL.text, "HTTP://127.0.0.1:4711/");
    EXPECT_EQ(ok.taskToken, "tok");
    EXPECT_EQ(ok.cliPath, std::nullopt);
    EXPECT_EQ(
        ToolsEnvironment::fromEnvironment({{"WENDRO_TOOLS_URL", "http://[::1]:1"}, {"WENDRO_TASK_TOKEN", "t"}}).toolsURL.host,
        "::1");

    EXPECT_EQ(environmentError({{"WENDRO_TASK_TOKEN", "t"}}), ToolsError::missingEnvironment());
    EXPECT_EQ(environmentError({{"WENDRO_TOOLS_URL", "http://127.0.0.1:1"}, {"WENDRO_TASK_TOKEN", "  "}}),
              ToolsError::missingEnvironment());
    for (const std::string url : {"ftp://127.0.0.1:1", "http://", "not a url", "http://example.com:80", "http://192.168.1.2:80",
                                  "http://localhost:80"}) {
        auto error = environmentError({{"WENDRO_TOOLS_URL", url}, {"WENDRO_TASK_TOKEN", "t"}});
        EXPECT_EQ(error, ToolsError::invalidToolsURL(url)) << url;
        EXPECT_EQ(error.exitCode(), 2);
    }
    EXPECT_EQ(environmentError({{"WENDRO_TOOLS_URL", "http://example.com"}, {"WENDRO_TASK_TOKEN", "t"}}).message(),
              "WENDRO_TOOLS_URL 不是有效的 http 地址：http://example.com");
}

TEST(LocalContext, PathsBecomeAbsoluteAndNormal) {
    LocalContext local{"/work/dir", "/home/me", std::nullopt};
    EXPECT_EQ(local.resolve("~"), "/home/me");
    EXPECT_EQ(local.resolve("~/a/../b"), "/home/me/b");
    EXPECT_EQ(local.resolve("a/./b//c/"), "/work/dir/a/b/c");
    EXPECT_EQ(local.resolve("/../.."), "/");
    EXPECT_EQ(local.resolve("~x"), "/work/dir/~x");
    EXPECT_EQ(LocalContext::normalize("/"), "/");
}

struct ContextPipeTest : ::testing::Test {
    boost::asio::io_context io;
    testsupport::TempFolder folder{"wendro-pipe"};
    std::string fifo = folder.str() + "/context";
    void SetUp() override {
        ASSERT_EQ(::chmod(folder.str().c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    // Whether a descriptor of this process (the reader's) has the FIFO open.
    bool readerHasIt() const {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(it->path(), gone) == fifo) return true;
        }
        return false;
    }
    // A writer that opens the FIFO once the reader has it open and has found no writer a few times,
    // then writes `text` in one write. The reader's tries go by its own timer, which shows nothing
    // outside: that pause is the one wait left, a few of its intervals long.
    std::thread lateWriter(std::string text) {
        return std::thread([this, path = fifo, text] {
            if (!testsupport::waitUntil([this] { return readerHasIt(); })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * ContextPipe::pauseMilliseconds));
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) return;
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        });
    }
    // `text` already waiting in the FIFO when the reader opens it: this end is open for reading
    // too, so the write needs no reader yet (a writer thread could come before the reader and
    // find none). Close it after the read.
    int waiting(const std::string& text) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return fd;
    }
    std::optional<ToolsVariables> read() {
        try {
            return testsupport::runAwaitable(io, ToolsEnvironment::readContextPipe(fifo));
        } catch (const ToolsError& error) {
            EXPECT_EQ(error, ToolsError::missingEnvironment());
            return std::nullopt;
        }
    }
};

TEST_F(ContextPipeTest, ALateWriterIsReadAndOnlyTheContextKeysKept) {
    auto late = lateWriter(R"({"WENDRO_TOOLS_URL":"http://127.0.0.1:9","WENDRO_TASK_TOKEN":"t","OTHER":"x"})"
                           "\nrest");
    auto pairs = read();
    late.join();
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (ToolsVariables{{"WENDRO_TASK_TOKEN", "t"}, {"WENDRO_TOOLS_URL", "http://127.0.0.1:9"}}));
}

TEST_F(ContextPipeTest, RecordsAndPipesThatAreNotPrivateOrWholeAreRefused) {
    for (const std::string& text : {std::string(R"({"WENDRO_TASK_TOKEN":5})"
                                                "\n"),
                                    std::string(5000, 'x') + "\n", std::string(R"({"WENDRO_TASK_TOKEN":"t"})")}) {
        const int fd = waiting(text);
        EXPECT_FALSE(read()) << text.substr(0, 40);
        ::close(fd);
    }
    ASSERT_EQ(::chmod(folder.str().c_str(), 0755), 0);
    const int fd = waiting("{}\n");
    EXPECT_FALSE(read());
    ::close(fd);
    ASSERT_EQ(::chmod(folder.str().c_str(), 0700), 0);
    const std::string plain = folder.str() + "/plain";
    ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_THROW(testsupport::runAwaitable(io, ToolsEnvironment::readContextPipe(plain)), ToolsError);
}

}  // namespace
}  // namespace wendro
