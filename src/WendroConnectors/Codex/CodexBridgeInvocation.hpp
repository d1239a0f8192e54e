#pragma once

// Whether this process was started as the Codex desktop app's `codex app-server` child, the one
// use of the Codex command line that the desktop bridge replaces. Every other use goes to the
// real command untouched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

namespace CodexBridgeInvocation {

// The Codex desktop app's bundle identifier.
inline constexpr std::string_view desktopBundleIdentifier = "com.openai.codex";

// Only for the desktop app's own app-server child. A Linux process never knows the bundle
// identifier of the app that started it, so there this is always false.
bool shouldBridge(const std::vector<std::string>& arguments, const std::optional<std::string>& bundleIdentifier);
// Whether the Codex subcommand the arguments name is "app-server", skipping the options Codex
// knows; an unknown option ends the search with false.
bool isAppServer(const std::vector<std::string>& arguments);

}  // namespace CodexBridgeInvocation

}  // namespace wendro
