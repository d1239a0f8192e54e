#include "WendroConnectorKit/TaskStore/OutsideProjectRule.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <string_view>

namespace wendro {

std::string OutsideProjectRule::normalize(std::string_view path, std::string_view home) {
    return PlatformPath::trimTrailingSlashes(PlatformPath::expandingTilde(UnicodeText::trimmed(path), home));
}

bool OutsideProjectRule::isOutside(std::string_view path) const {
    const std::string h = normalize(homeDirectory, "");
    const std::string p = normalize(path, h);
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
        if (!w.empty() && p == normalize(w, h)) return true;
    if (projectsRoot && !projectsRoot->empty() && p == normalize(*projectsRoot, h)) return true;
    return false;
}

}  // namespace wendro
