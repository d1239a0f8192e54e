#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/Files.hpp"
#include "Support/OwnFileSystem.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>
#include <signal.h>
#include <sys/stat.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testsupport::OwnMount;
using testsupport::TempFolder;

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;

const Clock::WallTime t0 = Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 21));
const Clock::SteadyTime s0 = Clock::SteadyTime(std::chrono::hours(1000));

// `since` after t0 on both clocks.
RelayCommandLedger::Instant at(Clock::Duration since) { return {t0 + since, s0 + since}; }

// An id goes once its wall expiry has passed and the steady time it is kept at least has too,
// whichever comes last: a wall clock stepped forward and back again lets none go early.
TEST(RelayCommandLedger, RemembersEachIdUntilItExpires) {
    constexpr auto keep = RelayCommandLedger::steadyKeep;
    RelayCommandLedger ledger;
    EXPECT_TRUE(ledger.remember("a", t0 + 600s, at(0s)));
    EXPECT_FALSE(ledger.remember("a", t0 + 900s, at(599s)));
    EXPECT_TRUE(ledger.contains("a", at(keep)));
    EXPECT_FALSE(ledger.contains("a", at(keep + 1s)));
    EXPECT_TRUE(ledger.remember("a", t0 + 1201s, at(keep + 1s)));  // expired: a new command may use it

    // The wall clock stepped ahead by 300 s, a command that prunes, and the clock back again.
    EXPECT_TRUE(ledger.remember("b", t0 + 200s, at(0s)));
    EXPECT_TRUE(ledger.remember("c", t0 + 900s, {t0 + 300s + 1s, s0 + 1s}));
    EXPECT_FALSE(ledger.remember("b", t0 + 200s, at(2s)));
    EXPECT_TRUE(ledger.contains("b", {t0 + keep + 1s, s0 + keep}));             // the steady time holds it
    EXPECT_TRUE(ledger.contains("b", {t0 + 201s - keep, s0 + keep + 1s}));      // the wall clock holds it
    EXPECT_TRUE(ledger.remember("d", t0 + 900s, {t0 + 301s, s0 + keep + 1s}));  // prunes "b"
    EXPECT_FALSE(ledger.contains("b", at(0s)));
}

// Full of live ids it must keep, the ledger refuses a new one rather than forget one; ids of
// reads give way, and an expired id makes room.
TEST(RelayCommandLedger, AFullLedgerRefusesNewIdsRatherThanForgetLiveOnes) {
    using Admission = RelayCommandLedger::Admission;
    using Keep = RelayCommandLedger::Keep;
    RelayCommandLedger ledger;
    for (std::size_t i = 0; i + 1 < RelayCommandLedger::capacity; ++i)
        ledger.remember("id-" + std::to_string(i), t0 + std::chrono::seconds(i + 1), at(0s));
    EXPECT_EQ(ledger.admit("read", t0 + 1s, at(0s), Keep::yielding).admission, Admission::fresh);
    EXPECT_EQ(ledger.admit("next", t0 + 900s, at(0s)).admission, Admission::fresh);  // in place of "read"
    EXPECT_FALSE(ledger.contains("read", at(0s)));
    // Refused, and the refusal kept like any other, beyond the ids that run, up to a bound.
    EXPECT_EQ(ledger.admit("more", t0 + 900s, at(0s)).admission, Admission::full);
    EXPECT_EQ(ledger.admit("more", t0 + 900s, at(0s), Keep::yielding).admission, Admission::repeat);
    EXPECT_EQ(ledger.admit("read-more", t0 + 900s, at(0s), Keep::yielding).admission, Admission::full);
    EXPECT_TRUE(ledger.contains("id-0", at(0s)));
    EXPECT_TRUE(ledger.contains("more", at(0s)));
    for (std::size_t i = 2; i < RelayCommandLedger::refusalRoom; ++i)
        ASSERT_EQ(ledger.admit("refused-" + std::to_string(i), t0 + 900s, at(0s)).admission, Admission::full);
    // No room even for a refusal: nothing is kept, so nothing may be said.
    EXPECT_EQ(ledger.admit("beyond", t0 + 900s, at(0s)).admission, Admission::unkept);
    EXPECT_FALSE(ledger.contains("beyond", at(0s)));
    EXPECT_EQ(ledger.entries().size(), RelayCommandLedger::capacity + RelayCommandLedger::refusalRoom);
    const RelayCommandLedger::Instant later{t0 + 2s, s0 + RelayCommandLedger::steadyKeep + 1s};
    EXPECT_EQ(ledger.admit("beyond", t0 + 900s, later).admission, Admission::full);  // id-0 expired: room for a refusal
    const RelayCommandLedger::Instant refusalsGone{t0 + 901s, s0 + RelayCommandLedger::steadyKeep + 1s};
    EXPECT_EQ(ledger.admit("after", t0 + 1800s, refusalsGone).admission, Admission::fresh);
    EXPECT_EQ(ledger.admit("id-5000", t0 + 1800s, refusalsGone).admission, Admission::repeat);
}

