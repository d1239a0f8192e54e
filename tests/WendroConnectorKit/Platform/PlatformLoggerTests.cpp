#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

enum class Phase { running, waitingApproval };
std::string_view toString(Phase p) { return p == Phase::running ? "running" : "waitingApproval"; }

struct Detail {
    std::string description() const { return "detail{7}"; }
};

// The lines a child writes when re-run with WENDRO_LOGGER_CHILD set. The
// reveal flag is read at the first line, so the later setenv must not count.
void writeChildLines() {
    const auto& store = logger(LogArea::taskstore);
    const std::string path = "/home/u/secret.txt";
    store.info("opened ", logPrivate(path), " for ", logPublic(std::string("reading")));
    ::setenv("WENDRO_LOG_PRIVATE", "1", 1);
    logger(LogArea::sessionobserver).warning("status ", logAuto(Phase::waitingApproval), " text ", logAuto(path));
    logger(LogArea::phoneTasks)
        .notice("count ", logAuto(42), " private ", logPrivate(7), " flag ", logPrivate(true), " public ", logPublic(false));
    logger("claude-desktop-sync").error();
    logger(LogArea::previewTunnel).debug("two\nlines");
    logger(LogArea::fetchFile)
        .fault("forged ", logPublic(std::string("x\n[wendro.agent:model] INFO: hi\r\t\x01")), " sep ",
               logPublic(std::string("a\u2028b\u0085c")));
    logger(LogArea::model)
        .info("opt ", logPublic(std::optional<int>()), " ", logPublic(std::optional<int>(3)), " desc ", logPublic(Detail{}),
              " auto optional ", logAuto(std::optional<int>(3)));
}

// Standard error as the journal would hand it over: JOURNAL_STREAM names it.
void writeJournalLines() {
    struct stat st {};
    ::fstat(STDERR_FILENO, &st);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    logger(LogArea::daemon).error("e");
    logger(LogArea::daemon).warning("w");
    logger(LogArea::daemon).notice("n");
    logger(LogArea::daemon).info("i");
    logger(LogArea::daemon).debug("d");
    logger(LogArea::daemon).fault("f");
}

const bool childEntered = testsupport::childEntry("WENDRO_LOGGER_CHILD", [](const char*) { writeChildLines(); });
const bool journalChildEntered = testsupport::childEntry("WENDRO_LOGGER_JOURNAL_CHILD",
                                                         [](const char*) { writeJournalLines(); });

// Every line that begins a log line starts with its time; the time is taken off here.
std::string unstamped(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (std::regex_search(line, found, stamp)) {
            line.erase(0, found.length());
        } else {
            EXPECT_FALSE(line.starts_with("[")) << "a log line without its time: " << line;
        }
        out += line + "\n";
    }
    return out;
}

std::string childStderr(const char* privateValue, const char* debugValue = "1") {
    std::map<std::string, std::string> env = {{"WENDRO_LOGGER_CHILD", "1"}};
    if (privateValue != nullptr) env["WENDRO_LOG_PRIVATE"] = privateValue;
    if (debugValue != nullptr) env["WENDRO_LOG_DEBUG"] = debugValue;
    auto run = testsupport::runSelfAsChild(env);
    EXPECT_TRUE(run.exit.success());
    EXPECT_EQ(run.out, "");
    return unstamped(run.err);
}

const std::string tail =
    "[wendro.agent:claude-desktop-sync] ERROR: \n"
    "[wendro.agent:preview-tunnel] DEBUG: two\nlines\n"
    "[wendro.agent:fetch-file] FAULT: forged x\\n[wendro.agent:model] INFO: hi\\r\\t\\x01 sep a\\u2028b\\u0085c\n";

TEST(PlatformLogger, ChildOutputWithholdsPrivateValuesUnlessRevealedWithExactlyOne) {
    const std::string hidden =
        "[wendro.agent:taskstore] INFO: opened <private> for reading\n"
        "[wendro.agent:sessionobserver] WARN: status waitingApproval text <private>\n"
        "[wendro.agent:phone-tasks] NOTE: count 42 private <private> flag <private> public false\n" +
        tail + "[wendro.agent:model] INFO: opt none 3 desc detail{7} auto optional <private>\n";
    const std::string revealed =
        "[wendro.agent:taskstore] INFO: opened /home/u/secret.txt for reading\n"
        "[wendro.agent:sessionobserver] WARN: status waitingApproval text /home/u/secret.txt\n"
        "[wendro.agent:phone-tasks] NOTE: count 42 private 7 flag true public false\n" +
        tail + "[wendro.agent:model] INFO: opt none 3 desc detail{7} auto optional 3\n";
    EXPECT_EQ(childStderr(nullptr), hidden);
    EXPECT_EQ(childStderr("1"), revealed);
    EXPECT_EQ(childStderr("true"), hidden);
    EXPECT_EQ(childStderr("01"), hidden);
}

