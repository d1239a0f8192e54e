#include "WendroConnectors/Codex/CodexBridgeInvocation.hpp"

#include <algorithm>
#include <array>

namespace wendro::CodexBridgeInvocation {

namespace {

constexpr std::array<std::string_view, 20> valueFlags = {
    "-c",
    "--config",
    "--enable",
    "--disable",
    "--remote",
    "--remote-auth-token-env",
    "-i",
    "--image",
    "-m",
    "--model",
    "--local-provider",
    "-p",
    "--profile",
    "-s",
    "--sandbox",
    "-C",
    "--cd",
    "--add-dir",
    "-a",
    "--ask-for-approval",
};
constexpr std::array<std::string_view, 9> booleanFlags = {
    "--strict-config",
    "--oss",
    "--approve-for-me",
    "--dangerously-bypass-approvals-and-sandbox",
    "--dangerously-bypass-hook-trust",
    "--worktree",
    "--search",
    "--no-alt-screen",
    "--no-daemon",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

bool isAppServer(const std::vector<std::string>& arguments) {
    std::size_t i = 0;
    while (i < arguments.size()) {
        const std::string_view a = arguments[i];
        if (a == "--") return false;
        if (contains(valueFlags, a)) {
            i += 2;
            continue;
        }
        if (a.starts_with("--")) {
            const auto equals = a.find('=');
            if (equals != std::string_view::npos && contains(valueFlags, a.substr(0, equals))) {
                ++i;
                continue;
            }
        }
        if (a.starts_with("-c") && a != "-c" && !a.starts_with("--")) {
            ++i;
            continue;
        }
        if (contains(booleanFlags, a)) {
            ++i;
            continue;
        }
        return a == "app-server";
    }
    return false;
}

bool shouldBridge(const std::vector<std::string>& arguments, const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier || *bundleIdentifier != desktopBundleIdentifier) return false;
    return isAppServer(arguments);
}

}  // namespace wendro::CodexBridgeInvocation
