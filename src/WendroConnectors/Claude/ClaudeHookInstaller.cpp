#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

using json = nlohmann::json;

namespace {

std::string buildScript() {
    const std::string version = std::to_string(ClaudeHookInstaller::scriptVersion);
    const std::string socket(ClaudeHookInstaller::socketFileName);
    return "#!/bin/sh\n"
           "# Wendro 的 Claude Code hook（脚本版本 " +
           version +
           "）。由 app 写入，可以整份删掉。\n"
           "# 把 hook 负载原样转给本机 Agent，再把 Agent 的回答原样吐回给 Claude Code。\n"
           "# 无论如何都 exit 0：这个脚本挂在 Claude Code 的主流程上，我们没资格让它失败。\n"
           "set -u\n"
           "\n"
           "DIR=$(dirname \"$0\")\n"
           "# 只问本用户才连得上的 Unix socket：别的程序冒充不了 Agent 的回答。\n"
           "SOCKET=\"$DIR/" +
           socket +
           "\"\n"
           "[ -S \"$SOCKET\" ] || exit 0\n"
           "\n"
           "# Agent 每次启动换一个随机密钥（请求头 X-Wendro-Hook-Secret），只有本用户读得到。\n"
           "SECRET_FILE=\"$DIR/agent-secret.curlrc\"\n"
           "if [ -r \"$SECRET_FILE\" ]; then set -- --config \"$SECRET_FILE\"; else set --; fi\n"
           "\n"
           "PAYLOAD=$(cat)\n"
           "# 只有\"等人点头\"那条值得久等（30 分钟）；其余 3 秒足够，超了就当 Agent 不在。\n"
           "case \"$PAYLOAD\" in\n"
           "  *'\"PermissionRequest\"'*) TIMEOUT=1800 ;;\n"
           "  *) TIMEOUT=3 ;;\n"
           "esac\n"
           "\n"
           "RESPONSE=$(printf '%s' \"$PAYLOAD\" | curl -sS -f --noproxy '*' --unix-socket \"$SOCKET\" --max-time \"$TIMEOUT\" \"$@\" \\\n"
           "  -H 'content-type: application/json' --data-binary @- \\\n"
           "  \"http://localhost/hooks/claude\" 2>/dev/null) || exit 0\n"
           "# 空回答 = 没有意见，Claude Code 回落到它自己的权限弹窗。\n"
           "[ -n \"$RESPONSE\" ] && printf '%s' \"$RESPONSE\"\n"
           "exit 0";
}

bool isArrayOfObjects(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

bool isOwnEntry(const json& entry) {
    auto command = entry.find("command");
    return command != entry.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(ClaudeHookInstaller::marker) != std::string::npos;
}

// settings.json itself, or the file a link of that name points to: replacing the link would
// leave the user's own file behind.
std::string writtenPath(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        if (auto target = PlatformPath::realPath(file)) return *target;
    return file;
}

// The file's mode, or 0600 for a new file: the settings can hold API keys.
unsigned modeOf(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0600;
    return st.st_mode & 07777;
}

struct Settings {
    json value = json::object();
    std::optional<std::string> original;  // the bytes read, none when there was no file
};

Settings readSettings(const std::string& file) {
    Settings settings;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return settings;
        throw ClaudeHookInstaller::Failure(ClaudeHookInstaller::Failure::Kind::settingsUnreadable, file,
                                           file + " 读不了，没敢改它");
    }
    auto text = AtomicFile::read(file);
    // A file we cannot read is not an empty one: writing ours over it would lose the user's settings.
    if (!text)
        throw ClaudeHookInstaller::Failure(ClaudeHookInstaller::Failure::Kind::settingsUnreadable, file,
                                           file + " 读不了，没敢改它");
    settings.original = *text;
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return settings;
    try {
        settings.value = json::parse(*text);
    } catch (const json::exception& error) {
        throw ClaudeHookInstaller::Failure(ClaudeHookInstaller::Failure::Kind::settingsNotJSON, file,
                                           file + " 不是合法的 JSON，没敢改它（" + error.what() + "）");
    }
    if (!settings.value.is_object())
        throw ClaudeHookInstaller::Failure(ClaudeHookInstaller::Failure::Kind::settingsNotJSONObject, file,
                                           file + " 不是一个 JSON 对象，没敢改它");
    return settings;
}

void writeSettings(const std::string& file, const json& settings) {
    const std::string target = writtenPath(file);
    AtomicFile::write(target, settings.dump(2, ' ', false, json::error_handler_t::replace) + "\n", modeOf(target));
}

}  // namespace

