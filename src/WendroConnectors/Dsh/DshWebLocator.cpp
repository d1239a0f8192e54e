#include "WendroConnectors/Dsh/DshWebLocator.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <filesystem>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::string_view dshEntrySuffix = "/@deepseek-ai/dsh/lib/bin.js";
constexpr std::string_view desktopHostSuffix = "/@deepseek-ai/dsh-desktop-host/lib/index.js";
// /proc files of one process are small; a bound keeps a hostile environment from costing much.
constexpr std::size_t maxProcFileBytes = 4 << 20;

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<std::int32_t> readPid(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// NUL-separated pieces, empty ones kept, one trailing empty piece dropped.
std::vector<std::string> nulSeparated(std::string_view bytes) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto nul = bytes.find('\0', start);
        if (nul == std::string_view::npos) {
            pieces.push_back(utf8Replacing(bytes.substr(start)));
            break;
        }
        pieces.push_back(utf8Replacing(bytes.substr(start, nul - start)));
        start = nul + 1;
    }
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string lastComponent(std::string_view path) {
    const std::string trimmed = PlatformPath::trimTrailingSlashes(path);
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string standardized(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    return normal.empty() ? path : normal;
}

std::string normalizedHome(std::string_view path) {
    std::string text = standardized(PlatformPath::expandingTilde(path));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return standardized(text);
}

std::optional<std::uint32_t> hex32(std::string_view digits) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto at = text.find(separator, start);
        const auto end = at == std::string_view::npos ? text.size() : at;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// The local address of a table row (hex, each 32-bit group in host byte order) if it is one that
// only this machine reaches or the wildcard.
bool acceptedAddress(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return false;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        auto group = hex32(hex.substr(at, 8));
        if (!group) return false;
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>((*group >> shift) & 0xFF));
    }
    const auto zeros = [&](std::size_t from, std::size_t to) {
        return std::all_of(bytes.begin() + from, bytes.begin() + to, [](std::uint8_t b) { return b == 0; });
    };
    if (bytes.size() == 4) return zeros(0, 4) || bytes[0] == 127;
    if (zeros(0, 16)) return true;                                                    // ::
    if (zeros(0, 15) && bytes[15] == 1) return true;                                  // ::1
    return zeros(0, 10) && bytes[10] == 255 && bytes[11] == 255 && bytes[12] == 127;  // ::ffff:127.x.y.z
}

}  // namespace

// --- /proc -----------------------------------------------------------------------------------

std::vector<DshProcessInfo> SystemDshProcessListing::processes() const {
    const uid_t uid = ::getuid();
    std::vector<std::int32_t> pids;
    for (const auto& name : entries("/proc"))
        if (auto pid = readPid(name)) pids.push_back(*pid);
    std::sort(pids.begin(), pids.end());
    std::vector<DshProcessInfo> out;
    for (std::int32_t pid : pids) {
        if (pid <= 0) continue;
        const std::string base = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
        auto cmdline = AtomicFile::read(base + "/cmdline", maxProcFileBytes);
        if (!cmdline) continue;
        DshProcessInfo info;
        info.pid = pid;
        info.arguments = nulSeparated(*cmdline);
        if (info.arguments.empty()) continue;
        const std::string environ = AtomicFile::read(base + "/environ", maxProcFileBytes).value_or("");
        for (const auto& entry : nulSeparated(environ)) {
            const auto equals = entry.find('=');
            if (entry.empty() || equals == std::string::npos) continue;
            info.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<int> SystemDshProcessListing::listeningPorts(std::int32_t pid) const { return DshWebLocator::listeningPorts(pid); }

namespace DshWebLocator {

bool isDesktopHost(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return endsWith(a, desktopHostSuffix); });
}

bool classify(const std::vector<std::string>& arguments) {
    if (isDesktopHost(arguments)) return true;
    auto entry = std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) {
        if (endsWith(a, dshEntrySuffix)) return true;
        return !a.starts_with('@') && lastComponent(a) == "dsh";
    });
    if (entry == arguments.end()) return false;
    const std::vector<std::string> rest(entry + 1, arguments.end());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--profile=web") return true;
        if (rest[i] == "--profile" && i + 1 < rest.size() && rest[i + 1] == "web") return true;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--profile") {
            ++i;
            continue;
        }
        if (rest[i].starts_with('-')) continue;
        return rest[i] == "web";
    }
    return false;
}

bool homeMatches(const std::map<std::string, std::string>& environment, const std::string& home) {
    std::string processHome;
    if (auto it = environment.find("DSH_HOME"); it != environment.end() && !it->second.empty()) processHome = it->second;
    else if (auto user = environment.find("HOME"); user != environment.end() && !user->second.empty())
        processHome = PlatformPath::join(user->second, ".dsh");
    else processHome = PlatformPath::join(PlatformPath::homeDirectory(), ".dsh");
    return normalizedHome(processHome) == normalizedHome(home);
}

std::set<int> listeningPortsInTable(std::string_view table, const std::set<std::string>& inodes) {
    std::set<int> ports;
    const auto lines = split(table, '\n');
    for (std::size_t row = 1; row < lines.size(); ++row) {
        const auto fields = split(lines[row], ' ');
        if (fields.size() < 10) continue;
        if (fields[3] != "0A") continue;
        if (!inodes.contains(std::string(fields[9]))) continue;
        const auto local = split(fields[1], ':');
        if (local.size() != 2) continue;
        auto port = hex32(local[1]);
        if (!port || *port < 1 || *port > INT_MAX) continue;
        if (!acceptedAddress(local[0])) continue;
        ports.insert(static_cast<int>(*port));
    }
    return ports;
}

std::vector<int> listeningPorts(std::int32_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const auto& name : entries(base + "/fd")) {
        std::array<char, 128> target{};
        const std::string link = base + "/fd/" + name;
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n <= 0) continue;
        std::string_view text(target.data(), static_cast<std::size_t>(n));
        if (text.starts_with("socket:[") && text.ends_with("]")) inodes.emplace(text.substr(8, text.size() - 9));
    }
    if (inodes.empty()) return {};
    std::set<int> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        auto text = AtomicFile::read(base + "/net/" + table, 64 << 20);
        if (!text) continue;
        ports.merge(listeningPortsInTable(utf8Replacing(*text), inodes));
    }
    return {ports.begin(), ports.end()};
}

std::vector<DshWebInstance> locate(const std::string& home, const DshProcessListing& listing) {
    std::vector<DshProcessInfo> kept;
    for (auto& process : listing.processes())
        if (classify(process.arguments) && homeMatches(process.environment, home)) kept.push_back(std::move(process));
    std::stable_sort(kept.begin(), kept.end(), [](const DshProcessInfo& a, const DshProcessInfo& b) {
        const bool desktopA = isDesktopHost(a.arguments);
        const bool desktopB = isDesktopHost(b.arguments);
        if (desktopA != desktopB) return desktopA;
        return a.pid < b.pid;
    });
    std::vector<DshWebInstance> instances;
    for (const auto& process : kept) {
        auto ports = listing.listeningPorts(process.pid);
        if (ports.empty()) continue;
        instances.push_back({process.pid, std::move(ports), isDesktopHost(process.arguments)});
    }
    return instances;
}

}  // namespace DshWebLocator

}  // namespace wendro
