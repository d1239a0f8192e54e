#include "WendroAgentCore/Workspace/WorkspaceUploads.hpp"

#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFailureOf.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;
namespace fs = std::filesystem;

using testsupport::failureOf;

std::size_t temporaries(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        n += entry.path().filename().string().starts_with(".wendro-upload-");
    return n;
}

TEST(WorkspaceUploads, LimitsOnCountSizeAndNames) {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder{"wendro-uploads"};
    auto uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock);
    EXPECT_NO_THROW(uploads->begin(folder.str(), "big", 2'147'483'648));
    EXPECT_EQ(failureOf([&] { uploads->begin(folder.str(), "big", 2'147'483'649); }), WorkspaceFailure(Code::tooLarge));
    EXPECT_EQ(failureOf([&] { uploads->begin(folder.str(), "neg", -1); }), WorkspaceFailure(Code::tooLarge));
    for (std::string name : std::vector<std::string>{"", ".", "..", "a/b", std::string(256, 'n'), std::string("a\0b", 3)})
        EXPECT_EQ(failureOf([&] { uploads->begin(folder.str(), name, 1); }), WorkspaceFailure(Code::invalid));
    EXPECT_EQ(failureOf([&] { uploads->begin("relative", "x", 1); }).code, Code::invalid);
    EXPECT_EQ(failureOf([&] { uploads->begin(folder.str() + "/missing", "x", 1); }).code, Code::notFound);

    std::vector<std::string> ids{uploads->begin(folder.str(), "zero", 0)};
    while (uploads->count() < WorkspaceUploads::maxUploads) ids.push_back(uploads->begin(folder.str(), "f", 1));
    EXPECT_EQ(failureOf([&] { uploads->begin(folder.str(), "f", 1); }), WorkspaceFailure(Code::failed, "too many uploads"));
    EXPECT_EQ(uploads->commit(ids[0]), (folder / "zero").string());  // nothing to send
    EXPECT_NO_THROW(uploads->begin(folder.str(), "f", 1));
    uploads->cancelAll();

    // A chunk of exactly 4 MiB is taken; one byte more is not.
    const std::string id = uploads->begin(folder.str(), "four", 5'000'000);
    Bytes chunk(WorkspaceUploads::maxChunk, 7);
    chunk.push_back(7);
    EXPECT_EQ(failureOf([&] { uploads->chunk(id, 0, chunk); }), WorkspaceFailure(Code::tooLarge));
    chunk.pop_back();
    EXPECT_EQ(uploads->chunk(id, 0, chunk), 4'194'304);
    EXPECT_EQ(failureOf([&] { uploads->chunk(id, -1, {}); }), WorkspaceFailure(Code::invalid, "negative offset"));

    uploads->cancelAll();
    EXPECT_EQ(failureOf([&] { uploads->chunk(id, 4'194'304, chunk); }), WorkspaceFailure(Code::uploadGone));
    EXPECT_TRUE(testsupport::runUntil(io, [&] { return temporaries(folder.path()) == 0; }));
}

TEST(WorkspaceUploads, IdleUploadsAreSweptWithTheirTemporaryFiles) {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder{"wendro-uploads"};
    auto uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock, 60s);
    const std::string id = uploads->begin(folder.str(), "slow.txt", 4);
    EXPECT_EQ(uploads->chunk(id, 0, asBytes("ab")), 2);
    EXPECT_EQ(temporaries(folder.path()), 1u);
    testsupport::settle(io);
    for (int i = 0; i < 10; ++i) {
        clock.advance(60s);
        testsupport::settle(io);
    }
    EXPECT_EQ(uploads->count(), 1u);  // ten minutes idle is not yet past the limit
    clock.advance(60s);
    testsupport::settle(io);
    EXPECT_EQ(uploads->count(), 0u);
    EXPECT_EQ(temporaries(folder.path()), 0u);
    EXPECT_EQ(failureOf([&] { uploads->chunk(id, 2, asBytes("cd")); }), WorkspaceFailure(Code::uploadGone));
    EXPECT_EQ(clock.sleeperCount(), 0u);  // no sweep while nothing is uploaded
}

TEST(WorkspaceUploads, CandidateNamesKeepTheExtensionAndFit) {
    EXPECT_EQ(WorkspaceUploads::candidateName("report.pdf", 1), "report.pdf");
    EXPECT_EQ(WorkspaceUploads::candidateName("report.pdf", 2), "report 2.pdf");
    EXPECT_EQ(WorkspaceUploads::candidateName("Makefile", 2), "Makefile 2");
    EXPECT_EQ(WorkspaceUploads::candidateName(".profile", 3), ".profile 3");
    const std::string longName = std::string(251, 's') + ".txt";
    const std::string second = WorkspaceUploads::candidateName(longName, 2);
    EXPECT_EQ(second.size(), 255u);
    EXPECT_TRUE(second.ends_with("s 2.txt"));
    // Whole characters go: a two-byte letter is never cut in half.
    std::string wide;
    for (int i = 0; i < 125; ++i) wide += "é";
    const std::string cut = WorkspaceUploads::candidateName(wide + ".txt", 2);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut, std::string(wide, 0, 248) + " 2.txt");
}

}  // namespace
}  // namespace wendro