const std::string& ClaudeHookInstaller::script() {
    static const std::string text = buildScript();
    return text;
}

std::string ClaudeHookInstaller::scriptPath(const std::string& supportDirectory) {
    return PlatformPath::join(supportDirectory, scriptFileName);
}

std::string ClaudeHookInstaller::quotedCommand(const std::string& path) {
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

json ClaudeHookInstaller::makeClaudeHookEntry(ClaudeHookEvent::Kind event, const std::string& path) {
    json entry = {{"type", "command"}, {"command", quotedCommand(path)}};
    if (event == ClaudeHookEvent::Kind::permissionRequest) entry["timeout"] = permissionRequestTimeout;
    return entry;
}

std::optional<json> ClaudeHookInstaller::removeOwnEntriesFromGroup(json group) {
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !isArrayOfObjects(*hooks)) return group;
    json kept = json::array();
    for (auto& entry : *hooks)
        if (!isOwnEntry(entry)) kept.push_back(std::move(entry));
    if (kept.empty()) return std::nullopt;
    *hooks = std::move(kept);
    return group;
}

json ClaudeHookInstaller::mergeHooks(json settings, const std::string& path) {
    json hooks = settings.contains("hooks") && settings["hooks"].is_object() ? settings["hooks"] : json::object();
    for (ClaudeHookEvent::Kind event : ClaudeHookEvent::allKinds) {
        const std::string name(ClaudeHookEvent::rawValue(event));
        json groups = json::array();
        if (auto existing = hooks.find(name); existing != hooks.end() && isArrayOfObjects(*existing))
            for (auto& group : *existing)
                if (auto kept = removeOwnEntriesFromGroup(std::move(group))) groups.push_back(std::move(*kept));
        groups.push_back({{"matcher", ""}, {"hooks", json::array({makeClaudeHookEntry(event, path)})}});
        hooks[name] = std::move(groups);
    }
    settings["hooks"] = std::move(hooks);
    return settings;
}

json ClaudeHookInstaller::removeHooks(json settings) {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return settings;
    json kept = json::object();
    for (auto& [name, groups] : hooks->items()) {
        if (!isArrayOfObjects(groups)) {
            kept[name] = groups;
            continue;
        }
        json survivors = json::array();
        for (auto& group : groups)
            if (auto left = removeOwnEntriesFromGroup(group)) survivors.push_back(std::move(*left));
        if (!survivors.empty()) kept[name] = std::move(survivors);
    }
    if (kept.empty()) settings.erase("hooks");
    else settings["hooks"] = std::move(kept);
    return settings;
}

bool ClaudeHookInstaller::isRegistered(const json& settings, const std::string& path) {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    const std::string command = quotedCommand(path);
    for (ClaudeHookEvent::Kind event : ClaudeHookEvent::allKinds) {
        auto groups = hooks->find(std::string(ClaudeHookEvent::rawValue(event)));
        if (groups == hooks->end() || !groups->is_array()) return false;
        bool found = false;
        for (const auto& group : *groups) {
            if (!group.is_object()) continue;
            auto entries = group.find("hooks");
            if (entries == group.end() || !entries->is_array()) continue;
            for (const auto& entry : *entries)
                if (entry.is_object() && entry.value("command", json()) == command) found = true;
        }
        if (!found) return false;
    }
    return true;
}

