// `wendro up` as a user meets it: a shell in a terminal (a tmux server of its own), the fixtures
// relay with its fake phone, a temporary HOME. The phone reads the QR code off the screen.
#include "WendroQR/QRDecodeOracle.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroAgentCore/FakeRelay.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

std::string withoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// A shell in the pane of a tmux server that only this test uses; everything the pane shows
// streams through a FIFO, so the test waits for texts instead of sleeping.
class Terminal {
public:
    Terminal(const fs::path& folder, std::map<std::string, std::string> environment)
        : server_("wendro-test-" + std::to_string(::getpid()) + "-" + folder.filename().string()), fifo_(folder / "pane.fifo"),
          environment_(std::move(environment)) {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        reader_ = std::thread([this] { read(); });
        tmux({"new-session", "-d", "-s", "up", "-x", "200", "-y", "100", "/bin/sh"});
        tmux({"pipe-pane", "-t", "up", "-O", "cat > '" + fifo_.string() + "'"});
    }
    ~Terminal() {
        try {
            tmux({"kill-server"});
        } catch (const std::exception&) {
        }
        {
            // A reader still waiting for the pipe's writer is let go.
            std::lock_guard lock(mutex_);
            if (!opened_) {
                const int unblock = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (unblock >= 0) ::close(unblock);
            }
        }
        reader_.join();
    }

    // Types a command line into the shell.
    void type(const std::string& line) {
        tmux({"send-keys", "-t", "up", "-l", line});
        tmux({"send-keys", "-t", "up", "Enter"});
    }

    // Waits until the screen shows `text` after what earlier waits consumed; returns what came
    // up to and including it.
    std::string waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(40)) {
        std::unique_lock lock(mutex_);
        std::size_t found = std::string::npos;
        changed_.wait_for(lock, limit, [&] {
            found = output_.find(text, consumed_);
            return found != std::string::npos || ended_;
        });
        if (found == std::string::npos)
            throw std::runtime_error("the terminal never showed \"" + text + "\"; it shows:\n" + output_.substr(consumed_));
        std::string seen = output_.substr(consumed_, found + text.size() - consumed_);
        consumed_ = found + text.size();
        return seen;
    }

    // Whether the pane's output ended (the server is gone) within the limit.
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; });
    }

    void killServer() { tmux({"kill-server"}); }

private:
    void tmux(std::vector<std::string> arguments) {
        SpawnOptions options;
        options.executable = "tmux";
        options.arguments = {"-L", server_, "-f", "/dev/null"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = environment_;
        const auto run = testsupport::runCaptured(options);
        if (!run.exit.success()) throw std::runtime_error("tmux " + arguments.front() + " failed: " + run.err);
    }

    void read() {
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
        {
            std::lock_guard lock(mutex_);
            opened_ = true;
        }
        char chunk[4096];
        for (ssize_t n; fd >= 0 && ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR));) {
            if (n < 0) continue;
            std::lock_guard lock(mutex_);
            output_ = withoutCarriageReturns(output_ + std::string(chunk, static_cast<std::size_t>(n)));
            changed_.notify_all();
        }
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::string server_;
    fs::path fifo_;
    std::map<std::string, std::string> environment_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::size_t consumed_ = 0;
    bool opened_ = false;
    bool ended_ = false;
};