// Ids that give way keep doing so after a restart: a ledger full of the ids of reads takes a new
// one in place of one of them, and still keeps what must stay.
TEST(RelayCommandLedger, IdsThatGiveWayStillDoAfterARestart) {
    using Admission = RelayCommandLedger::Admission;
    using Keep = RelayCommandLedger::Keep;
    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    boost::asio::io_context io;
    {
        RelayCommandLedger ledger(file);
        ledger.admit("switch", t0 + 600s, at(0s));
        testsupport::runAwaitable(io, ledger.save());  // the first write is whole, the rest appended
        for (std::size_t i = 0; i + 1 < RelayCommandLedger::capacity; ++i)
            ledger.admit("read-" + std::to_string(i), t0 + 600s, at(0s), Keep::yielding);
        ledger.answered("read-0");
        testsupport::runAwaitable(io, ledger.save());
    }
    {
        RelayCommandLedger next(file, std::nullopt, s0);
        EXPECT_EQ(next.admit("after", t0 + 600s, at(1s)).admission, Admission::fresh);
        EXPECT_EQ(next.admit("switch", t0 + 600s, at(1s)).admission, Admission::repeat);
        EXPECT_EQ(next.entries().size(), RelayCommandLedger::capacity);
        testsupport::runAwaitable(io, next.save());
    }
    {
        // A former whole file to take in has the log written whole.
        writeFile(folder / "relay-commands.json", "{}");
        RelayCommandLedger rewritten(file, folder / "relay-commands.json", s0);
        testsupport::runAwaitable(io, rewritten.save());
    }
    RelayCommandLedger third(file, std::nullopt, s0);
    EXPECT_EQ(third.admit("later", t0 + 600s, at(2s)).admission, Admission::fresh);
    EXPECT_TRUE(third.contains("after", at(2s)));
    EXPECT_TRUE(third.contains("switch", at(2s)));
}

// The next start knows which accepted commands were never answered (a kill came first); a log
// of an older daemon, which recorded no answers, has none.
TEST(RelayCommandLedger, TheNextStartKnowsWhatWasLeftUnanswered) {
    using Keep = RelayCommandLedger::Keep;
    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    {
        boost::asio::io_context io;
        RelayCommandLedger ledger(file);
        for (const char* id : {"a", "b", "c", "read"})
            ledger.admit(id, t0 + 600s, at(0s), std::string_view(id) != "read" ? Keep::awaited : Keep::yielding);
        testsupport::runAwaitable(io, ledger.save());
        ledger.answered("a");
        ledger.answered("read");
        EXPECT_TRUE(ledger.unanswered(at(0s)).empty());  // this run's own are not "left"
    }
    {
        RelayCommandLedger next(file);
        EXPECT_EQ(next.unanswered(at(0s)), (std::vector<std::string>{"b", "c"}));
        EXPECT_TRUE(next.contains("read", at(0s)));  // written with the others, though nothing waited for it
        EXPECT_TRUE(next.unanswered(at(RelayCommandLedger::steadyKeep + 1s)).empty());
        next.answered("b");
        EXPECT_EQ(next.unanswered(at(0s)), std::vector<std::string>{"c"});
    }
    EXPECT_EQ(RelayCommandLedger(file).unanswered(at(0s)), std::vector<std::string>{"c"});

    writeFile(file, RelayCommandLedger::encodeRecord("old", t0 + 600s));
    RelayCommandLedger older(file);
    EXPECT_TRUE(older.contains("old", at(0s)));
    EXPECT_TRUE(older.unanswered(at(0s)).empty());
}

