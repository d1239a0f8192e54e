#include "WendroConnectorKit/TaskStore/OutsideProjectRule.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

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
        std::string base = h;
        if (!base.empty() && base.back() == '/') base.pop_back();
        for (const char* name : {"Desktop", "Downloads", "Documents"})
            if (p == base + "/" + name) return true;
    }
    for (auto& [source, w] : agentWorkspaces)
        if (!w.empty() && p == normalize(w, h)) return true;
    if (projectsRoot && !projectsRoot->empty() && p == normalize(*projectsRoot, h)) return true;
    return false;
}

}  // namespace wendro
