#pragma once

// The hook script that forwards Claude Code's hook events to this host, and its entries in
// Claude Code's settings.json, installed, upgraded, checked and removed without touching the
// hooks of other programs.

#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendro {

struct ClaudeHookInstaller {
    static constexpr int scriptVersion = 3;
    static constexpr std::string_view marker = "wendro-claude-hook";
    static constexpr std::string_view scriptFileName = "wendro-claude-hook.sh";
    // The hook server's socket beside the script; only this user can reach it, so a reply read
    // from it comes from the host.
    static constexpr std::string_view socketFileName = "hook.sock";
    static constexpr int permissionRequestTimeout = 1810;

    class Failure : public std::runtime_error {
    public:
        enum class Kind { settingsNotJSONObject, settingsNotJSON, settingsUnreadable };
        Failure(Kind failureKind, std::string file, std::string description)
            : std::runtime_error(std::move(description)), kind(failureKind), path(std::move(file)) {}
        Kind kind;
        std::string path;
    };

    // The script text, the same for the whole process.
    static const std::string& script();
    static std::string scriptPath(const std::string& supportDirectory);

    // Each throws Failure for a settings file it must not change, std::system_error when a file
    // cannot be written.
    static void install(const std::string& claudeHome, const std::string& supportDirectory);
    static void uninstall(const std::string& claudeHome, const std::string& supportDirectory);
    static bool isInstalled(const std::string& claudeHome, const std::string& supportDirectory);
    // Brings hooks installed by an older version up to date; nothing when none are installed.
    // True when it rewrote anything.
    static bool upgradeIfInstalled(const std::string& claudeHome, const std::string& supportDirectory);

    static std::string writeScript(const std::string& supportDirectory);
    static nlohmann::json mergeHooks(nlohmann::json settings, const std::string& scriptPath);
    static nlohmann::json removeHooks(nlohmann::json settings);
    static std::optional<nlohmann::json> removeOwnEntriesFromGroup(nlohmann::json group);
    static bool isRegistered(const nlohmann::json& settings, const std::string& scriptPath);
    static bool hasOwnEntries(const nlohmann::json& settings);
    static bool permissionTimeoutIsCurrent(const nlohmann::json& settings);
    static bool scriptIsCurrent(const std::string& supportDirectory);
    static nlohmann::json makeClaudeHookEntry(ClaudeHookEvent::Kind event, const std::string& scriptPath);
    // The path in single quotes for the shell.
    static std::string quotedCommand(const std::string& scriptPath);
};

}  // namespace wendro