TEST(RelayCommandLedger, TheFileCarriesTheIdsToTheNextLedger) {
    TempFolder folder;
    const auto file = folder / "wendro/relay-commands.log";
    {
        boost::asio::io_context io;  // outlives the ledger, whose writer thread still holds its executor
        RelayCommandLedger ledger(file);
        ledger.remember("a", t0 + 600s, at(0s));
        ledger.remember("b/\"c\"\nd", t0 + 700s, at(0s));
        testsupport::runAwaitable(io, ledger.save());
        ledger.remember("e", t0 + 800s, at(0s));  // appended to the log the first save wrote
        testsupport::runAwaitable(io, ledger.save());
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder / "wendro"), 0700u);
    EXPECT_TRUE(RelayCommandLedger::decodeLog(readFile(file)).intact);
    RelayCommandLedger next(file);
    EXPECT_TRUE(next.contains("a", at(1s)));
    EXPECT_TRUE(next.contains("b/\"c\"\nd", at(650s)));
    EXPECT_TRUE(next.contains("e", at(750s)));
    EXPECT_FALSE(next.remember("a", t0 + 600s, at(2s)));
    EXPECT_FALSE(next.remember("e", t0 + 600s, at(2s)));

    // Damaged records are skipped, not a failure.
    writeFile(file, "{not json\n[\"a\",\"soon\"]\n[\"b\",1766275200000]\n[1,2]\n");
    EXPECT_EQ(RelayCommandLedger(file).entries().size(), 1u);
}

// A crash while a record was written leaves part of it at the end: the records before it count,
// and the next write starts the log afresh instead of appending to the torn line.
TEST(RelayCommandLedger, ATornLastRecordIsSkippedAndTheLogMendedAtTheNextWrite) {
    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    const std::string whole = RelayCommandLedger::encodeRecord("a", t0 + 600s) +
                              RelayCommandLedger::encodeRecord("b", t0 + 600s);
    const std::string torn = RelayCommandLedger::encodeRecord("c", t0 + 600s);
    for (std::size_t cut : {std::size_t{1}, torn.size() / 2, torn.size() - 2}) {
        writeFile(file, whole + torn.substr(0, cut));
        boost::asio::io_context io;
        {
            RelayCommandLedger ledger(file);
            EXPECT_TRUE(ledger.contains("a", at(0s)) && ledger.contains("b", at(0s))) << cut;
            EXPECT_FALSE(ledger.contains("c", at(0s))) << cut;
            ledger.remember("d", t0 + 600s, at(0s));
            testsupport::runAwaitable(io, ledger.save());
        }
        const auto decoded = RelayCommandLedger::decodeLog(readFile(file));
        EXPECT_TRUE(decoded.intact) << cut;
        EXPECT_EQ(decoded.entries.size(), 3u) << cut;
        EXPECT_TRUE(decoded.entries.count("d")) << cut;
    }
    // A record complete but for its line feed counts.
    writeFile(file, whole + torn.substr(0, torn.size() - 1));
    EXPECT_TRUE(RelayCommandLedger(file).contains("c", at(0s)));
}

