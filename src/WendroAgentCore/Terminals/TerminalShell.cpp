#include "WendroAgentCore/Terminals/TerminalShell.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>
#include <pwd.h>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::size_t maxPasswdBuffer = 1'048'576;

bool isUTF8Locale(std::string_view value) {
    const std::string lower = UnicodeText::asciiLowercased(value);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool TerminalShell::executableFile(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::optional<std::string> TerminalShell::passwdShell() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16'384;
    while (size <= maxPasswdBuffer) {
        std::vector<char> buffer(size, '\0');
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_shell == nullptr || *found->pw_shell == '\0') return std::nullopt;
        return std::string(found->pw_shell);
    }
    return std::nullopt;
}

std::string TerminalShell::posixShell(const std::optional<std::string>& passwd, const Environment& environment,
                                      const IsExecutable& isExecutable) {
    std::vector<std::string> candidates;
    if (passwd) candidates.push_back(*passwd);
    if (auto shell = environment.find("SHELL"); shell != environment.end()) candidates.push_back(shell->second);
    candidates.push_back("/bin/zsh");
    candidates.push_back("/bin/sh");
    for (const auto& candidate : candidates) {
        if (!startsWith(candidate, "/")) continue;
        const std::string name = processName(candidate);
        if (name == "nologin" || name == "false") continue;
        if (isExecutable(candidate)) return candidate;
    }
    return "/bin/sh";
}

std::string TerminalShell::userShell() { return posixShell(passwdShell(), PlatformProcess::currentEnvironment()); }

std::string TerminalShell::processName(const std::string& path, Flavor flavor) {
    if (flavor == Flavor::posix) {
        auto slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("\\/", start);
        if (end == std::string::npos) end = path.size();
        if (end > start) last = path.substr(start, end - start);
        start = end + 1;
    }
    if (last.empty()) last = path;
    if (last.size() >= 4 && UnicodeText::asciiLowercased(last.substr(last.size() - 4)) == ".exe") last.resize(last.size() - 4);
    return last;
}

PseudoTerminalLaunch TerminalShell::launch(const std::string& shell, const std::string& directory, Environment environment,
                                           std::uint16_t cols, std::uint16_t rows, Flavor flavor) {
    const std::string name = processName(shell, flavor);
    std::vector<std::string> arguments{name};
    if (flavor == Flavor::posix) {
        arguments.push_back("-l");
    } else if (const auto lower = UnicodeText::asciiLowercased(name); lower == "pwsh" || lower == "powershell") {
        arguments.push_back("-NoLogo");
    }
    return {shell, std::move(arguments), directory, std::move(environment), cols, rows};
}

TerminalShell::Environment TerminalShell::environment(Environment base, const std::string& shell, Flavor flavor) {
    auto upper = [](std::string_view key) {
        std::string out(key);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return out;
    };
    if (flavor == Flavor::windows) {
        std::erase_if(base, [&](const auto& entry) {
            const std::string key = upper(entry.first);
            return startsWith(key, "WENDRO_") || key == "TERM" || key == "COLORTERM";
        });
        base["TERM"] = "xterm-256color";
        base["COLORTERM"] = "truecolor";
        return base;
    }
    // The daemon's own settings (tool URLs, tokens) are no business of the user's shell.
    std::erase_if(base, [](const auto& entry) { return startsWith(entry.first, "WENDRO_"); });
    base["TERM"] = "xterm-256color";
    base["COLORTERM"] = "truecolor";
    base["SHELL"] = shell;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto found = base.find(name);
        if (found == base.end() || found->second.empty()) continue;
        if (isUTF8Locale(found->second)) return base;
        break;
    }
    for (const char* name : {"LC_ALL", "LC_CTYPE"}) {
        auto found = base.find(name);
        if (found != base.end() && !isUTF8Locale(found->second)) base.erase(found);
    }
    base["LANG"] = "C.UTF-8";
    return base;
}

}  // namespace wendro
