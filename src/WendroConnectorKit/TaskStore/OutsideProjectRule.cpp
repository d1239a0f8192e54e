#include "WendroConnectorKit/TaskStore/OutsideProjectRule.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <string_view>

namespace wendro {

namespace {

// normalize() as a view: the store asks isOutside() for every record it takes, and only a
// folder written with a tilde needs text of its own.
class NormalizedPath {
public:
    NormalizedPath(std::string_view path, std::string_view home) {
        path = UnicodeText::trimmed(path);
        if (path.starts_with('~')) {
            expanded_ = PlatformPath::expandingTilde(path, home);
            path = expanded_;
        }
        text_ = PlatformPath::withoutTrailingSlashes(path);
    }
    NormalizedPath(const NormalizedPath&) = delete;
    NormalizedPath& operator=(const NormalizedPath&) = delete;

    std::string_view text() const { return text_; }

private:
    std::string expanded_;
    std::string_view text_;
};

}  // namespace

std::string OutsideProjectRule::normalize(std::string_view path, std::string_view home) {
    return std::string(NormalizedPath(path, home).text());
}

bool OutsideProjectRule::isOutside(std::string_view path) const {
    const NormalizedPath home(homeDirectory, "");
    const std::string_view h = home.text();
    const NormalizedPath normalized(path, h);
    const std::string_view p = normalized.text();
    if (p.empty()) return true;
    if (p == "/" || p == "/tmp" || p == "/private/tmp") return true;
    if (!h.empty()) {
        if (p == h) return true;
        // Compared in place: the store asks this for every record it takes.
        std::string_view base = h;
        if (base.back() == '/') base.remove_suffix(1);
        for (std::string_view name : {"Desktop", "Downloads", "Documents"})
            if (p.size() == base.size() + 1 + name.size() && p.starts_with(base) && p[base.size()] == '/' && p.ends_with(name))
                return true;
    }
    for (auto& [source, w] : agentWorkspaces)
        if (!w.empty() && p == NormalizedPath(w, h).text()) return true;
    if (projectsRoot && !projectsRoot->empty() && p == NormalizedPath(*projectsRoot, h).text()) return true;
    return false;
}

}  // namespace wendro