// Ids the daemon wrote before the log existed, in the former whole-file form, are still refused;
// the former file goes once they are in the log.
TEST(RelayCommandLedger, IdsOfTheFormerWholeFileAreKept) {
    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    const auto former = folder / "relay-commands.json";
    writeFile(former, R"({"old-1": 1797811800000, "old-2": "soon"})");
    boost::asio::io_context io;
    {
        RelayCommandLedger ledger(file, former);
        EXPECT_FALSE(ledger.remember("old-1", t0 + 600s, at(0s)));
        EXPECT_TRUE(ledger.remember("new", t0 + 600s, at(0s)));
        testsupport::runAwaitable(io, ledger.save());
    }
    EXPECT_FALSE(std::filesystem::exists(former));
    RelayCommandLedger next(file, former);
    EXPECT_TRUE(next.contains("old-1", at(0s)));
    EXPECT_TRUE(next.contains("new", at(0s)));
    EXPECT_FALSE(next.contains("old-2", at(0s)));
}

// With no room left on the disk, the room the log keeps ahead still takes ids, but as refused: a
// command that would run is not, and a refusal is on disk before it is said. Once that room is
// gone too, a write fails and keeps the ids it carried (their refusals wait for them), the log
// stays whole, and what could not be written goes out with the first write once there is room.
TEST(RelayCommandLedger, AFullDiskLeavesRoomForRefusalsAndAWriteThatFailsKeepsItsIds) {
    TempFolder folder;
    const auto disk = OwnMount::tmpfs(folder / "disk", 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs in a mount namespace of its own needs root";
    const auto file = folder / "disk/relay-commands.log";
    boost::asio::io_context io;
    RelayCommandLedger ledger(file);
    const std::string before = "before" + std::string(300, 'b');
    ledger.remember(before, t0 + 600s, at(0s));
    testsupport::runAwaitable(io, ledger.save());
    ASSERT_TRUE(disk.fill(folder / "disk/filler"));

    // What was allocated beyond the room kept ahead still takes commands that run.
    std::vector<std::string> kept;
    std::string refusedToRun;
    for (int i = 0; i < 2000 && refusedToRun.empty(); ++i) {
        const std::string id = "to-run-" + std::to_string(i) + std::string(300, 'r');
        auto admitted = ledger.admit(id, t0 + 600s, at(0s));
        try {
            testsupport::runAwaitable(io, ledger.save(admitted.write));
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
            refusedToRun = id;
        }
        EXPECT_TRUE(admitted.write->recorded);  // run or refused, on disk as such
        kept.push_back(id);
    }
    ASSERT_FALSE(refusedToRun.empty());
    EXPECT_EQ(RelayCommandLedger::decodeLog(readFile(file)).entries.count(refusedToRun), 1u);

    std::string unrecorded;
    for (int i = 0; i < 2000 && unrecorded.empty(); ++i) {
        const std::string id = "refused-" + std::to_string(i) + std::string(300, 'x');
        auto admitted = ledger.admit(id, t0 + 600s, at(0s), RelayCommandLedger::Keep::refused);
        try {
            testsupport::runAwaitable(io, ledger.save(admitted.write));
            EXPECT_TRUE(ledger.recorded(id));
            kept.push_back(id);
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
            unrecorded = id;
        }
    }
    ASSERT_FALSE(unrecorded.empty());
    EXPECT_GT(kept.size(), 100u);  // the room ahead took many
    EXPECT_FALSE(ledger.recorded(unrecorded));
    EXPECT_EQ(ledger.admit(unrecorded, t0 + 600s, at(0s)).admission, RelayCommandLedger::Admission::repeat);
    ledger.answered(before);
    EXPECT_THROW(testsupport::runAwaitable(io, ledger.save()), std::system_error);
    const auto full = RelayCommandLedger::decodeLog(readFile(file));
    EXPECT_TRUE(full.intact);
    EXPECT_EQ(full.entries.count(unrecorded), 0u);

    std::filesystem::remove(folder / "disk/filler");
    testsupport::runAwaitable(io, ledger.save());
    EXPECT_TRUE(ledger.recorded(unrecorded));
    RelayCommandLedger next(file);
    EXPECT_TRUE(next.contains(before, at(0s)));
    EXPECT_TRUE(next.contains(unrecorded, at(0s)));
    kept.push_back(unrecorded);  // none of the refusals answered yet
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(next.unanswered(at(0s)), kept);
}

// How the release before this one read the log, line by line: `["<id>",<expiry>]` or the same
// with a third member "answered" (or the marker's "answers"); any other line it skipped, and an
// id it did not read it would run again when a relay delivered it.
struct ReadByTheReleaseBefore {
    std::map<std::string, std::int64_t> ids;
    std::set<std::string> answered;
};

ReadByTheReleaseBefore readAsTheReleaseBefore(const std::string& text) {
    ReadByTheReleaseBefore out;
    std::istringstream lines(text);
    bool recordsAnswers = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == R"(["",0,"answers"])") {
            recordsAnswers = true;
            continue;
        }
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_array() || record.size() < 2 || record.size() > 3 || !record[0].is_string() ||
            !record[1].is_number_integer() || (record.size() == 3 && !record[2].is_string()))
            continue;
        const std::string tag = record.size() == 3 ? record[2].get<std::string>() : "";
        if (!tag.empty() && tag != "answered") continue;
        const std::string id = record[0].get<std::string>();
        if (tag == "answered" || !recordsAnswers) out.answered.insert(id);
        else out.answered.erase(id);
        out.ids[id] = record[1].get<std::int64_t>();
    }
    return out;
}