bool ClaudeHookInstaller::hasOwnEntries(const json& settings) {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    for (const auto& [name, groups] : hooks->items()) {
        if (!groups.is_array()) continue;
        for (const auto& group : groups) {
            if (!group.is_object()) continue;
            auto entries = group.find("hooks");
            if (entries == group.end() || !entries->is_array()) continue;
            for (const auto& entry : *entries)
                if (entry.is_object() && isOwnEntry(entry)) return true;
        }
    }
    return false;
}

bool ClaudeHookInstaller::permissionTimeoutIsCurrent(const json& settings) {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    auto groups = hooks->find("PermissionRequest");
    if (groups == hooks->end() || !groups->is_array()) return false;
    bool any = false;
    for (const auto& group : *groups) {
        if (!group.is_object()) continue;
        auto entries = group.find("hooks");
        if (entries == group.end() || !entries->is_array()) continue;
        for (const auto& entry : *entries) {
            if (!entry.is_object() || !isOwnEntry(entry)) continue;
            any = true;
            auto timeout = entry.find("timeout");
            if (timeout == entry.end() || !timeout->is_number_integer() || *timeout != permissionRequestTimeout) return false;
        }
    }
    return any;
}

bool ClaudeHookInstaller::scriptIsCurrent(const std::string& supportDirectory) {
    auto text = AtomicFile::read(scriptPath(supportDirectory));
    return text && *text == script();
}

std::string ClaudeHookInstaller::writeScript(const std::string& supportDirectory) {
    const std::string path = scriptPath(supportDirectory);
    AtomicFile::write(path, script(), 0755);
    return path;
}

void ClaudeHookInstaller::install(const std::string& claudeHome, const std::string& supportDirectory) {
    const ClaudePaths paths(claudeHome);
    const std::string path = writeScript(supportDirectory);
    Settings settings = readSettings(paths.settingsFile());
    if (settings.original && ::access(paths.settingsBackupFile().c_str(), F_OK) != 0) {
        // The first install keeps the file as it was before this program ever changed it.
        try {
            AtomicFile::write(paths.settingsBackupFile(), *settings.original, modeOf(paths.settingsFile()));
        } catch (const std::system_error&) {
        }
    }
    writeSettings(paths.settingsFile(), mergeHooks(std::move(settings.value), path));
}

void ClaudeHookInstaller::uninstall(const std::string& claudeHome, const std::string& supportDirectory) {
    const ClaudePaths paths(claudeHome);
    Settings settings = readSettings(paths.settingsFile());
    const json left = removeHooks(std::move(settings.value));
    // A settings file that held nothing but our hooks (the one install created) goes with them
    // rather than staying behind as "{}"; a linked one is the user's and is only rewritten.
    if (left.empty() && settings.original && writtenPath(paths.settingsFile()) == paths.settingsFile())
        ::unlink(paths.settingsFile().c_str());
    else writeSettings(paths.settingsFile(), left);
    ::unlink(scriptPath(supportDirectory).c_str());
}

bool ClaudeHookInstaller::isInstalled(const std::string& claudeHome, const std::string& supportDirectory) {
    try {
        Settings settings = readSettings(ClaudePaths(claudeHome).settingsFile());
        return isRegistered(settings.value, scriptPath(supportDirectory));
    } catch (const std::exception&) {
        return false;
    }
}

bool ClaudeHookInstaller::upgradeIfInstalled(const std::string& claudeHome, const std::string& supportDirectory) {
    Settings settings = readSettings(ClaudePaths(claudeHome).settingsFile());
    if (!hasOwnEntries(settings.value)) return false;
    if (isRegistered(settings.value, scriptPath(supportDirectory)) && permissionTimeoutIsCurrent(settings.value)) {
        if (scriptIsCurrent(supportDirectory)) return false;
        writeScript(supportDirectory);
        return true;
    }
    install(claudeHome, supportDirectory);
    return true;
}

}  // namespace wendro
