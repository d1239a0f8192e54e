#include "WendroConnectors/Dsh/DshSessionLog.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectors/Dsh/DshTestSupport.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wendro {
namespace {

using testsupport::writeFile;
using testsupport::TempFolder;

std::string header(std::string_view id) { return R"({"type":"session","id":")" + std::string(id) + R"(","cwd":"/p"})"; }
std::string event(int seq, std::string_view type = "turn/start") {
    return R"({"type":")" + std::string(type) + R"(","seq":)" + std::to_string(seq) + "}";
}

std::vector<std::int64_t> seqs(const DshSessionLog& log) {
    std::vector<std::int64_t> out;
    for (const auto& e : log.events) out.push_back(e.seq);
    return out;
}

TEST(DshSessionFiles, GenerationsAndTheCurrentLog) {
    using G = DshSessionFiles::Generation;
    EXPECT_EQ(DshSessionFiles::generation("session.jsonl"), (G{0, false, "session.jsonl"}));
    EXPECT_EQ(DshSessionFiles::generation("session.v12.jsonl.zstd"), (G{12, true, "session.v12.jsonl.zstd"}));
    for (std::string_view no : {"session.v0.jsonl", "session.vx.jsonl", "session.v.jsonl", "session.json", "other.jsonl",
                                "session.v1.jsonl.gz", "session.2.jsonl", "session.v-1.jsonl"}) {
        EXPECT_FALSE(DshSessionFiles::generation(no)) << no;
    }
    TempFolder folder("dsh-log");
    EXPECT_FALSE(DshSessionFiles::logFile((folder / "missing").string()));
    writeFile(folder / "session.v0.jsonl", "");
    writeFile(folder / "notes.json", "");
    EXPECT_FALSE(DshSessionFiles::logFile(folder.str()));
    writeFile(folder / "session.jsonl", "");
    writeFile(folder / "session.v2.jsonl", "");
    writeFile(folder / "session.v2.jsonl.zstd", "");
    EXPECT_EQ(DshSessionFiles::logFile(folder.str()), (folder / "session.v2.jsonl.zstd").string());
    writeFile(folder / "session.v3.jsonl", "");
    EXPECT_EQ(DshSessionFiles::logFile(folder.str()), (folder / "session.v3.jsonl").string());
}

TEST(DshTranscriptDecoder, PlainLogsAreReadFromHeadAndTail) {
    TempFolder folder("dsh-log");
    const auto path = (folder / "session.jsonl").string();
    writeFile(path, header("s1") + "\n" + event(1) + "\n\nnot json\n" + event(2, "session") + "\n" +
                        event(3, "assistant/message") + "\n");
    auto log = DshTranscriptDecoder::readPlain(path, 1 << 20);
    EXPECT_EQ(log.header->id, "s1");
    EXPECT_EQ(seqs(log), (std::vector<std::int64_t>{1, 3})) << "the header line is no event";
    EXPECT_FALSE(log.truncated);

    log = DshTranscriptDecoder::readPlain(path, 0);
    EXPECT_EQ(log.header->id, "s1");
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(log.truncated);
    writeFile(folder / "empty.jsonl", "");
    EXPECT_FALSE(DshTranscriptDecoder::readPlain((folder / "empty.jsonl").string(), 0).truncated);

    try {
        DshTranscriptDecoder::readPlain((folder / "missing.jsonl").string(), 10);
        FAIL();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "读不到会话记录文件");
    }

    writeFile(folder / "long.jsonl", R"({"id":"s1","pad":")" + std::string(70'000, 'x') + "\"}\n" + event(1) + "\n");
    log = DshTranscriptDecoder::readPlain((folder / "long.jsonl").string(), 1 << 20);
    EXPECT_FALSE(log.header) << "a header line beyond the head chunk is not read";
    EXPECT_EQ(seqs(log), std::vector<std::int64_t>{1});
}