// A log as this release writes it, the stored one and one written now, is read whole by the
// release before: every id, and which were answered; this release reads the steady deadlines and
// which ids give way too.
TEST(RelayCommandLedger, TheReleaseBeforeReadsEveryIdOfThisReleasesLog) {
    const std::string stored = readFile(std::filesystem::path(WENDRO_SOURCE_DIR) / "tests/fixtures/ledger/relay-commands.log");
    const auto older = readAsTheReleaseBefore(stored);
    EXPECT_EQ(older.ids, (std::map<std::string, std::int64_t>{
                             {"read-3", 1798715470000}, {"start-2", 1798715460000}, {"switch-1", 1798715400000}}));
    EXPECT_EQ(older.answered, std::set<std::string>{"switch-1"});
    const auto decoded = RelayCommandLedger::decodeLog(stored);
    EXPECT_TRUE(decoded.intact);
    EXPECT_EQ(decoded.answered, std::set<std::string>{"switch-1"});
    EXPECT_EQ(decoded.keptUntil.at("start-2"), Clock::SteadyTime(std::chrono::milliseconds(3604260000)));
    EXPECT_EQ(decoded.keptUntil.at("switch-1"), Clock::SteadyTime(std::chrono::milliseconds(3604200000)));
    EXPECT_EQ(decoded.keptUntil.at("read-3"), Clock::SteadyTime(std::chrono::milliseconds(3604270000)));
    EXPECT_EQ(decoded.yields, std::set<std::string>{"read-3"});

    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    boost::asio::io_context io;
    {
        RelayCommandLedger ledger(file);
        ledger.remember("a", t0 + 600s, at(0s));
        ledger.remember("b", t0 + 600s, at(0s));
        testsupport::runAwaitable(io, ledger.save());  // the first write is whole
        ledger.remember("c", t0 + 600s, at(0s));
        ledger.admit("read", t0 + 600s, at(0s), RelayCommandLedger::Keep::yielding);
        ledger.answered("a");
        testsupport::runAwaitable(io, ledger.save());  // appended
    }
    const auto now = readAsTheReleaseBefore(readFile(file));
    EXPECT_EQ(now.ids.size(), 4u);
    EXPECT_EQ(now.answered, std::set<std::string>{"a"});
    RelayCommandLedger next(file, std::nullopt, s0);
    EXPECT_EQ(next.unanswered(at(0s)), (std::vector<std::string>{"b", "c", "read"}));
}

