#include "WendroConnectors/Dsh/DshInstallation.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroProtocol/VersionOrder.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpAgentSpec.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/ProgramOutput.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace wendro {
namespace {

constexpr std::chrono::seconds versionProbeLimit{3};
constexpr std::size_t versionOutputLimit = 4096;
constexpr std::size_t packageJSONLimit = 1 << 20;

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// A decimal integer with an optional sign; leading zeros allowed.
std::optional<std::int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string resolvedOrAsWritten(const std::string& path) { return PlatformPath::realPath(path).value_or(path); }

}  // namespace

// --- DshVersion ---

std::optional<DshVersion> DshVersion::parse(std::string_view text) {
    text = text.substr(0, text.find('+'));
    const auto dash = text.find('-');
    const std::string_view core = text.substr(0, dash);
    const auto numbers = splitKeepingEmpty(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    std::array<std::int64_t, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = decimal(numbers[i]);
        if (!value || *value < 0) return std::nullopt;
        values[i] = *value;
    }
    DshVersion version{values[0], values[1], values[2], {}};
    if (dash != std::string_view::npos) {
        for (const auto identifier : splitKeepingEmpty(text.substr(dash + 1), '.')) {
            if (identifier.empty()) return std::nullopt;
            version.prerelease.emplace_back(identifier);
        }
    }
    return version;
}

std::string DshVersion::description() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) text += (i == 0 ? "-" : ".") + prerelease[i];
    return text;
}

std::strong_ordering DshVersion::operator<=>(const DshVersion& other) const {
    const std::array<std::int64_t, 3> a{major, minor, patch};
    const std::array<std::int64_t, 3> b{other.major, other.minor, other.patch};
    if (const auto core = VersionOrder::compareNumbers(a, b); core != 0) return core;
    // A release is above its own pre-releases.
    if (prerelease.empty() || other.prerelease.empty()) {
        return prerelease.empty() <=> other.prerelease.empty();
    }
    const std::size_t common = std::min(prerelease.size(), other.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto& x = prerelease[i];
        const auto& y = other.prerelease[i];
        if (x == y) continue;
        const auto nx = decimal(x);
        const auto ny = decimal(y);
        if (nx && ny) return *nx <=> *ny;
        if (nx) return std::strong_ordering::less;
        if (ny) return std::strong_ordering::greater;
        return x.compare(y) < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return prerelease.size() <=> other.prerelease.size();
}

// --- DshPaths ---

std::string DshPaths::defaultHome() { return homeUnder(PlatformPath::homeDirectory()); }

std::string DshPaths::homeFor(const std::optional<std::string>& dshHome, const std::string& userHome) {
    if (dshHome && dshHome->starts_with('/')) return PlatformPath::trimTrailingSlashes(*dshHome);
    return PlatformPath::join(userHome, ".dsh");
}

std::string DshPaths::homeUnder(const std::string& userHome) {
    const char* configured = std::getenv("DSH_HOME");
    return homeFor(configured ? std::optional<std::string>(configured) : std::nullopt, userHome);
}

std::string DshPaths::defaultNpxCache() { return PlatformPath::join(PlatformPath::homeDirectory(), ".npm/_npx"); }

std::string DshPaths::sessionsDirectory() const { return PlatformPath::join(home, "sessions"); }

std::string DshPaths::sessionArchiveUnder(const std::string& dataFolder) {
    return PlatformPath::join(dataFolder, "dsh-sessions.json");
}

std::string DshPaths::projectionCacheDirectory() const {
    return PlatformPath::join(home, "storages/session_projcache/sessions");
}

std::optional<std::string> DshPaths::projectionCacheFile(std::string_view sessionId) const {
    if (!isSafeSessionId(sessionId)) return std::nullopt;
    return PlatformPath::join(projectionCacheDirectory(), std::string(sessionId) + ".json");
}

std::string DshPaths::credentialsFile() const { return PlatformPath::join(home, ".credentials.yaml"); }

bool DshPaths::hasSessionsDirectory() const { return PlatformPath::isDirectory(sessionsDirectory()); }

std::optional<DshPaths::NpxPackage> DshPaths::newestNpxPackage(const std::string& npxCache, const FileSystemAccess& fs) {
    auto names = fs.contentsOfDirectory(npxCache);
    if (!names) return std::nullopt;
    std::sort(names->begin(), names->end());
    std::optional<NpxPackage> best;
    for (const auto& name : *names) {
        const std::string directory = PlatformPath::join(PlatformPath::join(npxCache, name), "node_modules/@deepseek-ai/dsh");
        const auto text = AtomicFile::read(PlatformPath::join(directory, "package.json"), packageJSONLimit);
        if (!text) continue;
        const auto json = JSONValue::tryParse(*text);
        if (!json || json->objectValue() == nullptr) continue;
        const auto* packageName = (*json)["name"];
        const auto* versionText = (*json)["version"];
        if (packageName == nullptr || packageName->stringValue() == nullptr ||
            *packageName->stringValue() != "@deepseek-ai/dsh")
            continue;
        if (versionText == nullptr || versionText->stringValue() == nullptr) continue;
        const auto version = DshVersion::parse(*versionText->stringValue());
        if (!version || !fileExists(PlatformPath::join(directory, "lib/bin.js"))) continue;
        if (!best || *version > best->version) best = NpxPackage{directory, *version};
    }
    return best;
}

// --- DshInstallation ---

const DshVersion DshInstallation::minimumNodeVersion{22, 15, 0, {}};

std::vector<std::string> DshInstallation::nodeCandidates(const FileSystemAccess& fs) {
    std::vector<std::string> candidates;
    const std::string home = fs.homeDirectory();
    for (const auto folder : AgentBinary::commonDirectories) {
        candidates.push_back(PlatformPath::join(PlatformPath::expandingTilde(folder, home), "node"));
    }
    for (const auto& folder : AgentBinary::nvmBinDirectories(fs)) candidates.push_back(PlatformPath::join(folder, "node"));
    return candidates;
}

std::optional<std::string> DshInstallation::pickNode(const std::vector<std::string>& candidates, const VersionOf& versionOf,
                                                     const FileSystemAccess& fs) {
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        if (!fs.isExecutableFile(candidate)) continue;
        if (!seen.insert(resolvedOrAsWritten(candidate)).second) continue;
        const auto version = versionOf(candidate);
        if (!version || *version < minimumNodeVersion) continue;
        return candidate;
    }
    return std::nullopt;
}