std::string queryItem(const std::string& link, const std::string& name) {
    const auto start = link.find(name + "=", link.find('?'));
    if (start == std::string::npos) return {};
    const auto end = link.find('&', start);
    return link.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

// The QR code on the screen, read back into its text: its rows are drawn dark on light
// ("\x1b[30;47m" ... "\x1b[0m"), two modules high per line, with the texts beside them.
std::string decodeScreenCode(const std::string& screen) {
    const std::string on = "\x1b[30;47m", off = "\x1b[0m";
    std::vector<std::vector<int>> rows;
    for (const auto& line : qrtest::splitLines(screen)) {
        const auto start = line.find(on);
        if (start == std::string::npos) continue;
        const auto end = line.find(off, start);
        rows.push_back(qrtest::renderedCells(line.substr(start + on.size(), end - start - on.size())));
    }
    if (rows.empty()) throw std::runtime_error("no QR code on:\n" + screen);
    const int side = static_cast<int>(rows.front().size());  // the symbol and its quiet zone
    std::vector<bool> modules(static_cast<std::size_t>(side * side));
    for (std::size_t line = 0; line < rows.size(); ++line) {
        if (rows[line].size() != static_cast<std::size_t>(side)) throw std::runtime_error("ragged QR code:\n" + screen);
        for (int x = 0; x < side; ++x)
            for (int half = 0; half < 2; ++half) {
                const int y = static_cast<int>(line) * 2 + half;
                if (y < side)
                    modules[static_cast<std::size_t>(y * side + x)] = (rows[line][static_cast<std::size_t>(x)] >> half) & 1;
            }
    }
    return qrtest::decodeModules(modules, side).value_or("<no symbol>");
}

class UpInTerminal : public ::testing::Test {
protected:
    void TearDown() override {
        // A daemon that `wendro down` did not end: it was started by this test's `wendro up`.
        std::ifstream pidFile(root / "run/wendro/daemon.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }

    std::map<std::string, std::string> environment() const {
        const std::string program = WENDRO_EXECUTABLE;
        return {
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "cfg").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"PATH", fs::path(program).parent_path().string() + ":/usr/bin:/bin"},
            {"WENDRO_RELAY_URL", relay.httpURL()},
            {"WENDRO_NO_SYSTEMD", "1"},
            {"LANG", "C.UTF-8"},
            {"TERM", "xterm-256color"},
            {"PS1", "$ "},
        };
    }

    testsupport::TempFolder tmp{"wendro-up"};
    fs::path root = tmp.path();
    boost::asio::io_context io;
    FakeRelay relay;
};

TEST_F(UpInTerminal, UpPairsThePhoneFromTheQRCodeAndDownStopsTheDaemon) {
    relay.wakeOn(io);
    fs::create_directories(root / "home/.local/bin");
    // The installed copy is the built program, which the shell finds first.
    fs::create_symlink(WENDRO_EXECUTABLE, root / "home/.local/bin/wendro");
    Terminal terminal(root, environment());

    terminal.type("wendro up");
    terminal.waitFor("✓ 已在后台启动");
    const std::string screen = terminal.waitFor("\n  wendro://pair?");  // the code is drawn above the link
    EXPECT_NE(screen.find("用手机上的 Wendro app 扫码配对："), std::string::npos) << screen;
    EXPECT_NE(screen.find("等待扫码中…"), std::string::npos) << screen;
    const std::string link = decodeScreenCode(screen);
    ASSERT_TRUE(link.starts_with("wendro://pair?")) << link;
    terminal.waitFor(link.substr(std::string("wendro://pair?").size()));  // the same link to copy
    const std::string agent = queryItem(link, "agent");
    const std::string offer = queryItem(link, "pk");
    ASSERT_FALSE(agent.empty());
    ASSERT_FALSE(offer.empty());

    // The phone scans: it knows the agent and answers the offer with its group key.
    relay.waitEvents(io, "connected", 1);
    relay.control({{"op", "pair"}, {"agentId", agent}, {"pairId", "pair-1"}});
    relay.control({{"op", "hello"}, {"keyEnvelope", true}, {"offerPublicKey", offer}, {"pairId", "pair-1"}});
    terminal.waitFor("✓ 已配对。手机上现在能看到这台电脑了。");
    EXPECT_FALSE(relay.waitEvents(io, "phoneEvent", 1).empty());

    terminal.type("wendro status");
    const std::string status = terminal.waitFor("已配对 · ");
    EXPECT_NE(status.find("wendro "), std::string::npos) << status;

    terminal.type("wendro unpair --yes");
    terminal.waitFor("✓ 已解散配对。运行 wendro pair 重新配对。");
    terminal.type("wendro status");
    terminal.waitFor("未配对（运行 wendro pair）");

    terminal.type("wendro down");
    terminal.waitFor("✓ 已停止后台");
    terminal.type("wendro status");
    terminal.waitFor("wendro 后台没有在运行（先运行 wendro up）");

    terminal.killServer();
    EXPECT_TRUE(terminal.waitForEnd());
}

// With the relay out of reach, `up` in a terminal goes on to pair, which says why it cannot:
// once, not also as the daemon's last error just before.
TEST_F(UpInTerminal, AnUnreachableRelayIsReportedOnce) {
    fs::create_directories(root / "home/.local/bin");
    fs::create_symlink(WENDRO_EXECUTABLE, root / "home/.local/bin/wendro");
    auto shell = environment();
    shell["WENDRO_RELAY_URL"] = "http://127.0.0.1:9";
    Terminal terminal(root, shell);
    terminal.type("wendro up; echo up-$((40+2))");
    const std::string screen = terminal.waitFor("up-42\n");
    std::size_t said = 0;
    for (auto at = screen.find("连不上 Relay"); at != std::string::npos; at = screen.find("连不上 Relay", at + 1)) ++said;
    EXPECT_EQ(said, 1u) << screen;
    EXPECT_NE(screen.find("wendro：配对失败：连不上 Relay（http://127.0.0.1:9）"), std::string::npos) << screen;
    terminal.type("wendro down");
    terminal.waitFor("✓ 已停止后台");
    terminal.killServer();
    EXPECT_TRUE(terminal.waitForEnd());
}

}  // namespace
}  // namespace wendro::testing
