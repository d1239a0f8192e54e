#pragma once
// The command-line front of the program: every process that is neither the daemon nor the
// terminal trampoline starts here.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct HostCLI {
    using Environment = std::map<std::string, std::string>;

    static std::string_view version();
    static const std::set<std::string, std::less<>>& toolCommands();
    static std::string_view usageText();

    // Dispatches on the first argument; never throws.
    // The user's ACP agent switches in the settings file ("acpEnabled"); none when unreadable.
    static std::map<std::string, bool> readAcpEnabled(const std::string& settingsFile);
    static std::int32_t main(const std::vector<std::string>& arguments, const Environment& environment);
    // The daemon role: "--background" and "--env NAME=VALUE"; help or a usage error ends the
    // process before anything starts.
    [[noreturn]] static void runDaemon(const std::vector<std::string>& arguments, const Environment& environment);

    // What runDaemon hands to the daemon, split out so that it can be checked.
    struct DaemonOptions {
        Environment environment;
        bool background = false;
        bool help = false;
        std::optional<std::string> usageError{};
        bool operator==(const DaemonOptions&) const = default;
    };
    static DaemonOptions parseDaemonArguments(const std::vector<std::string>& arguments, Environment environment);

    // /proc/self/exe, else argv[0] made absolute.
    static std::string executablePath();
    // argv[0] as the entry saw it, for executablePath.
    static void setProgramName(std::string name);
};

}  // namespace wendro