std::optional<DshVersion> DshInstallation::probeVersion(const std::string& path) {
    SpawnOptions options;
    options.executable = path;
    options.arguments = {"--version"};
    options.stdinMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    ProgramOutput run;
    try {
        run = ProgramOutput::run(options, versionProbeLimit, versionOutputLimit);
    } catch (const SpawnError&) {
        return std::nullopt;
    }
    if (!run.exit || !run.exit->success()) return std::nullopt;
    std::string_view text = UnicodeText::trimmed(run.output);
    if (text.starts_with('v')) text.remove_prefix(1);
    return DshVersion::parse(text);
}

std::optional<DshVersion> DshInstallation::cachedVersion(const std::string& path) {
    static LockedValue<std::map<std::string, std::optional<DshVersion>>> cache;
    std::string key = resolvedOrAsWritten(path) + "|";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::ostringstream modified;
        modified.precision(6);
        modified << std::fixed << static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        key += modified.str();
    } else {
        key += "0.0";
    }
    const auto hit = cache.withLock([&](auto& entries) -> std::optional<std::optional<DshVersion>> {
        const auto found = entries.find(key);
        if (found == entries.end()) return std::nullopt;
        return found->second;
    });
    if (hit) return *hit;
    const auto version = probeVersion(path);
    cache.withLock([&](auto& entries) { entries[key] = version; });
    return version;
}

std::optional<DshInstallation> DshInstallation::detect(const Detection& detection) {
    const FileSystemAccess& fs = detection.fs != nullptr ? *detection.fs : FileSystemAccess::standard();
    const VersionOf versionOf = detection.versionOf ? detection.versionOf : VersionOf(&DshInstallation::cachedVersion);
    const std::vector<std::string> candidates = detection.nodeCandidates ? *detection.nodeCandidates : nodeCandidates(fs);
    const auto located = detection.locate ? detection.locate("dsh") : AgentBinary::locate("dsh", {}, fs);
    if (located) {
        std::vector<std::string> nodes;
        for (const auto& folder : AgentBinary::executableDirectories(*located))
            nodes.push_back(PlatformPath::join(folder, "node"));
        nodes.insert(nodes.end(), candidates.begin(), candidates.end());
        return DshInstallation{Kind::binary, *located, {}, std::nullopt, pickNode(nodes, versionOf, fs)};
    }
    const auto package = DshPaths::newestNpxPackage(detection.npxCache.value_or(DshPaths::defaultNpxCache()), fs);
    if (!package) return std::nullopt;
    const auto node = pickNode(candidates, versionOf, fs);
    if (!node) return std::nullopt;
    return DshInstallation{
        Kind::npxCache, *node, {PlatformPath::join(package->directory, "lib/bin.js")}, package->version.description(), *node};
}

std::optional<DshInstallation> DshInstallation::detect() { return detect(Detection{}); }

std::vector<std::string> DshInstallation::acpArguments() const {
    std::vector<std::string> arguments = leadingArguments;
    arguments.insert(arguments.end(), {"--profile", "acp"});
    return arguments;
}

AcpAgentSpec DshInstallation::agentSpec(const std::string& home) const {
    AcpAgentSpec spec = agentSpecWithoutProgram(home);
    spec.executable = executable;
    spec.arguments = acpArguments();
    return spec;
}

AcpAgentSpec DshInstallation::agentSpecWithoutProgram(const std::string& home) {
    AcpAgentSpec spec;
    spec.id = "dsh";
    spec.name = "DeepSeek Harness";
    spec.environment = {{"DSH_HOME", home}};
    spec.origin = AcpAgentSpec::Origin::manifest;
    spec.defaultEnabled = true;
    return spec;
}

bool DshInstallation::isPresent(const std::optional<DshInstallation>& installation, const std::string& home) {
    return installation.has_value() || DshPaths(home).hasSessionsDirectory();
}

// --- DshInstallationProbe ---

std::optional<DshInstallation> DshInstallationProbe::current() {
    {
        std::lock_guard guard(lock_);
        if (cached_) return *cached_;
    }
    return refresh();
}

std::optional<DshInstallation> DshInstallationProbe::refresh() {
    auto found = detect_();
    std::lock_guard guard(lock_);
    cached_ = found;
    return found;
}

DshInstallationProbe& DshInstallationProbe::shared() {
    static DshInstallationProbe probe([] { return DshInstallation::detect(); });
    return probe;
}

}  // namespace wendro
