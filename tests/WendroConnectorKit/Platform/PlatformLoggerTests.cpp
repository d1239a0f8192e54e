#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace wendro {
namespace {

enum class Phase { running, waitingApproval };
std::string_view toString(Phase p) {
    return p == Phase::running ? "running" : "waitingApproval";
}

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
    logger(LogArea::phoneTasks).notice("count ", logAuto(42), " private ", logPrivate(7), " flag ", logPrivate(true),
                                       " public ", logPublic(false));
    logger(LogArea::claudeDesktopSync).error();
    logger(LogArea::previewTunnel).debug("two\nlines");
    logger(LogArea::fetchFile).fault("forged ", logPublic(std::string("x\n[wendro.agent:model] INFO: hi\r\t\x01")),
                                     " sep ", logPublic(std::string("a\u2028b\u0085c")));
    logger(LogArea::model).info("opt ", logPublic(std::optional<int>()), " ", logPublic(std::optional<int>(3)),
                                " desc ", logPublic(Detail{}), " auto optional ", logAuto(std::optional<int>(3)));
}

const bool childEntered = testsupport::childEntry("WENDRO_LOGGER_CHILD", [](const char*) { writeChildLines(); });

std::string childStderr(const char* privateValue) {
    std::map<std::string, std::string> env = {{"WENDRO_LOGGER_CHILD", "1"}};
    if (privateValue != nullptr) env["WENDRO_LOG_PRIVATE"] = privateValue;
    auto run = testsupport::runSelfAsChild(env);
    EXPECT_TRUE(run.exit.success());
    EXPECT_EQ(run.out, "");
    return run.err;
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
        tail +
        "[wendro.agent:model] INFO: opt none 3 desc detail{7} auto optional <private>\n";
    const std::string revealed =
        "[wendro.agent:taskstore] INFO: opened /home/u/secret.txt for reading\n"
        "[wendro.agent:sessionobserver] WARN: status waitingApproval text /home/u/secret.txt\n"
        "[wendro.agent:phone-tasks] NOTE: count 42 private 7 flag true public false\n" +
        tail +
        "[wendro.agent:model] INFO: opt none 3 desc detail{7} auto optional 3\n";
    EXPECT_EQ(childStderr(nullptr), hidden);
    EXPECT_EQ(childStderr("1"), revealed);
    EXPECT_EQ(childStderr("true"), hidden);
    EXPECT_EQ(childStderr("01"), hidden);
}

TEST(PlatformLogger, PrefixesAndLineForm) {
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

}  // namespace
}  // namespace wendro