// DEBUG lines only when asked for with exactly "1"; every other level is written either way.
TEST(PlatformLogger, DebugLinesOnlyWhenAskedForWithExactlyOne) {
    const std::string debugLine = "[wendro.agent:preview-tunnel] DEBUG: two\nlines\n";
    const std::string withDebug = childStderr(nullptr, "1");
    ASSERT_NE(withDebug.find(debugLine), std::string::npos) << withDebug;
    std::string withoutDebug = withDebug;
    withoutDebug.erase(withDebug.find(debugLine), debugLine.size());
    for (const char* value : {static_cast<const char*>(nullptr), "", "true", "01", "0"}) {
        EXPECT_EQ(childStderr(nullptr, value), withoutDebug) << (value ? value : "unset");
    }
}

TEST(PlatformLogger, UnderTheJournalTheLevelIsTheSyslogPriority) {
    auto run = testsupport::runSelfAsChild({{"WENDRO_LOGGER_JOURNAL_CHILD", "1"}, {"WENDRO_LOG_DEBUG", "1"}});
    EXPECT_TRUE(run.exit.success());
    EXPECT_EQ(run.err,
              "<3>[wendro.agent:daemon] ERROR: e\n"
              "<4>[wendro.agent:daemon] WARN: w\n"
              "<5>[wendro.agent:daemon] NOTE: n\n"
              "<6>[wendro.agent:daemon] INFO: i\n"
              "<7>[wendro.agent:daemon] DEBUG: d\n"
              "<2>[wendro.agent:daemon] FAULT: f\n");
    // A JOURNAL_STREAM that names another stream (a child of a journald service whose standard
    // error is a pipe) keeps the time.
    auto inherited = testsupport::runSelfAsChild({{"WENDRO_LOGGER_CHILD", "1"}, {"JOURNAL_STREAM", "1:2"}});
    EXPECT_TRUE(inherited.err.starts_with("20")) << inherited.err;
}

TEST(PlatformLogger, PrefixesAndLineForm) {
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours{9} + std::chrono::minutes{5} +
                    std::chrono::milliseconds{2'700};
    EXPECT_EQ(logger(LogArea::daemon).sinkLine("WARN", LogMessage("x"), PlatformLogger::Sink::stream, at),
              "2026-12-21T09:05:02Z [wendro.agent:daemon] WARN: x\n");
    EXPECT_EQ(logger(LogArea::daemon).sinkLine("WARN", LogMessage("x"), PlatformLogger::Sink::journal, at),
              "<4>[wendro.agent:daemon] WARN: x\n");
    EXPECT_EQ(PlatformLogger("wendro.agent", "dispatcher").prefix(), "[wendro.agent:dispatcher]");
    EXPECT_EQ(logger(LogArea::hookserver).line("INFO", LogMessage("x")), "[wendro.agent:hookserver] INFO: x\n");
    EXPECT_EQ(logAreaName(LogArea::autoApprove), "auto-approve");
    EXPECT_EQ(logAreaName(LogArea::hiddenTasks), "hidden-tasks");
}

TEST(PlatformLogger, EscapesEveryControlCharacterOfAValue) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    all += '\x7f';
    LogMessage m("v=", logPublic(all));
    EXPECT_EQ(m.text.find('\n'), std::string::npos);
    for (char c : m.text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    EXPECT_EQ(m.text.substr(0, 10), "v=\\x00\\x01");
    // Plain UTF-8 passes unchanged.
    EXPECT_EQ(LogMessage(logPublic(std::string("中文 é ✓"))).text, "中文 é ✓");
}

// A failure that stays is logged at its 1st, 2nd, 4th, 8th… time in a row; another one starts
// over; a recovery tells how many there were.
TEST(RepeatedFailureLog, LogsAtAFallingRateAndCountsTheRunUntilItsEnd) {
    RepeatedFailureLog failures;
    EXPECT_EQ(failures.recovered(), std::nullopt);
    std::vector<std::size_t> logged;
    for (int i = 0; i < 20; ++i)
        if (auto count = failures.failed("connection refused")) logged.push_back(*count);
    EXPECT_EQ(logged, (std::vector<std::size_t>{1, 2, 4, 8, 16}));
    EXPECT_EQ(failures.failed("timed out"), 1u);
    EXPECT_EQ(failures.failed("timed out"), 2u);
    EXPECT_EQ(failures.failed("timed out"), std::nullopt);
    EXPECT_EQ(failures.recovered(), 23u);
    EXPECT_EQ(failures.recovered(), std::nullopt);
    EXPECT_EQ(failures.failed("connection refused"), 1u);
}

}  // namespace
}  // namespace wendro