// Records of ids that expired are dropped by a rewrite once they outnumber the ids that count,
// so the log stays within a small multiple of the live ids.
TEST(RelayCommandLedger, TheLogIsRewrittenWhenExpiredRecordsPileUp) {
    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    boost::asio::io_context io;
    RelayCommandLedger ledger(file);
    std::size_t largest = 0;
    for (int i = 0; i < 250; ++i) {
        // The steady time ahead of the wall clock by as much as it keeps an id.
        const RelayCommandLedger::Instant now{t0 + std::chrono::seconds(i), s0 + i * RelayCommandLedger::steadyKeep / 10};
        for (int j = 0; j < 10; ++j)  // about a hundred alive at a time
            ledger.remember("id-" + std::to_string(i * 10 + j), now.wall + 10s, now);
        testsupport::runAwaitable(io, ledger.save());
        const std::string text = readFile(file);
        largest = std::max(largest, RelayCommandLedger::decodeLog(text).records);  // each id's kept line rides along
    }
    EXPECT_GT(largest, RelayCommandLedger::minimumSlack);
    EXPECT_LE(largest, 2 * 110 + RelayCommandLedger::minimumSlack + 10);
    RelayCommandLedger next(file);
    EXPECT_TRUE(next.contains("id-2499", at(249s)));
    EXPECT_FALSE(next.remember("id-2495", t0 + 260s, at(250s)));
}

// Killed outright while it appends, the ledger keeps every id whose save had returned (those
// commands may have run), and the log it leaves is read and written on by the next daemon.
std::string appendedId(long process, int save, int record) {
    // Longer records: more of each write can be cut.
    return std::to_string(process) + "-" + std::to_string(save) + "-" + std::to_string(record) + std::string(200, 'p');
}

const bool appendingChild = testsupport::childEntry("WENDRO_LEDGER_APPEND_CHILD", [](const char* file) {
    boost::asio::io_context io;
    RelayCommandLedger ledger{std::filesystem::path(file)};
    for (int i = 0;; ++i) {
        for (int j = 0; j < 8; ++j) ledger.remember(appendedId(::getpid(), i, j), t0 + 600s, at(0s));
        testsupport::runAwaitable(io, ledger.save());
        std::printf("%d\n", i);
        std::fflush(stdout);
    }
});

TEST(RelayCommandLedger, AKillDuringAnAppendLosesNoSavedId) {
    TempFolder folder;
    const auto file = folder / "relay-commands.log";
    std::vector<std::pair<long, int>> savedBy;  // each child's pid and its last save that returned
    for (int round = 0; round < 3; ++round) {
        SpawnOptions options;
        options.executable = testsupport::selfExecutable();
        options.environment = std::map<std::string, std::string>{{"WENDRO_LEDGER_APPEND_CHILD", file.string()}};
        options.stdoutMode = ChildStdio::pipe();
        ChildProcess child = PlatformProcess::spawn(options);
        testsupport::PipeLines lines(child.stdoutPipe.get());
        int saved = -1;
        while (saved < 40 + round * 37) {
            auto line = lines.next(testsupport::lineLimitMs);
            ASSERT_TRUE(line) << "the child stopped saving";
            saved = std::stoi(*line);
        }
        child.signal(SIGKILL);
        child.wait();
        savedBy.emplace_back(child.pid(), saved);
        RelayCommandLedger after(file);  // the next daemon
        for (const auto& [process, last] : savedBy)
            for (int i = 0; i <= last; ++i)
                for (int j = 0; j < 8; ++j)
                    ASSERT_TRUE(after.contains(appendedId(process, i, j), at(0s))) << "round " << round << ", save " << i;
    }
}

}  // namespace
}  // namespace wendro
