#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <algorithm>
#include <map>

namespace wendro {

std::string SessionFormatting::projectName(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SessionFormatting::promptTitle(std::string_view prompt, std::string_view projectPath,
                                           std::string_view placeholder) {
    std::string title = clipped(UnicodeText::collapsedWhiteSpace(prompt), shortTextLimit);
    if (title.empty()) title = projectName(projectPath);
    if (title.empty()) title = std::string(placeholder);
    return title;
}

std::string SessionFormatting::clipped(std::string_view text, std::size_t limit) {
    return std::string(UnicodeText::characterPrefix(UnicodeText::trimmed(text), limit));
}

std::chrono::system_clock::time_point SessionFormatting::timeOfMilliseconds(std::int64_t milliseconds) {
    using WallClock = std::chrono::system_clock;
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::milliseconds(milliseconds)));
}

std::string SessionFormatting::timestampOfMilliseconds(std::int64_t milliseconds) {
    return ProtocolJSON::timestamp(timeOfMilliseconds(milliseconds));
}

std::vector<Project> SessionFormatting::projects(const std::vector<TaskRecord>& tasks, const std::string& agentId) {
    std::map<std::string, std::string> newest;
    for (const auto& t : tasks) {
        if (t.projectPath.empty()) continue;
        auto [it, inserted] = newest.try_emplace(t.projectPath, t.updatedAt);
        if (!inserted && t.updatedAt > it->second) it->second = t.updatedAt;
    }
    std::vector<Project> out;
    for (auto& [path, lastUsed] : newest)
        out.push_back(Project{.agentId = agentId,
                              .path = path,
                              .name = projectName(path),
                              .lastUsedAt = lastUsed,
                              .pinned = false,
                              .autoApprove = std::nullopt});
    std::stable_sort(out.begin(), out.end(), [](const Project& a, const Project& b) { return a.lastUsedAt > b.lastUsedAt; });
    return out;
}

}  // namespace wendro
