#include "WendroConnectors/Codex/CodexPaths.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <charconv>
#include <cstdint>

namespace wendro {

namespace {

constexpr std::string_view npmLauncherSuffix = "/@openai/codex/bin/codex.js";
constexpr std::string_view launcherTail = "/bin/codex.js";

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> CodexPaths::defaultExecutable(const FileSystemAccess& fs) { return findExecutable(fs); }

std::optional<std::string> CodexPaths::findExecutable(const FileSystemAccess& fs) {
    for (std::string_view candidate : desktopExecutables) {
        if (fs.isExecutableFile(std::string(candidate))) return std::string(candidate);
    }
    auto found = AgentBinary::locate("codex", {}, fs);
    if (!found) return std::nullopt;
    if (auto resolved = PlatformPath::realPath(*found); resolved && resolved->ends_with(npmLauncherSuffix)) {
        const std::string packageRoot = resolved->substr(0, resolved->size() - launcherTail.size());
        if (auto native = nativeBinary(packageRoot, fs)) return native;
    }
    return found;
}

std::optional<std::string> CodexPaths::nativeBinary(const std::string& packageRoot, const FileSystemAccess& fs) {
    const std::string platformPackage = "codex-" + std::string(platformSuffix);
    const std::string vendor = "vendor/" + std::string(targetTriple);
    // Older packages kept the binary at vendor/<triple>/codex/codex, current ones at
    // vendor/<triple>/bin/codex.
    const std::string layouts[] = {vendor + "/codex/codex", vendor + "/bin/codex"};
    const std::string roots[] = {
        packageRoot + "/node_modules/@openai/" + platformPackage,
        parentOf(packageRoot) + "/" + platformPackage,
        packageRoot,
    };
    for (const auto& root : roots) {
        for (const auto& layout : layouts) {
            std::string candidate = root + "/" + layout;
            if (fs.isExecutableFile(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> CodexPaths::stateDatabase(const FileSystemAccess& fs) const {
    return latestDatabase("state", codexHome, fs);
}

std::optional<std::string> CodexPaths::threadHistoryDatabase(const FileSystemAccess& fs) const {
    return latestDatabase("thread_history", codexHome, fs);
}

std::optional<std::string> CodexPaths::latestDatabase(std::string_view name, const std::string& home,
                                                      const FileSystemAccess& fs) {
    const std::string prefix = std::string(name) + "_";
    constexpr std::string_view suffix = ".sqlite";
    std::optional<std::pair<std::int64_t, std::string>> best;
    for (const auto& entry : fs.contentsOfDirectory(home).value_or(std::vector<std::string>{})) {
        if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix)) {
            continue;
        }
        auto number = decimalInteger(
            std::string_view(entry).substr(prefix.size(), entry.size() - prefix.size() - suffix.size()));
        if (number && (!best || *number > best->first)) best.emplace(*number, entry);
    }
    if (!best) return std::nullopt;
    return PlatformPath::join(home, best->second);
}

std::filesystem::path CodexPaths::bridgeFolderUnder(const std::filesystem::path& dataFolder) {
    return dataFolder / "codex-desktop-bridge";
}

}  // namespace wendro
