#include "WendroAgentCore/Relay/RelayAnswerStore.hpp"

#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace wendro {
namespace {

using testsupport::runAwaitable;

CommandResult answer(const std::string& id, std::string error = "no such task") {
    return CommandResult{.commandId = id, .ok = false, .error = std::move(error), .finishedAt = "2026-12-31T07:00:00.125Z"};
}

std::vector<std::string> idsOf(const RelayAnswerStore& store) {
    std::vector<std::string> ids;
    for (const auto& kept : store.kept()) ids.push_back(kept.result.commandId);
    return ids;
}

// A later answer of a command replaces the earlier one and counts as the newest; beyond the
// capacity the oldest goes. In the file (private) they come back whole, from an earlier run; a
// damaged line costs only itself, and with nothing kept there is no file.
TEST(RelayAnswerStore, KeepsTheNewestAnswersWholeAcrossARestart) {
    asio::io_context io;
    testsupport::TempFolder folder("wendro-answers");
    const auto file = folder.path() / "relay-answers.jsonl";
    {
        RelayAnswerStore store(file);
        for (std::size_t i = 0; i < RelayAnswerStore::capacity + 1; ++i) store.keep(answer("a" + std::to_string(i)));
        store.keep(answer("a1", "changed"));
        store.forget("a2");
        runAwaitable(io, store.save());
    }
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    testsupport::writeFile(file, "not json\n" + testsupport::readFile(file));

    RelayAnswerStore store(file);
    const auto kept = store.kept();
    ASSERT_EQ(kept.size(), RelayAnswerStore::capacity - 1);
    EXPECT_EQ(kept.front().result.commandId, "a3");  // a0 went for the capacity, a2 was forgotten
    EXPECT_EQ(kept.back().result, answer("a1", "changed"));
    EXPECT_TRUE(kept.back().earlier);

    for (const auto& id : idsOf(store)) store.forget(id);
    runAwaitable(io, store.save());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// An answer added before it goes is in the file at once, as it was, and a later line of its id
// wins over an earlier one; after a torn last line (a kill mid-write) it starts a line of its own.
TEST(RelayAnswerStore, AnAnswerAddedBeforeItGoesIsInTheFileAtOnce) {
    asio::io_context io;
    testsupport::TempFolder folder("wendro-answers");
    const auto file = folder.path() / "relay-answers.jsonl";
    testsupport::writeFile(file, RelayAnswerStore::encode({answer("whole"), answer("again")}) + R"({"commandId":"to)");
    RelayAnswerStore store(file);
    runAwaitable(io, store.keepBeforeSending(answer("new")));
    runAwaitable(io, store.keepBeforeSending(answer("again", "changed")));
    EXPECT_FALSE(store.kept().back().sent);

    const auto kept = RelayAnswerStore(file).kept();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].result, answer("whole"));
    EXPECT_EQ(kept[1].result, answer("new"));
    EXPECT_EQ(kept[2].result, answer("again", "changed"));
}

}  // namespace
}  // namespace wendro