TEST(DshTranscriptDecoder, ATailStartingInsideALineDropsThatLine) {
    TempFolder folder("dsh-log");
    const std::string last = event(98) + "\n" + event(99) + "\n";
    // 10,000 bytes whose last 100 begin at `lineStart` - the start of the line of event 97 - or after it.
    const auto build = [&](std::size_t lineStart) {
        std::string text = header("s1") + "\n";
        text += std::string(lineStart - text.size() - 1, ' ') + "\n";
        const std::string open = R"({"type":"x","seq":97,"p":")";
        const std::size_t lineLength = 10'000 - lineStart - last.size();
        text += open + std::string(lineLength - open.size() - 3, 'y') + "\"}\n" + last;
        return text;
    };
    std::string text = build(9'880);
    ASSERT_EQ(text.size(), 10'000u);
    ASSERT_NE(text[9'899], '\n');
    writeFile(folder / "cut.jsonl", text);
    auto log = DshTranscriptDecoder::readPlain((folder / "cut.jsonl").string(), 100);
    EXPECT_TRUE(log.truncated);
    EXPECT_EQ(seqs(log), (std::vector<std::int64_t>{98, 99}));
    EXPECT_EQ(log.header->id, "s1");

    text = build(9'900);
    ASSERT_EQ(text.size(), 10'000u);
    ASSERT_EQ(text[9'899], '\n');
    writeFile(folder / "whole.jsonl", text);
    log = DshTranscriptDecoder::readPlain((folder / "whole.jsonl").string(), 100);
    EXPECT_EQ(seqs(log), (std::vector<std::int64_t>{97, 98, 99})) << "the tail begins at a line";
}

// Compresses `frames` (one zstd frame each) into `path` with the agents' node, optionally cut.
void writeCompressed(const std::filesystem::path& path, const std::vector<std::string>& frames, std::size_t cutLastBy = 0) {
    TempFolder scratch("dsh-zstd");
    std::string script =
        "const fs=require('fs'),z=require('zlib');const parts=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
        "let b=Buffer.concat(parts.map(p=>z.zstdCompressSync(Buffer.from(p))));"
        "b=b.subarray(0,b.length-Number(process.argv[3]));fs.writeFileSync(process.argv[2],b);";
    nlohmann::json list = frames;
    writeFile(scratch / "frames.json", list.dump());
    SpawnOptions options;
    options.executable = dshtest::agentsNode;
    options.arguments = {"-e", script, "--", (scratch / "frames.json").string(), path.string(), std::to_string(cutLastBy)};
    ASSERT_TRUE(PlatformProcess::spawn(options).wait().success()) << "the agents' node (tests/agents) is needed";
}

class DshCompressedLog : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    DshTranscriptDecoder decoder{dshtest::agentsNode, DshTranscriptDecoder::defaultRunner(pool)};
    TempFolder folder{"dsh-log"};

    DshSessionLog read(const std::filesystem::path& path, std::int64_t maxBytes, const DshTranscriptDecoder& with) {
        return testsupport::runAwaitable(io, with.read(path.string(), maxBytes));
    }
    DshSessionLog read(const std::filesystem::path& path, std::int64_t maxBytes) { return read(path, maxBytes, decoder); }
    std::string failure(const std::filesystem::path& path, const DshTranscriptDecoder& with) {
        try {
            read(path, 100, with);
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return "no error";
    }
};

TEST_F(DshCompressedLog, FramesFromTheEndCoverTheTail) {
    const auto path = folder / "session.jsonl.zstd";
    const std::string frame1 = header("s1") + "\n" + event(1) + "\n" + event(2);  // ends inside a line
    const std::string frame2 = "0000,\"x\":1}\n" + event(3) + "\n";
    const std::string frame3 = event(4) + "\n" + event(5) + "\n";
    writeCompressed(path, {frame1, frame2, frame3});
    auto log = read(path, 0);
    EXPECT_EQ(log.header->id, "s1");
    EXPECT_FALSE(log.truncated) << "tail 0 takes every frame";
    EXPECT_EQ(seqs(log), (std::vector<std::int64_t>{1, 3, 4, 5}));

    log = read(path, static_cast<std::int64_t>(frame3.size()));
    EXPECT_TRUE(log.truncated);
    EXPECT_EQ(log.header->id, "s1");
    EXPECT_EQ(seqs(log), (std::vector<std::int64_t>{4, 5}));

    log = read(path, static_cast<std::int64_t>(frame3.size() + 1));
    EXPECT_EQ(seqs(log), (std::vector<std::int64_t>{3, 4, 5})) << "frame 2 begins inside a line of frame 1";
}

TEST_F(DshCompressedLog, AnIncompleteLastFrameAndEmptyLogs) {
    const auto cut = folder / "cut.jsonl.zstd";
    writeCompressed(cut, {header("s1") + "\n" + event(1) + "\n", event(2) + "\n"}, 3);
    auto log = read(cut, 1 << 20);
    EXPECT_EQ(seqs(log), std::vector<std::int64_t>{1});

    const auto empty = folder / "empty.jsonl.zstd";
    writeFile(empty, "");
    log = read(empty, 1 << 20);
    EXPECT_FALSE(log.header);
    EXPECT_TRUE(log.events.empty());
    EXPECT_FALSE(log.truncated);

    writeFile(folder / "bad.jsonl.zstd", "not zstd at all");
    EXPECT_EQ(failure(folder / "bad.jsonl.zstd", decoder), "解不开 DeepSeek Harness 的会话记录");
    EXPECT_EQ(failure(cut, DshTranscriptDecoder{std::nullopt, decoder.runner}),
              "没找到能解 DeepSeek Harness 会话记录的 node（需要 22.15 以上）");
    EXPECT_EQ(failure(cut, DshTranscriptDecoder{"/nonexistent/node", decoder.runner}).rfind("起不了 node：", 0), 0u);
}

TEST_F(DshCompressedLog, RunnerFailures) {
    dshtest::writeScript(folder / "slow", "exec sleep 30");
    dshtest::writeScript(folder / "garbage", "echo '[1]'");
    writeFile(folder / "x.jsonl.zstd", "");
    EXPECT_EQ(failure(folder / "x.jsonl.zstd", DshTranscriptDecoder{(folder / "garbage").string(), decoder.runner}),
              "解不开 DeepSeek Harness 的会话记录");
    auto quick = [runner = decoder.runner](std::string e, std::vector<std::string> a, double) { return runner(e, a, 0.3); };
    EXPECT_EQ(failure(folder / "x.jsonl.zstd", DshTranscriptDecoder{(folder / "slow").string(), quick}), "解会话记录超时");
}

TEST_F(DshCompressedLog, HeadersOfManyLogsInOneRun) {
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back((folder / ("p" + std::to_string(i) + ".jsonl")).string());
        writeFile(paths.back(), header("plain" + std::to_string(i)) + "\n" + event(1) + "\n");
    }
    for (int i = 0; i < 2; ++i) {
        paths.push_back((folder / ("z" + std::to_string(i) + ".jsonl.zstd")).string());
        writeCompressed(paths.back(), {header("zipped" + std::to_string(i)) + "\n" + event(1) + "\n"});
    }
    paths.push_back((folder / "broken.jsonl.zstd").string());
    writeFile(paths.back(), "garbage");
    paths.push_back((folder / "missing.jsonl").string());
    int runs = 0;
    DshTranscriptDecoder counting{decoder.node, [&](std::string e, std::vector<std::string> a, double t) {
                                      ++runs;
                                      return decoder.runner(std::move(e), std::move(a), t);
                                  }};
    auto found = testsupport::runAwaitable(io, counting.headers(paths));
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found.at(paths[0]).id, "plain0");
    EXPECT_EQ(found.at(paths[4]).id, "zipped1");

    found = testsupport::runAwaitable(io, DshTranscriptDecoder{std::nullopt, decoder.runner}.headers(paths));
    EXPECT_EQ(found.size(), 3u) << "without node only the plain logs";
}

}  // namespace
}  // namespace wendro
