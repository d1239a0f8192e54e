#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sys/stat.h>

namespace wendro {
namespace fs = std::filesystem;
using storetext::lastPathComponent;

namespace {

std::string_view normalized(std::string_view text) { return PlatformPath::withoutTrailingSlashes(UnicodeText::trimmed(text)); }

// How many components follow the last "worktrees" that is not the last one; none without one.
std::optional<std::size_t> levelsBelowWorktrees(std::string_view path) {
    std::size_t count = 0;
    std::optional<std::size_t> at, previous;  // previous: the component before this one, when "worktrees"
    for (std::size_t i = 0; i < path.size();) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) {
            if (previous) at = previous;
            previous = path.substr(i, j - i) == "worktrees" ? std::optional<std::size_t>(count) : std::nullopt;
            ++count;
        }
        i = j + 1;
    }
    if (!at) return std::nullopt;
    return count - *at - 1;
}

std::optional<std::string> claudeRule(std::string_view key) {
    auto marker = WorktreeResolver::claudeWorktreesMarker;
    auto at = key.rfind(marker);
    if (at == std::string_view::npos || at == 0 || at + marker.size() >= key.size()) return std::nullopt;
    std::string root(key.substr(0, at));
    std::string_view rest = key.substr(at + marker.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return root;
    std::string_view sub = normalized(rest.substr(slash + 1));
    if (sub.empty() || sub == "/") return root;
    return root + "/" + std::string(sub);
}

// .git files and git's back-links are one line; anything much larger is not one of them.
constexpr std::size_t gitFileLimit = 64 * 1024;

enum class EntryKind { none, directory, file };

EntryKind entryKind(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return EntryKind::none;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    return EntryKind::file;
}

bool isLineBreakAt(const std::string& s, std::size_t i, std::size_t* len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        *len = 1;
        return true;
    }
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
        *len = 2;
        return true;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
        *len = 3;
        return true;
    }
    return false;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        if (isLineBreakAt(text, i, &len)) {
            if (!cur.empty()) lines.push_back(std::move(cur));
            cur.clear();
            i += len;
        } else {
            cur.push_back(text[i++]);
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// The value of the first "gitdir:" line, resolved against `base`, standardised.
std::optional<fs::path> gitdirOf(const fs::path& gitFile, const fs::path& base) {
    auto text = AtomicFile::read(gitFile, gitFileLimit);
    if (!text) return std::nullopt;
    for (auto& line : nonEmptyLines(*text)) {
        if (line.rfind("gitdir:", 0) != 0) continue;
        std::string value(UnicodeText::trimmedOfSpacesAndTabs(std::string_view(line).substr(7)));
        if (value.empty()) return std::nullopt;
        fs::path p = value[0] == '/' ? fs::path(value) : base / value;
        return p.lexically_normal();
    }
    return std::nullopt;
}

fs::path canonicalOrSelf(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// Git keeps in <repo>/.git/worktrees/<id>/gitdir the location of the worktree's own
// .git file. A .git file whose gitdir does not link back to it was not made by git.
bool linksBack(const fs::path& gitdir, const fs::path& gitFile) {
    auto back = AtomicFile::read(gitdir / "gitdir", gitFileLimit);
    if (!back) return false;
    auto lines = nonEmptyLines(*back);
    if (lines.empty()) return false;
    std::string value(UnicodeText::trimmedOfSpacesAndTabs(lines.front()));
    if (value.empty()) return false;
    fs::path target = value[0] == '/' ? fs::path(value) : gitdir / value;
    return canonicalOrSelf(target) == canonicalOrSelf(gitFile);
}

std::string stripOneTrailingSlash(std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

fs::path WorktreeResolver::defaultArchiveURL(const fs::path& dataFolder) { return dataFolder / "worktrees.json"; }
fs::path WorktreeResolver::defaultArchiveURL() { return defaultArchiveURL(LocalHookServer::defaultSupportDirectory()); }

WorktreeResolver::WorktreeResolver(std::optional<fs::path> archiveURL, Clock now)
    : archiveURL_(std::move(archiveURL)), now_(std::move(now)) {
    std::lock_guard g(lock_);
    if (archiveURL_) loadArchive();
}

std::shared_ptr<WorktreeResolver> WorktreeResolver::load(std::optional<fs::path> archiveURL, Clock now) {
    return std::make_shared<WorktreeResolver>(std::move(archiveURL), std::move(now));
}

std::optional<std::string> WorktreeResolver::root(std::string_view folder) {
    auto r = resolve(folder);
    if (!r) return std::nullopt;
    return std::move(r->root);
}

std::optional<WorktreeResolver::Resolution> WorktreeResolver::resolve(std::string_view folder) {
    // The store asks this for every record it takes: a folder under no "worktrees" costs no copy.
    const std::string_view view = normalized(folder);
    if (view.empty()) return std::nullopt;
    std::lock_guard g(lock_);

    if (auto claude = claudeRule(view)) {
        noteCandidate(*claude);
        return Resolution{*claude, false};
    }

    const auto levels = levelsBelowWorktrees(view);
    if (!levels) {
        noteCandidate(view);
        return std::nullopt;
    }
    const std::string key(view);

    if (auto it = known_.find(key); it != known_.end()) return Resolution{it->second, false};

    auto now = now_();
    auto fallbackResolution = [&]() -> std::optional<Resolution> {
        if (auto f = fallback(key)) return Resolution{*f, true};
        return std::nullopt;
    };
    if (auto it = misses_.find(key); it != misses_.end() && now < it->second.retryAt) {
        if (it->second.exists) return std::nullopt;
        return fallbackResolution();
    }

    if (auto found = gitWalk(key, *levels)) {
        misses_.erase(key);
        known_[key] = *found;
        order_.push_back(key);
        noteCandidate(*found);
        if (order_.size() > knownLimit) {
            auto drop = order_.size() - knownLimit;
            for (std::size_t i = 0; i < drop; ++i) known_.erase(order_[i]);
            order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        save();
        return Resolution{*found, false};
    }

    std::error_code ec;
    bool exists = fs::symlink_status(key, ec).type() != fs::file_type::not_found && !ec;
    misses_[key] = Miss{now + missRetryInterval, exists};
    if (exists) return std::nullopt;
    return fallbackResolution();
}

std::optional<std::string> WorktreeResolver::gitWalk(const std::string& key, std::size_t levels) const {
    fs::path dir(key);
    std::vector<std::string> climbed;
    for (std::size_t i = 0; i < levels; ++i) {
        fs::path gitEntry = dir / ".git";
        switch (entryKind(gitEntry)) {
        case EntryKind::directory: return std::nullopt;
        case EntryKind::file: {
            auto gitdir = gitdirOf(gitEntry, dir);
            if (!gitdir) return std::nullopt;
            if (gitdir->parent_path().filename() != "worktrees" || gitdir->parent_path().parent_path().filename() != ".git")
                return std::nullopt;
            const std::string root(normalized(gitdir->parent_path().parent_path().parent_path().string()));
            if (root.empty() || root == "/") return std::nullopt;
            if (!linksBack(*gitdir, gitEntry)) return std::nullopt;
            if (entryKind(fs::path(root) / ".git") != EntryKind::directory) return std::nullopt;
            if (climbed.empty()) return root;
            std::string out = stripOneTrailingSlash(root);
            for (auto it = climbed.rbegin(); it != climbed.rend(); ++it) out += "/" + *it;
            return out;
        }
        case EntryKind::none:
            climbed.push_back(dir.filename().string());
            dir = dir.parent_path();
            break;
        }
    }
    return std::nullopt;
}

void WorktreeResolver::noteCandidate(std::string_view path) {
    // Runs of slashes inside the path leave its last component as it is.
    const std::string_view name = storetext::lastPathComponentView(path);
    if (name.empty() || name == "/") return;
    auto it = candidates_.find(name);
    if (it == candidates_.end()) it = candidates_.emplace(std::string(name), std::set<std::string, std::less<>>{}).first;
    if (!it->second.contains(path)) it->second.emplace(path);
}

std::optional<std::string> WorktreeResolver::fallback(const std::string& key) const {
    auto it = candidates_.find(lastPathComponent(key));
    if (it == candidates_.end() || it->second.size() != 1) return std::nullopt;
    const auto& only = *it->second.begin();
    if (only == key) return std::nullopt;
    return only;
}

void WorktreeResolver::loadArchive() {
    auto text = AtomicFile::read(*archiveURL_);
    if (!text) return;
    auto warn = [](const std::string& why) {
        logger(LogArea::worktrees).warning("worktrees.json 读不出来，忽略：", logPublic(why));
    };
    nlohmann::json doc;
    try {
        doc = ProtocolJSON::parse(*text);
    } catch (const std::exception& e) {
        return warn(e.what());
    }
    if (!doc.is_object()) return warn("the file is not a JSON object");
    if (!doc.contains("version") || !doc["version"].is_number_integer())
        return warn("\"version\" is missing or not an integer");
    if (!doc.contains("worktrees") || !doc["worktrees"].is_array()) return warn("\"worktrees\" is missing or not an array");
    std::size_t i = 0;
    // A damaged entry is skipped alone, so the next save keeps the good ones.
    for (auto& e : doc["worktrees"]) {
        auto at = "worktrees[" + std::to_string(i++) + "]";
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("root") || !e["root"].is_string()) {
            warn(at + " needs the strings \"path\" and \"root\"");
            continue;
        }
        auto path = e["path"].get<std::string>();
        if (known_.count(path)) continue;
        auto root = e["root"].get<std::string>();
        known_[path] = root;
        order_.push_back(path);
        noteCandidate(root);
    }
}

void WorktreeResolver::save() {
    if (!archiveURL_) return;
    try {
        auto list = nlohmann::json::array();
        for (auto& key : order_) list.push_back({{"path", key}, {"root", known_.at(key)}});
        nlohmann::json doc{{"version", 1}, {"worktrees", std::move(list)}};
        AtomicFile::write(*archiveURL_, ProtocolJSON::encode(doc));
    } catch (const std::exception& e) {
        logger(LogArea::worktrees).warning("worktrees.json 写不进去：", logPublic(e.what()));
    }
}

}  // namespace wendro
