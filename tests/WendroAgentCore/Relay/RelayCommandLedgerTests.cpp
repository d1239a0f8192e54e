#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testsupport::TempFolder;

unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

const Clock::WallTime t0 = Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 21));

TEST(RelayCommandLedger, RemembersEachIdUntilItExpires) {
    RelayCommandLedger ledger;
    EXPECT_TRUE(ledger.remember("a", t0 + 600s, t0));
    EXPECT_FALSE(ledger.remember("a", t0 + 900s, t0 + 599s));
    EXPECT_TRUE(ledger.contains("a", t0 + 600s));
    EXPECT_FALSE(ledger.contains("a", t0 + 601s));
    EXPECT_TRUE(ledger.remember("a", t0 + 1201s, t0 + 601s));  // expired: a new command may use it
}

TEST(RelayCommandLedger, BeyondCapacityTheSoonestToExpireGo) {
    RelayCommandLedger ledger;
    for (std::size_t i = 0; i <= RelayCommandLedger::capacity; ++i)
        ledger.remember("id-" + std::to_string(i), t0 + std::chrono::seconds(i + 1), t0);
    EXPECT_EQ(ledger.entries().size(), RelayCommandLedger::capacity);
    EXPECT_FALSE(ledger.contains("id-0", t0));
    EXPECT_TRUE(ledger.contains("id-" + std::to_string(RelayCommandLedger::capacity), t0));
}

TEST(RelayCommandLedger, TheFileCarriesTheIdsToTheNextLedger) {
    TempFolder folder;
    const auto file = folder / "wendro/relay-commands.json";
    {
        boost::asio::io_context io;  // outlives the ledger, whose writer thread still holds its executor
        RelayCommandLedger ledger(file);
        ledger.remember("a", t0 + 600s, t0);
        ledger.remember("b/\"c\"", t0 + 700s, t0);
        testsupport::runAwaitable(io, ledger.save());
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder / "wendro"), 0700u);
    RelayCommandLedger next(file);
    EXPECT_TRUE(next.contains("a", t0 + 1s));
    EXPECT_TRUE(next.contains("b/\"c\"", t0 + 650s));
    EXPECT_FALSE(next.remember("a", t0 + 600s, t0 + 2s));

    // A damaged file is an empty ledger, not a failure.
    writeText(file, "{not json");
    EXPECT_TRUE(RelayCommandLedger(file).entries().empty());
    writeText(file, R"({"a": "soon", "b": 1766275200000})");
    EXPECT_EQ(RelayCommandLedger(file).entries().size(), 1u);
}

}  // namespace
}  // namespace wendro
