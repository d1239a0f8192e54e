#include "WendroConnectors/Dsh/DshWebLocator.hpp"

#include "Support/FakeDshWeb.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Arguments = std::vector<std::string>;

class ListedProcesses final : public DshProcessListing {
public:
    std::vector<DshProcessInfo> list;
    std::map<std::int32_t, std::vector<int>> ports;
    std::vector<DshProcessInfo> processes() const override { return list; }
    std::vector<int> listeningPorts(std::int32_t pid) const override {
        auto it = ports.find(pid);
        return it == ports.end() ? std::vector<int>{} : it->second;
    }
};

TEST(DshWebLocator, WhichCommandLinesAreWebHosts) {
    const std::vector<Arguments> hosts = {
        {"node", "/opt/x/node_modules/@deepseek-ai/dsh/lib/bin.js", "--profile=web"},
        {"/usr/local/bin/dsh", "web"},
        {"dsh", "--profile", "web"},
        {"dsh", "--verbose", "web"},
        {"dsh", "--profile", "acp", "web"},
        {"electron", "/app/node_modules/@deepseek-ai/dsh-desktop-host/lib/index.js", "--anything"},
    };
    for (const auto& arguments : hosts) EXPECT_TRUE(DshWebLocator::classify(arguments)) << arguments.back();
    const std::vector<Arguments> others = {
        {"dsh"},
        {"dsh", "--profile", "acp"},
        {"dsh", "--cwd", "/tmp", "web"},
        {"npx", "@deepseek-ai/dsh", "--profile=web"},
        {"node", "/opt/dshx", "web"},
        {"web", "dsh"},
    };
    for (const auto& arguments : others) EXPECT_FALSE(DshWebLocator::classify(arguments)) << arguments.back();
    EXPECT_TRUE(DshWebLocator::isDesktopHost(hosts.back()));
    EXPECT_FALSE(DshWebLocator::isDesktopHost(hosts.front()));
}

TEST(DshWebLocator, TheHomeOfAProcess) {
    using Environment = std::map<std::string, std::string>;
    EXPECT_TRUE(DshWebLocator::homeMatches(Environment{{"DSH_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.dsh"));
    EXPECT_TRUE(DshWebLocator::homeMatches(Environment{{"DSH_HOME", "/srv/dsh"}}, "/srv//dsh/./"));
    EXPECT_TRUE(DshWebLocator::homeMatches(Environment{{"DSH_HOME", "/srv/x/../dsh"}}, "/srv/dsh"));
    EXPECT_FALSE(DshWebLocator::homeMatches(Environment{{"DSH_HOME", "/srv/other"}, {"HOME", "/srv"}}, "/srv/.dsh"));
    testsupport::TempFolder user;
    const char* saved = ::getenv("HOME");
    const std::optional<std::string> savedHome = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", user.str().c_str(), 1);
    EXPECT_TRUE(DshWebLocator::homeMatches(Environment{{"DSH_HOME", user.str() + "/.dsh"}}, "~/.dsh/"));
    EXPECT_TRUE(DshWebLocator::homeMatches(Environment{}, user.str() + "/.dsh")) << "no HOME: the user's own";
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(DshWebLocator, OrderAndPortlessHosts) {
    ListedProcesses listing;
    const Arguments web{"dsh", "web"};
    const Arguments desktop{"x", "/n/@deepseek-ai/dsh-desktop-host/lib/index.js"};
    const std::map<std::string, std::string> env{{"DSH_HOME", "/h"}};
    listing.list = {{300, {"dsh"}, env}, {500, web, env},      {700, web, env},
                    {900, web, env},     {1200, desktop, env}, {1300, web, {{"DSH_HOME", "/other"}}}};
    listing.ports = {{300, {1}}, {500, {8080, 8081}}, {700, {8090}}, {1200, {9000}}, {1300, {9100}}};
    EXPECT_EQ(DshWebLocator::locate("/h", listing),
              (std::vector<DshWebInstance>{{1200, {9000}, true}, {500, {8080, 8081}, false}, {700, {8090}, false}}))
        << "900 listens nowhere; 300 is no web host; 1300 serves another home";
    listing.ports.clear();
    EXPECT_TRUE(DshWebLocator::locate("/h", listing).empty());
}

TEST(DshWebLocator, ListeningRowsOfTheProcessOnLoopbackOrWildcard) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const auto row = [](std::string local, std::string state, std::string inode) {
        return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
               inode + " 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::set<std::string> mine{"111", "222"};
    const std::string table = header + row("0100007F:1F90", "0A", "111") +  // 127.0.0.1:8080
                              row("00000000:0BB8", "0A", "222") +           // 0.0.0.0:3000
                              row("0100007F:1F91", "01", "111") +           // established
                              row("0100007F:1F92", "0A", "999") +           // another process's
                              row("0100A8C0:1F93", "0A", "111") +           // 192.168.0.1
                              row("0100007F:0000", "0A", "111") +           // port 0
                              row("0100007F:ZZ", "0A", "111") + "short row\n";
    EXPECT_EQ(DshWebLocator::listeningPortsInTable(table, mine), (std::set<int>{3000, 8080}));
    const std::string table6 = header + row("00000000000000000000000001000000:1F94", "0A", "111") +  // ::1
                               row("0000000000000000FFFF00000100007F:1F95", "0A", "111") +           // ::ffff:127.0.0.1
                               row("00000000000000000000000000000000:1F96", "0A", "111") +           // ::
                               row("000000000000000000000000:1F97", "0A", "111") +                   // 12 bytes
                               row("B80D0120000000000000000001000000:1F98", "0A", "111");            // 2001:db8::1
    EXPECT_EQ(DshWebLocator::listeningPortsInTable(table6, mine), (std::set<int>{8084, 8085, 8086}));
}

TEST(DshWebLocator, FindsARunningWebHostThroughProc) {
    testsupport::TempFolder home{"wendro-dsh-home"};
    testsupport::TempFolder other{"wendro-dsh-other"};
    testing::FakeDshWeb host(home.str());
    SystemDshProcessListing listing;
    const auto instances = DshWebLocator::locate(home.str(), listing);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].pid, host.pid());
    EXPECT_EQ(instances[0].ports, std::vector<int>{host.port});
    EXPECT_FALSE(instances[0].isDesktopHost);
    EXPECT_TRUE(DshWebLocator::locate(other.str(), listing).empty()) << "it serves only its own home";
    const auto processes = listing.processes();
    EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [](const DshProcessInfo& p) { return p.pid == ::getpid(); }))
        << "this process is listed too";
}

}  // namespace
}  // namespace wendro
